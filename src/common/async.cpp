/*
 * Cancellation tokens, a resettable event, cancellable sleeps and detached coroutine launch for
 * asio coroutines. Copies of a CancelToken share one State; closers registered with on_cancel run
 * once on cancel(), and a Registration removes its closer when reset or destroyed. AsyncEvent and
 * sleep_for wait on steady_timers woken by cancelling them, whether from set(), a token's closer
 * or, under VirtualTime, a virtual timer. spawn_detached swallows Cancelled and hands any other
 * exception to the process-wide handler or, lacking one, the log.
 */
#include "common/async.hpp"

#include <mutex>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "common/virtual_time.hpp"

namespace common {

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
  // Repeated calls return here, so closers run at most once.
  if (state_->cancelled) return;
  state_->cancelled = true;
  // A closer may register or drop other closers; run from a snapshot.
  auto closers = std::move(state_->closers);
  // A moved-from map has unspecified contents, so it is cleared; closers registered while the loop
  // runs see cancelled set and run at once in on_cancel.
  state_->closers.clear();
  for (auto& [id, closer] : closers) closer();
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> closer) const {
  Registration registration;
  // On a cancelled token the closer runs synchronously and an empty registration is returned,
  // whose reset does nothing.
  if (state_->cancelled) {
    closer();
    return registration;
  }
  registration.id_ = state_->next_id++;
  // state_ is only locked, never owned, by the registration, so it does not keep the token's state
  // alive and reset after the token is gone is a no-op.
  registration.state_ = state_;
  state_->closers.emplace(registration.id_, std::move(closer));
  return registration;
}

// The moved-from registration is left with id 0 and no state, so its destructor erases nothing.
CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() {
  if (auto state = std::static_pointer_cast<State>(state_.lock())) state->closers.erase(id_);
  state_.reset();
  id_ = 0;
}

AsyncEvent::~AsyncEvent() {
  for (auto& [id, timer] : waiters_) timer->cancel();
}

void AsyncEvent::set() {
  if (is_set_) return;
  is_set_ = true;
  // The generation bump lets a waiter that resumes after a later clear() still see this set().
  ++generation_;
  for (auto& [id, timer] : waiters_) timer->cancel();
}

awaitable<void> AsyncEvent::wait() {
  CancelToken never;
  co_await wait(never);
}

awaitable<void> AsyncEvent::wait(const CancelToken& token) {
  token.throw_if_cancelled();
  if (is_set_) co_return;
  const auto generation = generation_;
  // The deadline is time_point::max, so the timer never expires on its own; only a cancel from
  // set(), the destructor or the token wakes it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, Clock::time_point::max());
  const auto id = next_waiter_++;
  waiters_.emplace(id, &timer);
  auto registration = token.on_cancel([&timer] { timer.cancel(); });
  // A set() followed by clear() before this waiter resumes still counts: compare generations.
  while (!is_set_ && generation == generation_ && !token.cancelled()) {
    boost::system::error_code ignored;
    // The error code is ignored: a cancel is just a wake-up, and the loop condition decides
    // whether to wait again.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  waiters_.erase(id);
  // A signalled event wins over cancellation: Cancelled is thrown only when the event was not set
  // for this waiter.
  if (generation == generation_ && !is_set_) token.throw_if_cancelled();
}

namespace {
// Under virtual time the asio timer never expires on its own: the virtual timer cancels it
// when its time comes, which resumes the sleeper like an expiry would.
VirtualTime::Timer arm(boost::asio::steady_timer& timer, Clock::duration duration) {
  auto* virtual_time = VirtualTime::active();
  if (!virtual_time) return {};
  timer.expires_at(Clock::time_point::max());
  return virtual_time->call_after(duration, [&timer] { timer.cancel(); });
}
}  // namespace

// Without virtual time arm() returns an empty Timer and the asio timer runs for the real duration.
awaitable<void> sleep_for(Clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  auto virtual_timer = arm(timer, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

awaitable<void> sleep_for(Clock::duration duration, const CancelToken& token) {
  token.throw_if_cancelled();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  auto virtual_timer = arm(timer, duration);
  auto registration = token.on_cancel([&timer] { timer.cancel(); });
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  // Rechecked after waking so a cancelled sleep throws instead of returning as if it had elapsed.
  token.throw_if_cancelled();
}

namespace {
std::mutex handler_mutex;
UnhandledErrorHandler& handler_slot() {
  static UnhandledErrorHandler handler;
  return handler;
}
}  // namespace

void set_unhandled_error_handler(UnhandledErrorHandler handler) {
  std::lock_guard lock(handler_mutex);
  handler_slot() = std::move(handler);
}

void report_unhandled_error(std::exception_ptr error, const std::string& where) {
  UnhandledErrorHandler handler;
  {
    std::lock_guard lock(handler_mutex);
    // The handler is copied under the lock and called outside it, so a handler may replace itself
    // without deadlock.
    handler = handler_slot();
  }
  if (handler) {
    handler(error, where);
    return;
  }
  get_logger("UnhandledError")->error("Unhandled error in {}: {}", where, describe_exception(error));
}

void spawn_detached(const Executor& executor, awaitable<void> task, std::string where) {
  boost::asio::co_spawn(executor, std::move(task), [where = std::move(where)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const Cancelled&) {
      return;
    } catch (...) {
      report_unhandled_error(std::current_exception(), where);
    }
  });
}

}  // namespace common
