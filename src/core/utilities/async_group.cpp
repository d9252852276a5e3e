/*
 * Tracks detached coroutine tasks through a State shared with every task. add_task counts a task
 * as active and clears the idle event; each task's guard lowers the count and sets idle at zero.
 * wait() and cancel() loop on idle, so tasks added meanwhile are waited for too.
 */
#include "core/utilities/async_group.hpp"

namespace corvane {

AsyncGroup::AsyncGroup(common::Executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()), logger_(common::get_logger("AsyncGroup")) {
  state_->idle->set();
}

AsyncGroup::~AsyncGroup() {
  if (state_->active > 0) {
    logger_->error("AsyncGroup is destroying but {} futures are active", state_->active);
    state_->done = true;
    state_->token.cancel();
  }
}

void AsyncGroup::add_task(TaskFactory task, std::string name) {
  if (state_->done) throw DoneException();
  ++state_->active;
  state_->idle->clear();
  auto state = state_;
  // The guard's destructor runs however the task ends, whether by return, exception or
  // cancellation, and the task's own State reference keeps the count valid after the group is
  // gone.
  auto body = [](std::shared_ptr<State> state, TaskFactory task) -> common::awaitable<void> {
    struct Finish {
      std::shared_ptr<State> state;
      ~Finish() {
        if (--state->active == 0) state->idle->set();
      }
    } finish{state};
    co_await task(state->token);
  };
  common::spawn_detached(executor_, body(std::move(state), std::move(task)), std::move(name));
}

common::awaitable<void> AsyncGroup::wait() {
  auto state = state_;
  while (state->active > 0) co_await state->idle->wait();
  state->done = true;
}

common::awaitable<std::size_t> AsyncGroup::cancel() {
  auto state = state_;
  if (state->done) co_return 0;
  state->done = true;
  const std::size_t cancelled = state->active;
  state->token.cancel();
  while (state->active > 0) co_await state->idle->wait();
  co_return cancelled;
}

}  // namespace corvane
