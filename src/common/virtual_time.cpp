/*
 * Lets a simulation swap the steady clock for a virtual one: a process-wide atomic pointer names
 * the installed VirtualTime, and LoopClock::now() reads it when set. Timers live in an ordered map
 * inside a shared State, keyed by due time and sequence. Timer handles hold only a weak pointer,
 * so withdrawing one after the VirtualTime is gone does nothing. run_until alternates between
 * polling the io_context and firing the earliest timer.
 */
#include "common/virtual_time.hpp"

#include <atomic>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/logging.hpp"

namespace common {

namespace {
std::atomic<VirtualTime*> installed{nullptr};
}

LoopClock::time_point LoopClock::now() noexcept {
  if (auto* virtual_time = installed.load(std::memory_order_relaxed)) return virtual_time->now();
  return std::chrono::steady_clock::now();
}

VirtualTime::VirtualTime(boost::asio::io_context& io) : io_(io), state_(std::make_shared<State>()) {
  state_->now = LoopClock::time_point(START);
  VirtualTime* expected = nullptr;
  // If another instance is installed this throws, and the installed pointer stays unchanged.
  if (!installed.compare_exchange_strong(expected, this)) throw std::logic_error("a virtual time is already installed");
}

VirtualTime::~VirtualTime() {
  // Cleared first, so LoopClock::now() returns to the steady clock.
  installed.store(nullptr);
  // Timers still pending belong to coroutines that the io_context destroys later; their
  // handles find the state gone.
  state_->queue.clear();
}

VirtualTime* VirtualTime::active() noexcept { return installed.load(std::memory_order_relaxed); }

VirtualTime::Timer& VirtualTime::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    key_ = other.key_;
    other.state_.reset();
  }
  return *this;
}

void VirtualTime::Timer::cancel() {
  if (auto state = std::static_pointer_cast<State>(state_.lock())) state->queue.erase(key_);
  state_.reset();
}

VirtualTime::Timer::Key VirtualTime::insert(LoopClock::time_point due, std::function<void()> callback) {
  // A timer in the past fires at the next turn, after those already due: time never runs back.
  if (due < state_->now) due = state_->now;
  // Equal due times fire by sequence: timers set for 5 s as numbers 7 and 8 fire 7 first.
  Timer::Key key{due, state_->next_sequence++};
  state_->queue.emplace(key, std::move(callback));
  return key;
}

VirtualTime::Timer VirtualTime::call_at(LoopClock::time_point due, std::function<void()> callback) {
  Timer timer;
  timer.key_ = insert(due, std::move(callback));
  timer.state_ = state_;
  return timer;
}

void VirtualTime::post_at(LoopClock::time_point due, std::function<void()> callback) { insert(due, std::move(callback)); }

void VirtualTime::run_ready() {
  // poll() does nothing on a stopped io_context, which it becomes once it runs out of work, hence
  // the restart.
  if (io_.stopped()) io_.restart();
  io_.poll();
}

bool VirtualTime::run_until(const std::function<bool()>& done, LoopClock::duration limit) {
  const auto end = state_->now + limit;
  while (true) {
    run_ready();
    if (done && done()) return true;
    auto& queue = state_->queue;
    // Example: now 0, limit 10 s, timers at 3 s and 12 s: the 3 s timer fires, then the clock
    // jumps to 10 s and the 12 s timer stays queued.
    if (queue.empty() || queue.begin()->first.due > end) {
      state_->now = end;
      run_ready();
      return done && done();
    }
    auto first = queue.begin();
    state_->now = first->first.due;
    auto callback = std::move(first->second);
    // Erased before the call, so the callback may set or withdraw timers; cancelling its own
    // handle then finds nothing to erase.
    queue.erase(first);
    ++state_->fired;
    try {
      callback();
    } catch (...) {
      report_unhandled_error(std::current_exception(), "virtual timer");
    }
  }
}

}  // namespace common
