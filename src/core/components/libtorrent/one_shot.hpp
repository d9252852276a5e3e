// A result that arrives once (a value or an error) and that any number of coroutines can wait
// for, with or without a time limit. Copies share the same result. Lives on one executor.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/async.hpp"

namespace corvane {

// Waits for `event` at most `timeout`; false when the time ran out. Throws Cancelled when
// `token` is cancelled first.
common::awaitable<bool> wait_event_for(common::AsyncEvent& event, common::Clock::duration timeout,
                                       const common::CancelToken& token);

template <typename T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  bool done() const { return state_->event.is_set(); }

  // The first result wins; later ones are ignored.
  void set_value(T value) {
    if (done()) return;
    state_->value.emplace(std::move(value));
    state_->event.set();
  }
  void set_error(std::exception_ptr error) {
    if (done()) return;
    state_->error = std::move(error);
    state_->event.set();
  }

  // The value, or the error rethrown.
  common::awaitable<T> wait(const common::CancelToken& token = {}) const {
    auto state = state_;
    co_await state->event.wait(token);
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->value;
  }

  // As wait(), but nothing when `timeout` passes first.
  common::awaitable<std::optional<T>> wait_for(common::Clock::duration timeout,
                                               const common::CancelToken& token = {}) const {
    auto state = state_;
    const bool arrived = co_await wait_event_for(state->event, timeout, token);
    if (!arrived) co_return std::nullopt;
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->value;
  }

  // The value when it has arrived (no error), else nothing.
  const T* peek() const { return state_->value ? &*state_->value : nullptr; }

 private:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    common::AsyncEvent event;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane
