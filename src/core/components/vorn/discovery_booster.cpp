// Discovery booster.
#include "core/components/vorn/discovery_booster.hpp"

#include "vorn/community/community.hpp"

namespace corvane {

DiscoveryBooster::DiscoveryBooster(double timeout_in_sec, double take_step_interval_in_sec,
                                   std::shared_ptr<vorn::DiscoveryStrategy> walker)
    : timeout_in_sec_(timeout_in_sec), take_step_interval_in_sec_(take_step_interval_in_sec), walker_(std::move(walker)) {}

void DiscoveryBooster::apply(vorn::Community* community) {
  if (!community) return;
  // Without a walker from the constructor, the first apply creates an edge walk over that
  // community, and later calls reuse it.
  if (!walker_) walker_ = std::make_shared<vorn::EdgeWalk>(community, 25, 25);
  auto walker = walker_;
  // The task holds its own shared copy of the walker; it steps at once and then every interval,
  // until "finish" cancels it after the timeout.
  community->register_task("take step", [walker] { walker->step(); }, vorn::Duration::zero(),
                           vorn::seconds(take_step_interval_in_sec_));
  community->register_task("finish", [community] { community->cancel_pending_task("take step"); },
                           vorn::seconds(timeout_in_sec_));
}

}  // namespace corvane
