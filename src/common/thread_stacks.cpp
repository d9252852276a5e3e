/*
 * Takes the stack of another thread of this process. The caller sends that thread a real-time
 * signal with tgkill, and the handler, running on that thread, stores its return addresses into
 * one shared Request. The caller then polls until the answer carries its serial or the timeout
 * passes, and a mutex lets only one capture use the Request at a time. Turning addresses into
 * file, line and function happens afterwards on the caller, through boost.stacktrace.
 */
#include "common/thread_stacks.hpp"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/stacktrace/frame.hpp>

namespace common {
namespace {

constexpr int MAX_FRAMES = 128;
// The handler's own frame and the signal trampoline come before the interrupted code.
constexpr int HANDLER_FRAMES = 2;

// One request at a time; the handler fills it on the named thread. `serial` tells a late
// answer to an abandoned request from the current one.
struct Request {
  // Zero when no request is open; a kernel thread id is never zero, so a stray signal then finds
  // no match.
  std::atomic<pid_t> target{0};
  std::atomic<std::uint64_t> serial{0};
  // The caller waits until answered equals the serial it published; an answer to an older serial
  // never matches.
  std::atomic<std::uint64_t> answered{0};
  // Lets only the first handler run of a request write frames, should the signal arrive twice.
  std::atomic<bool> claimed{false};
  void* frames[MAX_FRAMES];
  std::atomic<int> count{0};
};

Request& request() {
  static Request* instance = new Request();  // the handler may run during exit
  return *instance;
}

std::mutex& request_mutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

int stack_signal() { return SIGRTMIN + 5; }

void on_stack_signal(int, siginfo_t*, void*) {
  // The handler's calls may change errno under the interrupted code, so it is restored on return.
  const int saved_errno = errno;
  auto& r = request();
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == r.target.load()) {
    bool expected = false;
    if (r.claimed.compare_exchange_strong(expected, true)) {
      const auto serial = r.serial.load();
      // count is stored before answered, so once the caller sees its serial, the count and frames
      // are complete.
      r.count.store(::backtrace(r.frames, MAX_FRAMES));
      r.answered.store(serial);
    }
  }
  errno = saved_errno;
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first call of backtrace loads the unwinder; it must not happen inside the handler.
    void* warm[4];
    ::backtrace(warm, 4);
    struct sigaction action {};
    action.sa_sigaction = on_stack_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(stack_signal(), &action, nullptr);
  });
}

}  // namespace

pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::vector<pid_t> process_thread_ids() {
  std::vector<pid_t> ids;
  std::error_code error;
  // When the directory cannot be opened, the error lands in `error` and the loop runs zero times;
  // names that are not numbers are skipped by the catch.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    try {
      ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    } catch (const std::exception&) {
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::string> thread_name(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  // Fails when the thread has ended and its file is gone; getline drops the trailing newline.
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

std::optional<std::vector<void*>> capture_thread_addresses(pid_t tid, std::chrono::milliseconds timeout) {
  install_handler();
  std::lock_guard lock(request_mutex());
  auto& r = request();
  const auto serial = r.serial.load() + 1;
  r.count.store(0);
  r.claimed.store(false);
  r.serial.store(serial);
  // target is published last, after the fresh serial and the reset fields, so a handler that
  // matches it works on this request.
  r.target.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, stack_signal()) != 0) {
    r.target.store(0);
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (r.answered.load() != serial) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Clearing target means a signal delivered later finds no matching thread and answers
      // nothing.
      r.target.store(0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  r.target.store(0);
  const int count = r.count.load();
  std::vector<void*> addresses;
  // For example, a count of 10 yields 8 addresses; a count of 2 or less yields none.
  for (int i = HANDLER_FRAMES; i < count; ++i) addresses.push_back(r.frames[i]);
  return addresses;
}

std::vector<StackFrame> resolve_frames(const std::vector<void*>& addresses) {
  std::vector<StackFrame> frames;
  frames.reserve(addresses.size());
  for (void* address : addresses) {
    const boost::stacktrace::frame frame(address);
    frames.push_back({frame.source_file(), frame.source_line(), frame.name()});
  }
  return frames;
}

std::optional<std::vector<StackFrame>> capture_thread_stack(pid_t tid, std::chrono::milliseconds timeout) {
  auto addresses = capture_thread_addresses(tid, timeout);
  if (!addresses) return std::nullopt;
  return resolve_frames(*addresses);
}

}  // namespace common
