// Event-loop drift measurement.
#include "vorn/discovery/drift.hpp"

#include "vorn/endpoint/statistics_endpoint.hpp"

namespace vorn {

DriftMeasurementStrategy::DriftMeasurementStrategy(double core_update_rate)
    : DiscoveryStrategy(nullptr), core_update_rate_(core_update_rate) {}

void DriftMeasurementStrategy::take_step() { record(unix_time()); }

// The first call only sets `last_step_`. Example: with a rate of 0.5 and steps at 10.0 and 10.7,
// the drift is 0.2. The oldest entries are dropped beyond HISTORY_SIZE.
void DriftMeasurementStrategy::record(double now) {
  if (last_step_) {
    history_.push_back({now, now - *last_step_ - core_update_rate_});
    if (history_.size() > HISTORY_SIZE) history_.pop_front();
  }
  last_step_ = now;
}

}  // namespace vorn
