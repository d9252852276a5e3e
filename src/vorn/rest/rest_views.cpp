// JSON views of communities, traffic, the DHT and loop drift.
#include "vorn/rest/rest_views.hpp"

#include "vorn/community/community.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/drift.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"

namespace vorn {

namespace {

// Copies the eight counters of one message number's statistics into a JSON object, one key per
// counter; overlay_statistics_view builds one such object per message number.
nlohmann::json message_statistics_json(const MessageStatistics& statistics) {
  return {{"num_up", statistics.num_up},
          {"num_down", statistics.num_down},
          {"bytes_up", statistics.bytes_up},
          {"bytes_down", statistics.bytes_down},
          {"first_measured_up", statistics.first_measured_up},
          {"first_measured_down", statistics.first_measured_down},
          {"last_measured_up", statistics.last_measured_up},
          {"last_measured_down", statistics.last_measured_down}};
}

// Describes a peer by host and port plus the hex of its binary public key and of its mid. Both
// overlays_view and dht_buckets_view use it, so their peer lists carry the same four keys.
nlohmann::json peer_json(const Peer& peer) {
  return {{"ip", peer.address.host()},
          {"port", peer.address.port},
          {"public_key", to_hex(peer.public_key_bin())},
          {"mid", to_hex(peer.mid())}};
}

}  // namespace

// Builds one entry per community, in the order of the given vector. The "statistics" object is
// filled from the community's own traffic counters. diff_time is last minus first measured time,
// so 100 and 160 give 60.
nlohmann::json overlays_view(const std::vector<Community*>& overlays, const StatisticsEndpoint*) {
  auto list = nlohmann::json::array();
  for (const auto* overlay : overlays) {
    auto peers = nlohmann::json::array();
    for (const auto& peer : overlay->get_peers()) peers.push_back(peer_json(*peer));
    const auto& traffic = overlay->traffic();
    list.push_back({{"overlay_name", overlay->name()},
                    {"id", to_hex(overlay->community_id())},
                    {"my_peer", to_hex(overlay->my_peer()->public_key_bin())},
                    {"global_time", overlay->global_time()},
                    {"peers", std::move(peers)},
                    {"max_peers", overlay->max_peers()},
                    {"statistics",
                     {{"bytes_up", traffic.bytes_up},
                      {"bytes_down", traffic.bytes_down},
                      {"num_up", traffic.num_up},
                      {"num_down", traffic.num_down},
                      {"first_measured", traffic.first_time},
                      {"last_measured", traffic.last_time},
                      {"diff_time", traffic.last_time - traffic.first_time}}}});
  }
  return {{"overlays", std::move(list)}};
}

nlohmann::json overlay_statistics_view(const std::vector<Community*>& overlays, const StatisticsEndpoint* statistics) {
  // A null endpoint yields JSON null, not an empty list.
  if (!statistics) return nullptr;
  auto list = nlohmann::json::array();
  for (const auto* overlay : overlays) {
    nlohmann::json messages = nlohmann::json::object();
    // Figures are looked up by the community's prefix, so each community lists only the message
    // numbers counted under that prefix.
    for (const auto& [id, figures] : statistics->get_message_statistics(overlay->prefix())) {
      // By the name of the payload the community decodes; by number for messages it has no
      // typed handler for, or when two numbers decode the same payload.
      std::string key = overlay->message_name(id);
      // The first number to reach a name keeps it, in the order get_message_statistics yields
      // them. If 5 and then 7 both decode as "Ping", 5 is stored under "Ping" and 7 under "7". A
      // number without a name, say 9, is stored under "9".
      if (key.empty() || messages.contains(key)) key = std::to_string(id);
      messages[key] = message_statistics_json(figures);
    }
    list.push_back({{overlay->name(), std::move(messages)}});
  }
  return {{"statistics", std::move(list)}};
}

nlohmann::json dht_statistics_view(const DHTCommunity* dht) {
  if (!dht) return nullptr;
  nlohmann::json figures = nlohmann::json::object();
  // Each key of the DHT's statistics becomes a member of the object, with its value turned into
  // JSON by nlohmann's conversion.
  for (const auto& [key, value] : dht->statistics()) figures[key] = value;
  return {{"statistics", std::move(figures)}};
}

nlohmann::json dht_buckets_view(const DHTCommunity* dht) {
  if (!dht) return nullptr;
  auto buckets = nlohmann::json::array();
  // One entry per routing-table bucket, in the table's order. Each of its nodes is described
  // through its peer by peer_json.
  for (const auto& bucket : dht->routing_table().buckets()) {
    auto peers = nlohmann::json::array();
    for (const auto& node : bucket.nodes) peers.push_back(peer_json(*node->peer));
    buckets.push_back({{"prefix", bucket.prefix}, {"last_changed", bucket.last_changed}, {"peers", std::move(peers)}});
  }
  return {{"buckets", std::move(buckets)}};
}

nlohmann::json drift_view(const DriftMeasurementStrategy* drift) {
  auto measurements = nlohmann::json::array();
  // A null strategy gives an empty list rather than null, unlike the DHT views, so the result
  // always has a "measurements" array.
  if (drift) {
    for (const auto& measurement : drift->history()) {
      measurements.push_back({{"timestamp", measurement.timestamp}, {"drift", measurement.drift}});
    }
  }
  return {{"measurements", std::move(measurements)}};
}

}  // namespace vorn
