// Coroutine primitives on Boost.Asio 1.74, which has awaitable and co_spawn but no
// cancellation slots: work is cancelled cooperatively through a CancelToken, whose cancel()
// closes the timers and sockets that its owners registered.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Raised inside a coroutine whose CancelToken was cancelled while it waited.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// Shared cancellation state. Copies refer to the same state.
class CancelToken {
 public:
  CancelToken();

  // Marks the token cancelled and runs every registered closer once.
  void cancel();
  bool cancelled() const { return state_->cancelled; }
  void throw_if_cancelled() const {
    if (cancelled()) throw Cancelled();
  }

  // Keeps a closer registered for its lifetime.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class CancelToken;
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
  };

  // Registers `closer` to run on cancel(); runs it at once when already cancelled.
  [[nodiscard]] Registration on_cancel(std::function<void()> closer) const;

 private:
  struct State {
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> closers;
  };
  std::shared_ptr<State> state_;
};

// A flag that coroutines can wait for. Lives on one executor; not thread-safe.
class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;
  ~AsyncEvent();

  void set();
  void clear() { is_set_ = false; }
  bool is_set() const { return is_set_; }

  // Returns once the event is set. With a token, throws Cancelled when it is cancelled first.
  awaitable<void> wait();
  awaitable<void> wait(const CancelToken& token);

 private:
  bool is_set_ = false;
  std::uint64_t generation_ = 0;
  std::map<std::uint64_t, boost::asio::steady_timer*> waiters_;
  std::uint64_t next_waiter_ = 1;
};

// Sleeps for `duration`; throws Cancelled when `token` is cancelled first.
awaitable<void> sleep_for(Clock::duration duration);
awaitable<void> sleep_for(Clock::duration duration, const CancelToken& token);

// Handler for errors that escape detached tasks and loop callbacks. Replaceable: the core
// installs its exception handler here.
using UnhandledErrorHandler = std::function<void(std::exception_ptr error, const std::string& where)>;
void set_unhandled_error_handler(UnhandledErrorHandler handler);
void report_unhandled_error(std::exception_ptr error, const std::string& where);

// Starts `task` on `executor`; an error escaping it (other than Cancelled) goes to the
// unhandled-error handler with `where` as context.
void spawn_detached(const Executor& executor, awaitable<void> task, std::string where);

// Runs `function` on `pool` (any executor, typically a thread pool) and resumes the calling
// coroutine on its own executor with the result or the exception.
template <typename PoolExecutor, typename Function>
auto run_blocking(PoolExecutor pool, Function function) -> awaitable<std::invoke_result_t<Function>> {
  using Result = std::invoke_result_t<Function>;
  auto home = co_await boost::asio::this_coro::executor;
  // The function and its outcome stay in this coroutine's frame, which lives until the worker
  // hands the completion back; the lambdas carry only a pointer to them. GCC 12 corrupts
  // non-trivial objects captured by the initiation lambda of an await expression.
  struct Job {
    Function function;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> value{};
  };
  Job job{std::move(function), nullptr, {}};
  Job* pending = &job;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [pool, home, pending](auto handler) mutable {
        boost::asio::post(pool, [handler = std::move(handler), home, pending]() mutable {
          try {
            if constexpr (std::is_void_v<Result>) pending->function();
            else pending->value.emplace(pending->function());
          } catch (...) {
            pending->error = std::current_exception();
          }
          boost::asio::post(home, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (job.error) std::rethrow_exception(job.error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*job.value);
}

}  // namespace common
