// The overlay service: owns the endpoint, the shared peer registry, the loaded communities
// and their walk strategies, and drives the strategies from one ticker.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "vorn/community/community.hpp"
#include "vorn/discovery/strategies.hpp"
#include "vorn/endpoint/endpoint.hpp"
#include "vorn/endpoint/statistics_endpoint.hpp"

namespace corvane {

struct VornSettings;

class Vorn {
 public:
  struct StrategyEntry {
    std::shared_ptr<vorn::DiscoveryStrategy> strategy;
    int target;  // -1: steps on every pass
  };

  // Takes the endpoint (a dispatcher), wrapped to count per-community traffic when
  // `statistics` is set.
  Vorn(common::Executor executor, const VornSettings& settings, std::unique_ptr<vorn::Endpoint> endpoint,
       bool statistics);
  ~Vorn();

  // Opens the endpoint and starts the ticker; false when the endpoint cannot open.
  common::awaitable<bool> start();
  // Cancels the ticker and waits for it, unloads every community together, closes the
  // endpoint. (The event loop belongs to the core: it is never stopped here.)
  common::awaitable<void> stop();

  // Appends the community to the overlays when new, and the (strategy, target) pair.
  void add_strategy(const std::shared_ptr<vorn::Community>& community, std::shared_ptr<vorn::DiscoveryStrategy> strategy,
                    int target);
  void add_overlay(const std::shared_ptr<vorn::Community>& community);
  // Removes one strategy (the overlay stays loaded); false when it is not registered.
  bool remove_strategy(const vorn::DiscoveryStrategy* strategy);
  // Removes the community and the strategies that walk it, then unloads it.
  common::awaitable<void> unload_overlay(vorn::Community* community);

  template <typename T>
  T* get_overlay() const {
    for (const auto& overlay : overlays_) {
      if (auto* typed = dynamic_cast<T*>(overlay.get())) return typed;
    }
    return nullptr;
  }
  template <typename T>
  std::vector<T*> get_overlays() const {
    std::vector<T*> found;
    for (const auto& overlay : overlays_) {
      if (auto* typed = dynamic_cast<T*>(overlay.get())) found.push_back(typed);
    }
    return found;
  }
  std::vector<vorn::Community*> overlays() const;
  const std::vector<StrategyEntry>& strategies() const { return strategies_; }

  vorn::Endpoint& endpoint() const { return *endpoint_; }
  // The counting wrapper, or null when statistics are off.
  vorn::StatisticsEndpoint* statistics_endpoint() const { return statistics_; }
  const std::shared_ptr<vorn::Network>& network() const { return network_; }

  double walk_interval = 0.5;
  // Seconds since start() opened the endpoint (0 before).
  double uptime() const;

  // One pass over the strategies (the ticker's body), without the sleep after it.
  common::awaitable<void> run_pass(const common::CancelToken& token);
  // The spacing between the steps of one pass: walk interval / strategies, rounded down to
  // whole seconds.
  double smooth_interval() const;

 private:
  common::awaitable<void> ticker(common::CancelToken token);

  common::Executor executor_;
  std::unique_ptr<vorn::Endpoint> endpoint_;
  vorn::StatisticsEndpoint* statistics_ = nullptr;
  std::shared_ptr<vorn::Network> network_;
  std::vector<std::shared_ptr<vorn::Community>> overlays_;
  std::vector<StrategyEntry> strategies_;
  common::CancelToken ticker_token_;
  common::AsyncEvent ticker_done_;
  bool ticker_running_ = false;
  std::optional<common::Clock::time_point> started_at_;
  common::Logger logger_;
};

}  // namespace corvane
