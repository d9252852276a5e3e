// Virtual time for simulations: while a VirtualTime is installed, LoopClock::now() reads its
// clock and sleep_for() waits on its timer queue instead of the operating system's. Its run
// loop runs every handler of the io_context that is ready, then jumps the clock to the next
// due timer, so minutes of simulated time pass in the time the handlers take. One thread;
// timers due at the same instant fire in the order they were set, which makes a run with the
// same inputs repeat exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"
#include "common/clock.hpp"

namespace common {

class VirtualTime {
 public:
  // The virtual clock starts here: far enough from the steady clock's zero that "long ago"
  // (a default time point) stays long ago, and the same in every run.
  static constexpr LoopClock::duration START = std::chrono::hours(24 * 365);
  // Unix time at the virtual start.
  static constexpr double UNIX_START = 1.8e9;

  // Installs itself for the whole process; only one may be installed at a time.
  explicit VirtualTime(boost::asio::io_context& io);
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  // The installed instance, or nullptr.
  static VirtualTime* active() noexcept;

  LoopClock::time_point now() const { return state_->now; }
  // Seconds of virtual time since the start.
  double elapsed_seconds() const { return std::chrono::duration<double>(state_->now - LoopClock::time_point(START)).count(); }
  double unix_now() const { return UNIX_START + elapsed_seconds(); }

  // A pending timer; destroying the handle withdraws it (harmless once it fired).
  class Timer {
   public:
    Timer() = default;
    Timer(Timer&& other) noexcept : state_(std::move(other.state_)), key_(other.key_) { other.state_.reset(); }
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }
    void cancel();

   private:
    friend class VirtualTime;
    struct Key {
      LoopClock::time_point due;
      std::uint64_t sequence = 0;
      auto operator<=>(const Key&) const = default;
    };
    std::weak_ptr<void> state_;
    Key key_;
  };

  // Runs `callback` from the run loop once the virtual clock reaches `due`.
  [[nodiscard]] Timer call_at(LoopClock::time_point due, std::function<void()> callback);
  [[nodiscard]] Timer call_after(LoopClock::duration delay, std::function<void()> callback) {
    return call_at(now() + delay, std::move(callback));
  }
  // Like call_at, for callbacks that nobody withdraws (datagrams in flight).
  void post_at(LoopClock::time_point due, std::function<void()> callback);

  // Runs until `done` holds (checked whenever the loop is idle) or `limit` of virtual time
  // passed; true when `done` held. Without timers left and nothing ready, time jumps to the limit.
  bool run_until(const std::function<bool()>& done, LoopClock::duration limit);
  // Runs `duration` of virtual time.
  void run_for(LoopClock::duration duration) { run_until({}, duration); }
  // Runs what is ready now, without moving the clock.
  void run_ready();

  std::size_t pending_timers() const { return state_->queue.size(); }
  // Timers fired since the start (the work a run did).
  std::uint64_t fired() const { return state_->fired; }

 private:
  struct State {
    LoopClock::time_point now;
    std::uint64_t next_sequence = 1;
    std::uint64_t fired = 0;
    std::map<Timer::Key, std::function<void()>> queue;
  };
  Timer::Key insert(LoopClock::time_point due, std::function<void()> callback);

  boost::asio::io_context& io_;
  std::shared_ptr<State> state_;
};

}  // namespace common
