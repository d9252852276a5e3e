// A set of running coroutine tasks that their owner awaits or cancels together.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "common/async.hpp"
#include "common/logging.hpp"

namespace corvane {

// Adding a task to a group that is already done.
class DoneException : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

class AsyncGroup {
 public:
  // A task receives the group's cancel token; cancel() wakes every wait that uses it.
  using TaskFactory = std::function<common::awaitable<void>(common::CancelToken)>;

  explicit AsyncGroup(common::Executor executor);
  AsyncGroup(const AsyncGroup&) = delete;
  AsyncGroup& operator=(const AsyncGroup&) = delete;
  // Cancels tasks that are still active, logging how many.
  ~AsyncGroup();

  // Starts a task and tracks it until it ends. Throws DoneException on a done group. An error
  // escaping the task goes to the unhandled-error handler.
  void add_task(TaskFactory task, std::string name = "AsyncGroup task");

  // Waits until no task is active (also for tasks added meanwhile), then marks the group done.
  common::awaitable<void> wait();

  // Marks the group done, cancels every active task and waits for them to end. Returns how
  // many tasks were cancelled. Does nothing on a done group.
  common::awaitable<std::size_t> cancel();

  std::size_t active() const { return state_->active; }
  bool done() const { return state_->done; }

 private:
  struct State {
    std::size_t active = 0;
    bool done = false;
    common::CancelToken token;
    std::unique_ptr<common::AsyncEvent> idle = std::make_unique<common::AsyncEvent>();
  };
  common::Executor executor_;
  std::shared_ptr<State> state_;
  common::Logger logger_;
};

}  // namespace corvane
