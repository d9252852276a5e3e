// Walk-interval scaling from the median loop drift of the last 5 s.
#include "core/components/vorn/vorn_monitor.hpp"

#include <algorithm>
#include <vector>

#include "core/components/vorn/vorn_service.hpp"

namespace corvane {

// The current rate is the walk interval in seconds and starts at the minimum, so walking begins at
// its most frequent setting and only slows down after a check sees high drift.
VornMonitor::VornMonitor(Vorn& service, double min_update_rate, double max_update_rate, double choke_limit)
    : service_(service),
      min_update_rate_(min_update_rate),
      max_update_rate_(max_update_rate),
      choke_limit_(choke_limit),
      current_rate_(min_update_rate),
      logger_(common::get_logger("VornMonitor")) {}

void VornMonitor::start(vorn::TaskManager& task_manager) {
  // The drift strategy walks no community (null) and has target -1, so every pass of the ticker
  // steps it; it starts with the current rate.
  drift_ = std::make_shared<vorn::DriftMeasurementStrategy>(current_rate_);
  service_.add_strategy(nullptr, drift_, -1);
  task_manager.register_task("Vorn auto-scaling", [this] { check_vorn(vorn::unix_time()); }, vorn::Duration::zero(),
                             vorn::seconds(CHECK_INTERVAL));
}

void VornMonitor::check_vorn(double now) {
  // The task manager and direct callers may both call this; last_check_ starts at 0, so the first
  // call with a real Unix time always runs.
  if (now - last_check_ < CHECK_INTERVAL) return;
  last_check_ = now;
  std::vector<double> drifts;
  for (const auto& strategy : service_.strategies()) {
    auto* drift = dynamic_cast<vorn::DriftMeasurementStrategy*>(strategy.strategy.get());
    if (!drift) continue;
    for (const auto& measurement : drift->history()) {
      if (measurement.timestamp >= now - CHECK_INTERVAL) drifts.push_back(measurement.drift);
    }
  }
  double median = 0.0;
  if (!drifts.empty()) {
    std::sort(drifts.begin(), drifts.end());
    const auto middle = drifts.size() / 2;
    // Example: drifts {0.1, 0.3, 0.5, 0.9} give middle 2 and median (0.3 + 0.5) / 2 = 0.4; an odd
    // count takes the middle element. With no samples the median stays 0, which counts as quiet.
    median = drifts.size() % 2 ? drifts[middle] : (drifts[middle - 1] + drifts[middle]) / 2;
  }
  // The rate grows by half each time but shrinks by a fixed fifth of the range. With min 0.5 and
  // max 5 it goes 0.5, 0.75, 1.125 while the loop is choked, and drops by 0.9 per quiet check back
  // to 0.5.
  if (median > choke_limit_) {
    current_rate_ = std::min(max_update_rate_, current_rate_ * 1.5);
  } else {
    current_rate_ = std::max(min_update_rate_, current_rate_ - (max_update_rate_ - min_update_rate_) / 5);
  }
  service_.walk_interval = current_rate_;
  for (const auto& strategy : service_.strategies()) {
    if (auto* drift = dynamic_cast<vorn::DriftMeasurementStrategy*>(strategy.strategy.get())) {
      drift->set_core_update_rate(current_rate_);
    }
  }
  logger_->debug("Walk interval {} s (median drift {} s)", current_rate_, median);
}

}  // namespace corvane
