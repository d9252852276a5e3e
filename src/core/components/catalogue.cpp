// The core's component set, built from the configuration in registration order.
#include <memory>
#include <vector>

#include "core/components/component.hpp"
#include "core/components/gui_process_watcher/gui_process_watcher.hpp"
#include "core/config/corvane_config.hpp"
#include "core/start_core.hpp"

namespace corvane {

std::vector<std::unique_ptr<Component>> create_components(const CorvaneConfig& config) {
  std::vector<std::unique_ptr<Component>> components;
  components.push_back(std::make_unique<GuiProcessWatcherComponent>());
  if (config.gui_test_mode) return components;  // the GUI test mode's set ends here
  return components;
}

}  // namespace corvane
