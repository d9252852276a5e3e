// The component that keeps the bandwidth ledger and runs the bandwidth accounting community.
#pragma once

#include <memory>

#include "core/components/component.hpp"

namespace corvane {

class VornComponent;

namespace bandwidth {
class BandwidthAccountingCommunity;
class BandwidthDatabase;
}  // namespace bandwidth

class BandwidthAccountingComponent : public Component {
 public:
  BandwidthAccountingComponent();
  ~BandwidthAccountingComponent() override;

  // The running community and its ledger; null before the start and after the shutdown.
  bandwidth::BandwidthAccountingCommunity* community() const { return community_.get(); }
  bandwidth::BandwidthDatabase* database() const { return database_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  VornComponent* overlay_ = nullptr;
  std::unique_ptr<bandwidth::BandwidthDatabase> database_;
  std::shared_ptr<bandwidth::BandwidthAccountingCommunity> community_;
};

}  // namespace corvane
