// The overlay's REST routes, wrapping the kit's JSON views.
#include "core/components/vorn/vorn_endpoints.hpp"

#include "core/components/vorn/vorn_component.hpp"
#include "vorn/crypto/keys.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/rest/rest_views.hpp"
#include "vorn/rest/tunnel_views.hpp"
#include "vorn/tunnel/hidden_community.hpp"

namespace corvane {

namespace {

// One message shared by the 404 answers of the DHT routes.
const std::string NO_DHT_TEXT = "DHT community not found";

}  // namespace

// Every route handler reads the component at request time, so it reports whatever overlays, DHT
// and drift measurement exist when asked, not at construction.
VornEndpoint::VornEndpoint(common::Executor executor, VornComponent& component)
    : RESTEndpoint(std::move(executor), "VornEndpoint"), component_(component) {
  const std::vector<std::string> tags = {"Vorn"};
  add_route(
      "GET", "/overlays",
      [this](RESTRequest&) -> common::awaitable<RESTResponse> {
        co_return RESTResponse(vorn::overlays_view(component_.vorn->overlays(), component_.vorn->statistics_endpoint()));
      },
      {tags, "The loaded overlays with their peers and traffic", "",
       {},
       {{200, "{\"overlays\": [{\"overlay_name\", \"id\", \"my_peer\", \"global_time\", \"peers\", \"max_peers\", "
              "\"statistics\"}]}"}}});
  add_route(
      "GET", "/overlays/statistics",
      [this](RESTRequest&) -> common::awaitable<RESTResponse> {
        // The view is null while overlay statistics are off, and that is turned into a 404 rather
        // than an empty answer.
        auto view = vorn::overlay_statistics_view(component_.vorn->overlays(), component_.vorn->statistics_endpoint());
        if (view.is_null()) co_return RESTResponse::error("Overlay statistics are not enabled", http_status::NOT_FOUND);
        co_return RESTResponse(view);
      },
      {tags, "Traffic per overlay and message", "Only while vorn.statistics is on. Messages without a typed handler show by number.",
       {},
       {{200, "{\"statistics\": [{overlay name: {message name: figures}}]}"}, {404, "statistics are off"}}});
  add_route(
      "GET", "/dht/statistics",
      [this](RESTRequest&) -> common::awaitable<RESTResponse> {
        // The component's DHT community pointer may be null; the view then comes back null, and
        // the route answers 404.
        auto view = vorn::dht_statistics_view(component_.dht_discovery_community.get());
        if (view.is_null()) co_return RESTResponse::error(NO_DHT_TEXT, http_status::NOT_FOUND);
        co_return RESTResponse(view);
      },
      {tags, "Figures of the DHT", "", {}, {{200, "{\"statistics\": {...}}"}, {404, "no DHT"}}});
  add_route(
      "GET", "/dht/buckets",
      [this](RESTRequest&) -> common::awaitable<RESTResponse> {
        // Same rule as /dht/statistics: no DHT community gives 404.
        auto view = vorn::dht_buckets_view(component_.dht_discovery_community.get());
        if (view.is_null()) co_return RESTResponse::error(NO_DHT_TEXT, http_status::NOT_FOUND);
        co_return RESTResponse(view);
      },
      {tags, "The DHT routing table's buckets", "", {}, {{200, "{\"buckets\": [{\"prefix\", \"last_changed\", \"peers\"}]}"}, {404, "no DHT"}}});
  add_route(
      "GET", "/dht/peers/{mid}", [this](RESTRequest& request) { return find_peer(request); },
      {tags, "Finds a peer's address from its member ID through the DHT",
       "A peer counts as found only when it answered a ping signed with its key.",
       {{"mid", "path", "string", "the member ID, 40 hexadecimal digits", true}},
       {{200, "{\"peers\": [{\"ip\", \"port\", \"public_key\", \"mid\"}]}"},
        {400, "not a member ID"},
        {404, "no DHT, or nobody with that member ID answered"}}});
  add_route(
      "GET", "/drift",
      [this](RESTRequest&) -> common::awaitable<RESTResponse> {
        // Shows whichever measurement drift_measurement picks; with none running, the view is
        // given null.
        co_return RESTResponse(vorn::drift_view(component_.drift_measurement()));
      },
      {tags, "Event-loop drift measurements", "", {}, {{200, "{\"measurements\": [{\"timestamp\", \"drift\"}]}"}}});
  add_route(
      "PUT", "/drift",
      [this](RESTRequest& request) -> common::awaitable<RESTResponse> {
        const auto body = request.json_body();
        // A missing body, a non-object, a missing key or a non-boolean such as {"enable": "yes"}
        // all give 400.
        if (!body || !body->is_object() || !body->contains("enable") || !(*body)["enable"].is_boolean()) {
          co_return RESTResponse::error("Expected {\"enable\": true or false}", http_status::BAD_REQUEST);
        }
        // The component ignores the request while the monitor runs, yet the answer still reports
        // success.
        component_.enable_drift_measurement((*body)["enable"].get<bool>());
        co_return RESTResponse(nlohmann::json{{"success", true}});
      },
      {tags, "Switches the drift measurement on or off",
       "While the walk-interval monitor runs, its measurement stays on whatever is asked.",
       {{"body", "body", "object", "{\"enable\": true or false}", true}},
       {{200, "{\"success\": true}"}, {400, "no boolean \"enable\""}}});
  // The tunnel community's state, when one is loaded (empty lists otherwise).
  const auto tunnel_route = [this, &tags](const std::string& path, const std::string& summary, const std::string& shape,
                                          nlohmann::json (*view)(const vorn::HiddenTunnelCommunity*)) {
    // tags is captured by reference and is used only while the constructor is still running; the
    // handler itself captures just this and the view pointer.
    add_route(
        "GET", path,
        [this, view](RESTRequest&) -> common::awaitable<RESTResponse> {
          // The tunnel community is looked up on each request and may be absent; the view then
          // receives null, and the route description promises empty lists.
          co_return RESTResponse(view(component_.vorn->get_overlay<vorn::HiddenTunnelCommunity>()));
        },
        {tags, summary, "Empty while no tunnel community runs.", {}, {{200, shape}}});
  };
  // The captureless lambdas convert to the plain function pointer the helper takes.
  tunnel_route("/tunnel/circuits", "This node's own circuits",
               "{\"circuits\": [{\"circuit_id\", \"goal_hops\", \"actual_hops\", \"type\", \"state\", "
               "\"bytes_up\", \"bytes_down\", \"creation_time\", \"exit_flags\"}]}",
               [](const vorn::HiddenTunnelCommunity* c) { return vorn::tunnel_circuits_view(c); });
  tunnel_route("/tunnel/relays", "Circuits this node relays for others",
               "{\"relays\": [{\"circuit_from\", \"circuit_to\", \"is_rendezvous\", \"bytes_up\", "
               "\"bytes_down\", \"creation_time\"}]}",
               [](const vorn::HiddenTunnelCommunity* c) { return vorn::tunnel_relays_view(c); });
  tunnel_route("/tunnel/exits", "Circuits of others that end at this node",
               "{\"exits\": [{\"circuit_from\", \"enabled\", \"bytes_up\", \"bytes_down\", \"creation_time\"}]}",
               [](const vorn::HiddenTunnelCommunity* c) { return vorn::tunnel_exits_view(c); });
  tunnel_route("/tunnel/swarms", "Hidden-service swarms this node joined",
               "{\"swarms\": [{\"info_hash\", \"num_seeders\", \"num_connections\", "
               "\"num_connections_incomplete\", \"seeding\", \"last_lookup\", \"bytes_up\", \"bytes_down\"}]}",
               [](const vorn::HiddenTunnelCommunity* c) { return vorn::tunnel_swarms_view(c); });
  tunnel_route("/tunnel/peers", "Known peers of the tunnel community with their flags",
               "{\"peers\": [{\"ip\", \"port\", \"mid\", \"is_key_compatible\", \"flags\"}]}",
               [](const vorn::HiddenTunnelCommunity* c) { return vorn::tunnel_peers_view(c); });
}

// Answers /dht/peers/{mid}: it checks the member ID, asks the DHT community to find and reach that
// member, and lists the peers it returns.
common::awaitable<RESTResponse> VornEndpoint::find_peer(RESTRequest& request) {
  // Any text that is not hex, or does not decode to exactly the member-ID size, is refused with
  // 400 before any DHT work.
  const auto mid = vorn::from_hex(request.match_info["mid"]);
  if (!mid || mid->size() != vorn::MEMBER_ID_SIZE) {
    co_return RESTResponse::error("The member ID must be 40 hexadecimal digits", http_status::BAD_REQUEST);
  }
  // Held for the lookup: the community may be unloaded while it runs.
  auto dht = component_.dht_discovery_community;
  // A community that is already unloaded counts as no DHT, the same as a missing one.
  if (!dht || dht->is_unloaded()) co_return RESTResponse::error(NO_DHT_TEXT, http_status::NOT_FOUND);
  auto lookup = dht->connect_peer(*mid);
  const auto peers = co_await std::move(lookup);
  // An empty result means nobody with that member ID was found, and gives 404.
  if (peers.empty()) co_return RESTResponse::error("Peer not found", http_status::NOT_FOUND);
  auto list = nlohmann::json::array();
  for (const auto& peer : peers) {
    list.push_back({{"ip", peer->address.host()},
                    {"port", peer->address.port},
                    {"public_key", vorn::to_hex(peer->public_key_bin())},
                    {"mid", vorn::to_hex(peer->mid())}});
  }
  co_return RESTResponse(nlohmann::json{{"peers", std::move(list)}});
}

// Both sources are optional: a null overlay component or an empty statistics callback each leave
// their route's inner object empty.
StatisticsEndpoint::StatisticsEndpoint(common::Executor executor, VornComponent* overlay,
                                       CorvaneStatistics corvane_statistics)
    : RESTEndpoint(std::move(executor), "StatisticsEndpoint"),
      overlay_(overlay),
      corvane_statistics_(std::move(corvane_statistics)) {
  const std::vector<std::string> tags = {"General"};
  add_route(
      "GET", "/corvane",
      [this](RESTRequest&) -> common::awaitable<RESTResponse> {
        nlohmann::json statistics = nlohmann::json::object();
        if (corvane_statistics_) {
          // The callback's awaitable is kept in a local and then awaited; its JSON replaces the
          // empty object.
          auto pending = corvane_statistics_();
          statistics = co_await std::move(pending);
        }
        co_return RESTResponse(nlohmann::json{{"corvane_statistics", std::move(statistics)}});
      },
      {tags, "Figures of the metadata store", "An empty object inside when there is no metadata store.",
       {},
       {{200, "{\"corvane_statistics\": {\"db_size\", \"num_channels\", \"num_torrents\"}}"}}});
  add_route(
      "GET", "/vorn",
      [this](RESTRequest&) -> common::awaitable<RESTResponse> {
        nlohmann::json statistics = nlohmann::json::object();
        // The byte counters come from the overlay endpoint and the uptime from the service;
        // without a running overlay the inner object stays {}.
        if (overlay_ && overlay_->vorn) {
          const auto& endpoint = overlay_->vorn->endpoint();
          statistics["total_up"] = endpoint.bytes_up();
          statistics["total_down"] = endpoint.bytes_down();
          statistics["session_uptime"] = overlay_->vorn->uptime();
        }
        co_return RESTResponse(nlohmann::json{{"vorn_statistics", std::move(statistics)}});
      },
      {tags, "The overlay endpoint's byte counters", "An empty object inside without the overlay.",
       {},
       {{200, "{\"vorn_statistics\": {\"total_up\", \"total_down\", \"session_uptime\"}}"}}});
}

}  // namespace corvane
