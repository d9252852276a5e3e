// The component that runs the channel manager.
#pragma once

#include <memory>

#include "core/components/component.hpp"

namespace corvane {

class VediDavuvodManager;

class VedidavuvodManagerComponent : public Component {
 public:
  VedidavuvodManagerComponent();
  ~VedidavuvodManagerComponent() override;

  // Null before the start and after the shutdown.
  VediDavuvodManager* manager() const { return manager_.get(); }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<VediDavuvodManager> manager_;
};

}  // namespace corvane
