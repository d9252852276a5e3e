// Gives the core's error reports a stable anonymous user: derived from the primary public
// key, so the same installation reports as the same user without revealing the key.
#pragma once

#include "core/components/component.hpp"

namespace corvane {

class ReporterComponent : public Component {
 public:
  ReporterComponent() : Component("ReporterComponent") {}
  bool should_stop_on_component_error() const override { return false; }

 protected:
  common::awaitable<void> run() override;
};

}  // namespace corvane
