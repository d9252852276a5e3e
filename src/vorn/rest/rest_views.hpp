// The kit's own REST views as JSON, independent of any HTTP server: the host program mounts
// them (under "/vorn").
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace vorn {

class Community;
class StatisticsEndpoint;
class DHTCommunity;
class DriftMeasurementStrategy;

// {"overlays": [{"overlay_name", "id", "my_peer", "global_time", "peers": [{"ip", "port",
// "public_key"}], "max_peers", "statistics": {...}}]}
nlohmann::json overlays_view(const std::vector<Community*>& overlays, const StatisticsEndpoint* statistics);
// {"statistics": [{overlay name: {message name: {"num_up", ...}}}]}; null when the
// endpoint keeps no statistics.
nlohmann::json overlay_statistics_view(const std::vector<Community*>& overlays, const StatisticsEndpoint* statistics);
// {"statistics": {...}}; null without a DHT.
nlohmann::json dht_statistics_view(const DHTCommunity* dht);
// {"buckets": [{"prefix", "last_changed", "peers": [{"ip", "port", "mid", "public_key"}]}]}; null
// without a DHT.
nlohmann::json dht_buckets_view(const DHTCommunity* dht);
// {"measurements": [{"timestamp", "drift"}]}; empty without a measurement.
nlohmann::json drift_view(const DriftMeasurementStrategy* drift);

}  // namespace vorn
