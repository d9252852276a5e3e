// Measures how late the event loop runs the walker: each step records (time, drift), where
// drift is the time since the previous step minus the expected update rate.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "vorn/discovery/strategies.hpp"

namespace vorn {

struct DriftMeasurement {
  double timestamp = 0;  // Unix time
  double drift = 0;      // seconds
};

class DriftMeasurementStrategy : public DiscoveryStrategy {
 public:
  static constexpr std::size_t HISTORY_SIZE = 100;

  explicit DriftMeasurementStrategy(double core_update_rate);
  void take_step() override;
  std::string name() const override { return "DriftMeasurementStrategy"; }

  double core_update_rate() const { return core_update_rate_; }
  void set_core_update_rate(double rate) { core_update_rate_ = rate; }
  // Oldest first, at most HISTORY_SIZE.
  const std::deque<DriftMeasurement>& history() const { return history_; }
  // Records a step at `now` (Unix seconds); take_step() uses the clock.
  void record(double now);

 private:
  double core_update_rate_;
  std::optional<double> last_step_;
  std::deque<DriftMeasurement> history_;
};

}  // namespace vorn
