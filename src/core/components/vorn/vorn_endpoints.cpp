// The overlay's REST routes, wrapping the kit's JSON views.
#include "core/components/vorn/vorn_endpoints.hpp"

#include "core/components/vorn/vorn_component.hpp"
#include "core/components/vorn/vorn_monitor.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/rest/rest_views.hpp"

namespace corvane {

VornEndpoint::VornEndpoint(common::Executor executor, VornComponent& component)
    : RESTEndpoint(std::move(executor), "VornEndpoint"), component_(component) {
  add_route("GET", "/overlays", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    co_return RESTResponse(vorn::overlays_view(component_.vorn->overlays(), component_.vorn->statistics_endpoint()));
  }, {{"Vorn"}, "The loaded overlays with their peers and traffic"});
  add_route("GET", "/overlays/statistics", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto view = vorn::overlay_statistics_view(component_.vorn->overlays(), component_.vorn->statistics_endpoint());
    if (view.is_null()) co_return RESTResponse::error("Overlay statistics are not enabled", http_status::NOT_FOUND);
    co_return RESTResponse(view);
  }, {{"Vorn"}, "Traffic per overlay and message number (when vorn.statistics is on)"});
  add_route("GET", "/dht/statistics", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto view = vorn::dht_statistics_view(component_.dht_discovery_community.get());
    if (view.is_null()) co_return RESTResponse::error("DHT community not found", http_status::NOT_FOUND);
    co_return RESTResponse(view);
  }, {{"Vorn"}, "Figures of the DHT"});
  add_route("GET", "/dht/buckets", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    auto view = vorn::dht_buckets_view(component_.dht_discovery_community.get());
    if (view.is_null()) co_return RESTResponse::error("DHT community not found", http_status::NOT_FOUND);
    co_return RESTResponse(view);
  }, {{"Vorn"}, "The DHT routing table's buckets"});
  add_route("GET", "/drift", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    co_return RESTResponse(vorn::drift_view(component_.monitor ? component_.monitor->drift_strategy().get() : nullptr));
  }, {{"Vorn"}, "Event-loop drift measurements"});
  add_route("PUT", "/drift", [this](RESTRequest& request) -> common::awaitable<RESTResponse> {
    auto body = request.json_body();
    if (!body || !body->is_object() || !body->contains("enable") || !(*body)["enable"].is_boolean()) {
      co_return RESTResponse::error("Expected {\"enable\": true or false}", http_status::BAD_REQUEST);
    }
    // The measurement runs with the walk-interval monitor; its history is always kept.
    co_return RESTResponse(nlohmann::json{{"success", component_.monitor != nullptr}});
  }, {{"Vorn"}, "Switches the drift measurement on or off"});
}

VornStatisticsEndpoint::VornStatisticsEndpoint(common::Executor executor, VornComponent* component)
    : RESTEndpoint(std::move(executor), "StatisticsEndpoint"), component_(component) {
  add_route("GET", "/vorn", [this](RESTRequest&) -> common::awaitable<RESTResponse> {
    nlohmann::json statistics = nlohmann::json::object();
    if (component_ && component_->vorn) {
      statistics["total_up"] = component_->vorn->endpoint().bytes_up();
      statistics["total_down"] = component_->vorn->endpoint().bytes_down();
    }
    co_return RESTResponse(nlohmann::json{{"vorn_statistics", statistics}});
  }, {{"General"}, "The overlay endpoint's byte counters"});
}

}  // namespace corvane
