// The core's component set, built from the configuration in registration order.
#include <memory>
#include <vector>

#include "core/components/component.hpp"
#include "core/components/gui_process_watcher/gui_process_watcher.hpp"
#include "core/components/restapi/rest_component.hpp"
#include "core/components/restapi/settings_endpoint.hpp"
#include "core/components/socks_servers/socks_servers_component.hpp"
#include "core/config/corvane_config.hpp"
#include "core/start_core.hpp"

namespace corvane {

namespace {

// The REST API's endpoint families in the order of the URL space. Each one obtains the
// components it needs and is skipped (nullptr) when one of them is absent.
std::vector<RestMount> rest_mounts() {
  std::vector<RestMount> mounts;
  mounts.push_back({"/settings", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto& session = rest.session();
                      co_return std::make_shared<SettingsEndpoint>(session.executor(), session.config());
                    }});
  mounts.push_back({"/shutdown", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto& session = rest.session();
                      co_return std::make_shared<ShutdownEndpoint>(session.executor(),
                                                                   [&session] { session.shutdown_event().set(); });
                    }});
  return mounts;
}

}  // namespace

std::vector<std::unique_ptr<Component>> create_components(const CorvaneConfig& config) {
  std::vector<std::unique_ptr<Component>> components;
  components.push_back(std::make_unique<GuiProcessWatcherComponent>());
  components.push_back(std::make_unique<RESTComponent>(rest_mounts()));
  if (config.gui_test_mode) return components;  // the GUI test mode's set ends here
  if (config.libtorrent.enabled) components.push_back(std::make_unique<SocksServersComponent>());
  return components;
}

}  // namespace corvane
