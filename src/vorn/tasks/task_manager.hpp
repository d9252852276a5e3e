// Named and anonymous background tasks of one owner (a community, a component), with a first
// delay and an optional interval, that the owner cancels together at shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/async.hpp"
#include "common/logging.hpp"

namespace vorn {

using Duration = std::chrono::steady_clock::duration;

inline Duration seconds(double value) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

// A name registered twice, or a task registered after shutdown.
class TaskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TaskManager {
 public:
  // The body of a task. It receives the task's cancel token, cancelled when the task is
  // cancelled or the manager shuts down; waits inside should go through it.
  using TaskBody = std::function<common::awaitable<void>(common::CancelToken)>;

  TaskManager(common::Executor executor, std::string logger_name = "TaskManager");
  virtual ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Registers a task: it first runs after `delay`, then every `interval` when one is given.
  // `function` may be a plain callable or return an awaitable; it may take the task's
  // CancelToken. Throws TaskError when the name is active or the manager has shut down.
  template <typename Function>
  void register_task(const std::string& name, Function function, Duration delay = Duration::zero(),
                     std::optional<Duration> interval = std::nullopt) {
    register_body(name, make_body(std::move(function)), delay, interval);
  }

  // Registers under a fresh unique name built from `base_name`; returns that name.
  template <typename Function>
  std::string register_anonymous_task(const std::string& base_name, Function function,
                                      Duration delay = Duration::zero(),
                                      std::optional<Duration> interval = std::nullopt) {
    auto name = base_name + " " + std::to_string(next_anonymous_++);
    register_body(name, make_body(std::move(function)), delay, interval);
    return name;
  }

  // Cancels a task of that name (if any) and registers the new one.
  template <typename Function>
  void replace_task(const std::string& name, Function function, Duration delay = Duration::zero(),
                    std::optional<Duration> interval = std::nullopt) {
    cancel_pending_task(name);
    register_body(name, make_body(std::move(function)), delay, interval);
  }

  // Cancels the named task; false when there is none.
  bool cancel_pending_task(const std::string& name);
  void cancel_all_pending_tasks();
  bool is_pending_task_active(const std::string& name) const;
  std::size_t task_count() const;

  // Cancels every task and waits until all have ended. Later registrations are refused.
  common::awaitable<void> shutdown_task_manager();
  bool is_shutting_down() const { return state_->shutting_down; }

  const common::Executor& executor() const { return executor_; }

 private:
  struct Task {
    std::uint64_t id;
    common::CancelToken token;
  };
  struct State {
    bool shutting_down = false;
    std::size_t running = 0;
    std::uint64_t next_id = 1;
    std::map<std::string, Task> tasks;
    common::AsyncEvent idle;
    common::Logger logger;
  };

  template <typename Function>
  static TaskBody make_body(Function function) {
    if constexpr (std::is_invocable_v<Function, common::CancelToken>) {
      using Result = std::invoke_result_t<Function, common::CancelToken>;
      if constexpr (std::is_void_v<Result>) {
        return [function = std::move(function)](common::CancelToken token) -> common::awaitable<void> {
          function(token);
          co_return;
        };
      } else {
        return function;
      }
    } else {
      using Result = std::invoke_result_t<Function>;
      if constexpr (std::is_void_v<Result>) {
        return [function = std::move(function)](common::CancelToken) -> common::awaitable<void> {
          function();
          co_return;
        };
      } else {
        return [function = std::move(function)](common::CancelToken) -> common::awaitable<void> {
          co_await function();
        };
      }
    }
  }

  void register_body(const std::string& name, TaskBody body, Duration delay, std::optional<Duration> interval);
  static common::awaitable<void> run_task(std::shared_ptr<State> state, std::string name, std::uint64_t id,
                                          common::CancelToken token, TaskBody body, Duration delay,
                                          std::optional<Duration> interval);

  common::Executor executor_;
  std::shared_ptr<State> state_;
  std::uint64_t next_anonymous_ = 1;
};

}  // namespace vorn
