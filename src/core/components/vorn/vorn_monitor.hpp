// Scales the walk interval with the event loop's load: when the loop runs late (drift above
// the choke limit) the walkers slow down, when it is quiet they speed up again.
#pragma once

#include <memory>

#include "common/logging.hpp"
#include "vorn/discovery/drift.hpp"
#include "vorn/tasks/task_manager.hpp"

namespace corvane {

class Vorn;

class VornMonitor {
 public:
  static constexpr double CHECK_INTERVAL = 5.0;

  VornMonitor(Vorn& service, double min_update_rate, double max_update_rate, double choke_limit = 0.01);

  // Adds the drift measurement as a strategy stepping on every pass and registers the check
  // "Vorn auto-scaling" every 5 s on `task_manager`.
  void start(vorn::TaskManager& task_manager);
  // One check at Unix time `now` (skipped when the last one was less than 5 s ago).
  void check_vorn(double now);

  double current_rate() const { return current_rate_; }
  const std::shared_ptr<vorn::DriftMeasurementStrategy>& drift_strategy() const { return drift_; }

 private:
  Vorn& service_;
  double min_update_rate_;
  double max_update_rate_;
  double choke_limit_;
  double current_rate_;
  double last_check_ = 0;
  std::shared_ptr<vorn::DriftMeasurementStrategy> drift_;
  common::Logger logger_;
};

}  // namespace corvane
