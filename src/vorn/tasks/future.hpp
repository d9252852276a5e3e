// A one-shot result on the event loop that several coroutines can wait for, and that its
// producer can complete, fail or cancel. Not thread-safe: lives on one executor.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/async.hpp"

namespace vorn {

// Raised by Future::get() when the future was cancelled.
class FutureCancelled : public std::runtime_error {
 public:
  FutureCancelled() : std::runtime_error("The future was cancelled") {}
};

template <typename T>
class Future {
 public:
  Future() : state_(std::make_shared<State>()) {}

  bool done() const { return state_->done; }
  bool cancelled() const { return state_->cancelled; }
  bool has_error() const { return state_->error != nullptr; }

  // Completes the future; false when it was already done.
  bool set_result(T value) {
    if (state_->done) return false;
    state_->value = std::move(value);
    finish();
    return true;
  }
  bool set_exception(std::exception_ptr error) {
    if (state_->done) return false;
    state_->error = error;
    finish();
    return true;
  }
  // Cancels the future: waiters get FutureCancelled, callbacks run.
  bool cancel() {
    if (state_->done) return false;
    state_->cancelled = true;
    state_->error = std::make_exception_ptr(FutureCancelled());
    finish();
    return true;
  }

  // Runs `callback` once the future is done (at once when it is).
  void add_done_callback(std::function<void()> callback) {
    if (state_->done) {
      callback();
      return;
    }
    state_->callbacks.push_back(std::move(callback));
  }

  // Waits for the result; rethrows the failure.
  common::awaitable<T> get() const {
    auto state = state_;
    co_await state->event.wait();
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->value;
  }
  // A result already there is returned even when `token` ended since: a request cache ends
  // an entry's token as soon as the answer pops it, which may be before anyone waits.
  common::awaitable<T> get(const common::CancelToken& token) const {
    auto state = state_;
    if (!state->done) co_await state->event.wait(token);
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->value;
  }
  // The value of a completed future (throws its error).
  const T& result() const {
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }
  std::exception_ptr exception() const { return state_->error; }

 private:
  struct State {
    bool done = false;
    bool cancelled = false;
    std::optional<T> value;
    std::exception_ptr error;
    common::AsyncEvent event;
    std::vector<std::function<void()>> callbacks;
  };

  void finish() {
    state_->done = true;
    state_->event.set();
    auto callbacks = std::move(state_->callbacks);
    for (auto& callback : callbacks) callback();
  }

  std::shared_ptr<State> state_;
};

}  // namespace vorn
