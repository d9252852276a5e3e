// Stacks of other threads of this process, taken without stopping them for long: the
// thread is interrupted by a signal whose handler copies its return addresses, and the
// addresses are turned into names afterwards on the asking thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace common {

// One frame as file, line and function (file empty and line 0 when unknown).
struct StackFrame {
  std::string file;
  std::size_t line = 0;
  std::string function;
};

// The kernel's id of the calling thread.
pid_t current_thread_id();

// The ids of every thread of this process.
std::vector<pid_t> process_thread_ids();

// The thread's name as the kernel knows it, or nothing.
std::optional<std::string> thread_name(pid_t tid);

// The return addresses of thread `tid`, innermost first; nothing when the thread did not
// answer within `timeout` (it has ended, or blocks the signal).
std::optional<std::vector<void*>> capture_thread_addresses(pid_t tid,
                                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// Names for addresses, innermost first. Resolving reads debug information: slow, so never
// done inside the signal handler.
std::vector<StackFrame> resolve_frames(const std::vector<void*>& addresses);

// Both steps, dropping the frames of the capture itself.
std::optional<std::vector<StackFrame>> capture_thread_stack(pid_t tid,
                                                            std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

}  // namespace common
