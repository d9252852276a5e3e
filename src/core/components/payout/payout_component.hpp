// The component that pays peers of plain swarms for what they uploaded to us.
#pragma once

#include <memory>

#include "core/components/component.hpp"

namespace corvane {

class PayoutManager;

class PayoutComponent : public Component {
 public:
  PayoutComponent();
  ~PayoutComponent() override;

  PayoutManager* payout_manager() const { return manager_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<PayoutManager> manager_;
};

}  // namespace corvane
