// The overlay service and its ticker.
#include "core/components/vorn/vorn_service.hpp"

#include <algorithm>
#include <cmath>

#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "core/config/corvane_config.hpp"

namespace corvane {

Vorn::Vorn(common::Executor executor, const VornSettings& settings, std::unique_ptr<vorn::Endpoint> endpoint,
           bool statistics)
    : walk_interval(settings.walk_interval),
      executor_(std::move(executor)),
      network_(std::make_shared<vorn::Network>()),
      logger_(common::get_logger("Vorn")) {
  // The wrapper owns the given endpoint and endpoint_ owns the wrapper. statistics_ is only a
  // non-owning view of it, valid as long as this service lives.
  if (statistics) {
    auto wrapper = std::make_unique<vorn::StatisticsEndpoint>(std::move(endpoint));
    statistics_ = wrapper.get();
    endpoint_ = std::move(wrapper);
  } else {
    endpoint_ = std::move(endpoint);
  }
  // The done event starts set, so stop() before start(), or after a failed start(), does not wait
  // for a ticker that never ran.
  ticker_done_.set();
}

// Only signals the ticker; the destructor does not wait for it to finish.
Vorn::~Vorn() { ticker_token_.cancel(); }

common::awaitable<bool> Vorn::start() {
  const bool opened = co_await endpoint_->open();
  // When the endpoint does not open, no ticker starts and started_at_ stays empty, so uptime()
  // keeps returning 0.
  if (!opened) co_return false;
  started_at_ = common::Clock::now();
  ticker_running_ = true;
  // The event is cleared before the ticker is spawned, so a stop() issued at any later point waits
  // for this ticker.
  ticker_done_.clear();
  common::spawn_detached(executor_, ticker(ticker_token_), "Vorn ticker");
  co_return true;
}

std::vector<vorn::Community*> Vorn::overlays() const {
  std::vector<vorn::Community*> list;
  for (const auto& overlay : overlays_) list.push_back(overlay.get());
  return list;
}

void Vorn::add_overlay(const std::shared_ptr<vorn::Community>& community) {
  if (!community) return;
  // A community already present is not appended again, but statistics are enabled for its prefix
  // on every call.
  if (std::find(overlays_.begin(), overlays_.end(), community) == overlays_.end()) overlays_.push_back(community);
  if (statistics_) statistics_->enable_community_statistics(community->prefix(), true);
}

void Vorn::add_strategy(const std::shared_ptr<vorn::Community>& community,
                        std::shared_ptr<vorn::DiscoveryStrategy> strategy, int target) {
  add_overlay(community);
  // Strategies are not deduplicated: adding the same one twice makes two entries, and each pass
  // steps it twice.
  strategies_.push_back({std::move(strategy), target});
}

bool Vorn::remove_strategy(const vorn::DiscoveryStrategy* strategy) {
  // Every entry holding this pointer is erased, including duplicates.
  return std::erase_if(strategies_, [&](const StrategyEntry& entry) { return entry.strategy.get() == strategy; }) > 0;
}

double Vorn::uptime() const {
  if (!started_at_) return 0.0;
  return std::chrono::duration<double>(common::Clock::now() - *started_at_).count();
}

common::awaitable<void> Vorn::unload_overlay(vorn::Community* community) {
  auto found = std::find_if(overlays_.begin(), overlays_.end(), [&](const auto& o) { return o.get() == community; });
  if (found == overlays_.end()) co_return;
  // The local shared_ptr keeps the community alive after it leaves overlays_ and until unload()
  // completes.
  auto keep = *found;
  overlays_.erase(found);
  // Each remaining strategy's overlay() is compared with the community, so strategies with a null
  // overlay stay.
  std::erase_if(strategies_, [&](const StrategyEntry& entry) { return entry.strategy->overlay() == community; });
  co_await keep->unload();
}

double Vorn::smooth_interval() const {
  if (strategies_.empty()) return 0.0;
  // Example: walk_interval 10 with 3 strategies gives floor(3.33) = 3 s between steps. The default
  // 0.5 with 2 strategies floors to 0, so those steps are not spaced.
  return std::floor(walk_interval / static_cast<double>(strategies_.size()));
}

common::awaitable<void> Vorn::run_pass(const common::CancelToken& token) {
  if (!endpoint_->is_open()) co_return;
  const double smooth = smooth_interval();
  // Start-up code and the monitor change the list while the pass sleeps: walk a snapshot and
  // skip entries removed meanwhile (the re-entrant lock of a threaded design).
  const auto snapshot = strategies_;
  for (std::size_t index = 0; index < snapshot.size(); ++index) {
    if (token.cancelled()) break;
    const auto& entry = snapshot[index];
    const bool still_registered = std::any_of(strategies_.begin(), strategies_.end(),
                                              [&](const StrategyEntry& e) { return e.strategy == entry.strategy; });
    if (!still_registered) continue;
    const auto started = common::Clock::now();
    auto* overlay = entry.strategy->overlay();
    // Target -1 steps unconditionally. Otherwise the strategy steps only while its overlay exists
    // and has fewer peers than the target, so a null overlay with a target of 0 or more is never
    // stepped.
    if (entry.target == -1 || (overlay && overlay->get_peers().size() < static_cast<std::size_t>(entry.target))) {
      try {
        entry.strategy->step();
      } catch (...) {
        const auto error = std::current_exception();
        logger_->error("Exception occurred while trying to walk!\n{}\n{}", common::describe_exception(error),
                       common::stack_trace_of(error));
      }
    }
    // There is no sleep after the last step, and a remaining gap of 0.01 s or less is skipped.
    // Example: smooth 3 and a step taking 0.4 s gives a 2.6 s sleep.
    if (index + 1 < snapshot.size()) {
      const double took = std::chrono::duration<double>(common::Clock::now() - started).count();
      if (smooth - took > 0.01) co_await common::sleep_for(vorn::seconds(smooth - took), token);
    }
  }
}

common::awaitable<void> Vorn::ticker(common::CancelToken token) {
  try {
    // walk_interval is read again on each loop, so a change made by the monitor applies from the
    // next sleep.
    while (!token.cancelled()) {
      co_await run_pass(token);
      co_await common::sleep_for(vorn::seconds(walk_interval), token);
    }
  } catch (const common::Cancelled&) {
  }
  ticker_running_ = false;
  // Runs after cancellation has ended the loop, and releases stop(), which waits on this event.
  ticker_done_.set();
}

common::awaitable<void> Vorn::stop() {
  ticker_token_.cancel();
  co_await ticker_done_.wait();
  // The registries are cleared before any unload begins, so during unloading the service no longer
  // lists these overlays or steps their strategies.
  auto overlays = overlays_;
  overlays_.clear();
  strategies_.clear();
  // Each community's unload is awaited in turn, and the endpoint is closed only after all of them.
  for (auto& overlay : overlays) co_await overlay->unload();
  endpoint_->close();
}

}  // namespace corvane
