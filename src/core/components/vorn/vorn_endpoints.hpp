// REST routes of the overlay: the kit's own views under "/vorn" and the overlay traffic
// figures under "/statistics".
#pragma once

#include <memory>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class VornComponent;

// GET /overlays, /overlays/statistics, /dht/statistics, /dht/buckets; GET and PUT /drift.
class VornEndpoint : public RESTEndpoint {
 public:
  VornEndpoint(common::Executor executor, VornComponent& component);

 private:
  VornComponent& component_;
};

// GET /vorn: the overlay endpoint's byte counters.
class VornStatisticsEndpoint : public RESTEndpoint {
 public:
  // `component` may be null (no overlay): the answer is then an empty object.
  VornStatisticsEndpoint(common::Executor executor, VornComponent* component);

 private:
  VornComponent* component_;
};

}  // namespace corvane
