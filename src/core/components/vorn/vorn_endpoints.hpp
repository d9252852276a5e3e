// REST routes of the overlay: the kit's own views under "/vorn", and the "/statistics" family
// (the overlay's traffic figures, plus the metadata figures the catalogue hands in).
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class VornComponent;

// GET /overlays, /overlays/statistics, /dht/statistics, /dht/buckets, /dht/peers/{mid};
// GET and PUT /drift.
class VornEndpoint : public RESTEndpoint {
 public:
  VornEndpoint(common::Executor executor, VornComponent& component);

 private:
  common::awaitable<RESTResponse> find_peer(RESTRequest& request);

  VornComponent& component_;
};

// GET /corvane and GET /vorn.
class StatisticsEndpoint : public RESTEndpoint {
 public:
  // The figures of the metadata store ({"db_size", "num_channels", "num_torrents"}).
  using CorvaneStatistics = std::function<common::awaitable<nlohmann::json>()>;

  // `overlay` may be null and `corvane_statistics` empty: that half answers an empty object.
  StatisticsEndpoint(common::Executor executor, VornComponent* overlay, CorvaneStatistics corvane_statistics = {});

 private:
  VornComponent* overlay_;
  CorvaneStatistics corvane_statistics_;
};

}  // namespace corvane
