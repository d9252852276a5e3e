// Reports event-loop callbacks that keep the core's loop busy for more than a second: each
// callback is timed as it runs, and a watching thread reports one that is still running,
// with the stack of the loop thread, while it blocks.
#pragma once

#include <chrono>
#include <string>
#include <typeinfo>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.hpp"

namespace corvane::slow_coro {

inline constexpr std::chrono::duration<double> SLOW_THRESHOLD{1.0};
inline constexpr std::chrono::duration<double> WATCHING_INTERVAL{1.0};

// Marks the outermost callback running on this thread for the watching thread; nested
// callbacks (a handler dispatched inline by another) belong to the outer one.
class CallbackScope {
 public:
  explicit CallbackScope(const std::type_info& callback);
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  bool outermost_;
};

// An executor that runs everything through `Inner` inside a CallbackScope.
template <typename Inner>
class TimedExecutor {
 public:
  explicit TimedExecutor(Inner inner) : inner_(std::move(inner)) {}

  template <typename Function>
  void execute(Function&& function) const {
    boost::asio::execution::execute(inner_, [function = std::forward<Function>(function)]() mutable {
      CallbackScope scope(typeid(Function));
      std::move(function)();
    });
  }

  template <typename Property>
  auto query(const Property& property) const -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }
  template <typename Property>
  auto require(const Property& property) const
      -> TimedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return TimedExecutor<std::decay_t<decltype(boost::asio::require(inner_, property))>>(
        boost::asio::require(inner_, property));
  }
  template <typename Property>
  auto prefer(const Property& property) const
      -> TimedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return TimedExecutor<std::decay_t<decltype(boost::asio::prefer(inner_, property))>>(
        boost::asio::prefer(inner_, property));
  }

  friend bool operator==(const TimedExecutor& a, const TimedExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const TimedExecutor& a, const TimedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

// Turns the callback timing on for `loop`: executor() hands out timed executors from then
// on. A second call does nothing.
void install(boost::asio::io_context& loop);
bool installed();

// The executor the core's work runs on: timed once install() ran, the plain one otherwise.
common::Executor executor(boost::asio::io_context& loop);

// Starts the watching thread (a second call does nothing). It never keeps the process alive.
void start_watching_thread();

// Lets the loop run other work once before `operation` starts.
template <typename T>
common::awaitable<T> force_switch(common::awaitable<T> operation) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_return co_await std::move(operation);
}

}  // namespace corvane::slow_coro
