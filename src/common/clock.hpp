// The clock of code that may run under simulated time (see common/virtual_time.hpp).
#pragma once

#include <chrono>

namespace common {

// The time that the event loop's sleeps, intervals and time-outs run on: the steady clock, or
// the virtual time of a VirtualTime scheduler while one is installed (simulations of many
// nodes in one process). Its time points are the steady clock's, so the two types mix freely.
struct LoopClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

}  // namespace common
