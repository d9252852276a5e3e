// The bandwidth and trust view routes.
#include "core/components/bandwidth_accounting/restapi/bandwidth_endpoints.hpp"

#include <charconv>

#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"
#include "core/components/bandwidth_accounting/trust_calculation/trust_graph.hpp"

namespace corvane::bandwidth {

using json = nlohmann::json;

// Both endpoints keep a reference to the community, which must outlive them. Routes are added
// relative to the prefix the endpoint is mounted under.
BandwidthEndpoint::BandwidthEndpoint(common::Executor executor, BandwidthAccountingCommunity& community)
    : RESTEndpoint(std::move(executor), "BandwidthEndpoint"), community_(community) {
  const std::vector<std::string> tags = {"Bandwidth"};
  add_route(
      "GET", "/statistics",
      [this](RESTRequest&) -> common::awaitable<RESTResponse> {
        // The figures are read from the community on each request; nothing is cached here.
        co_return RESTResponse(json{{"statistics", community_.get_statistics()}});
      },
      {tags, "The own bandwidth figures", "",
       {},
       {{200, "{\"statistics\": {\"id\", \"total_given\", \"total_taken\", \"num_peers_helped\", "
              "\"num_peers_helped_by\"}}"}}});
  add_route(
      "GET", "/history",
      [this](RESTRequest&) -> common::awaitable<RESTResponse> {
        json history = json::array();
        // Entries keep the order in which the database returns them.
        for (const auto& item : community_.database().get_history())
          history.push_back({{"timestamp", item.timestamp}, {"balance", item.balance}});
        co_return RESTResponse(json{{"history", std::move(history)}});
      },
      {tags, "The history of the own balance", "At most 100 entries, oldest first.",
       {},
       {{200, "{\"history\": [{\"timestamp\", \"balance\"}, ...]}"}}});
}

TrustViewEndpoint::TrustViewEndpoint(common::Executor executor, BandwidthAccountingCommunity& community)
    : RESTEndpoint(std::move(executor), "TrustViewEndpoint"), community_(community) {
  // The empty path answers at the mount prefix itself; the lambda forwards to get_view so that the
  // coroutine is a member.
  add_route("GET", "", [this](RESTRequest& request) { return get_view(request); },
            {{"TrustGraph"},
             "The trust graph around the own peer",
             "Nodes with their totals and radial positions, and the edges between them.",
             {{"refresh", "query", "integer", "0 (default) answers the kept graph; other values rebuild it first"}},
             {{200, "{\"root_public_key\", \"graph\": {\"node\", \"edge\"}, \"bootstrap\": 0, \"num_tx\"}"},
              {400, "refresh is not an integer"}}});
}

// Defined out of line so that the unique_ptr deletes TrustGraph where its full type is known; the
// header only declares it.
TrustViewEndpoint::~TrustViewEndpoint() = default;

common::awaitable<RESTResponse> TrustViewEndpoint::get_view(RESTRequest& request) {
  long long refresh = 0;
  if (const auto text = request.get_param("refresh")) {
    const auto* end = text->data() + text->size();
    // The whole value must parse. "1x" stops early, while "", "+1", " 1" and out-of-range numbers
    // fail; each of these gives 400. Any non-zero number, negative ones too, means rebuild.
    const auto [stop, error] = std::from_chars(text->data(), end, refresh);
    if (error != std::errc() || stop != end)
      co_return RESTResponse::error("refresh must be an integer", http_status::BAD_REQUEST);
  }
  // The root key is copied into the job, so the job does not read the peer object from the worker
  // thread.
  const auto root_key = community_.my_peer()->public_key_bin();
  auto& database = community_.database();
  // Composing reads hundreds of keys' totals: it runs on the ledger's worker.
  auto pending = database.database().run_threaded([this, root_key, refresh, &database] {
    // The job captures this and the database by reference, so the endpoint and the ledger must
    // live until it ends. The lock keeps two jobs from building or reading the graph at once.
    std::lock_guard lock(graph_mutex_);
    // The first request builds the graph, whatever refresh says.
    if (!graph_) {
      graph_ = std::make_unique<TrustGraph>(root_key, database);
      graph_->compose_graph_data();
    } else if (refresh != 0) {
      graph_->compose_graph_data();
    }
    return graph_->compute_node_graph();
  });
  auto graph = co_await std::move(pending);
  // Counts the undirected edges in the answer, so A -> B and B -> A count as one.
  const auto num_tx = graph["edge"].size();
  co_return RESTResponse(json{{"root_public_key", vorn::to_hex(root_key)},
                              {"graph", std::move(graph)},
                              {"bootstrap", 0},
                              {"num_tx", num_tx}});
}

}  // namespace corvane::bandwidth
