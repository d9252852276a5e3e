// Named background tasks of one owner (the download manager, a download): starting a task
// under a name that runs already replaces it, and shutdown cancels all and waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/async.hpp"
#include "common/logging.hpp"

namespace corvane {

class TaskManager {
 public:
  using Task = std::function<common::awaitable<void>(common::CancelToken)>;

  TaskManager(common::Executor executor, std::string owner);
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Starts `task`; a running task of the same name is cancelled first. An empty name gives an
  // anonymous task. Returns false (and starts nothing) after shutdown.
  bool register_task(const std::string& name, Task task);
  // Runs `body` every `interval` (first run after `interval`, or at once with `run_now`).
  // An error in one run is logged and the next run goes on.
  bool register_periodic(const std::string& name, common::Clock::duration interval,
                         std::function<common::awaitable<void>()> body, bool run_now = false);
  bool is_pending(const std::string& name) const { return state_->tasks.contains(name); }
  void cancel(const std::string& name);
  bool is_shutdown() const { return state_->shutdown; }
  // Cancels every task and waits until all have ended.
  common::awaitable<void> shutdown();
  const common::Executor& executor() const { return executor_; }

 private:
  // Shared with the running tasks, which may end after their owner when it never shut down.
  struct State {
    std::size_t active = 0;
    bool shutdown = false;
    common::AsyncEvent idle;
    std::map<std::string, std::pair<std::uint64_t, common::CancelToken>> tasks;
    std::uint64_t next_id = 1;
  };
  common::Executor executor_;
  std::string owner_;
  std::shared_ptr<State> state_;
  common::Logger logger_;
};

}  // namespace corvane
