/*
 * Detects loop callbacks that run too long. CallbackScope, entered around a callback on the loop
 * thread, writes which callback started when into the shared Current record; a detached thread
 * from start_watching_thread wakes every WATCHING_INTERVAL, reads that record under its mutex and,
 * once a callback has run past SLOW_THRESHOLD, logs it with a stack of the loop thread from
 * common::capture_thread_stack. The scope logs the total time when a slow callback ends. executor
 * hands out TimedExecutor wrappers only after install.
 */
#include "core/utilities/slow_coro_detection.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/thread_stacks.hpp"

namespace corvane::slow_coro {
namespace {

using Clock = std::chrono::steady_clock;

const common::Logger& log() {
  static const auto logger = common::get_logger("SlowCoroDetection");
  return logger;
}

// The callback running now, written by the loop thread and read by the watching thread.
struct Current {
  std::mutex mutex;
  // Lets the watcher tell a new slow callback from the same one still running.
  std::uint64_t serial = 0;  // tells one callback from the next
  const std::type_info* callback = nullptr;
  Clock::time_point started;
  pid_t thread = 0;
};

Current& current() {
  static Current* instance = new Current();  // the watching thread may outlive static destruction
  return *instance;
}

std::atomic<bool> timing_installed{false};
// Per-thread nesting depth, so only the outermost scope on a thread records anything.
thread_local int depth = 0;

std::string describe(const std::type_info& callback) {
  std::string name = boost::core::demangle(callback.name());
  // Long template names are cut to 300 characters plus "...".
  if (name.size() > 300) name = name.substr(0, 300) + "...";
  return "<callback " + name + ">";
}

std::string source_line(const std::string& file, std::size_t line) {
  if (file.empty() || line == 0) return "?";
  std::ifstream in(file);
  std::string text;
  // Reads up to line `line`; if the file ends earlier the stream fails and "?" is returned.
  for (std::size_t i = 0; i < line && std::getline(in, text); ++i) {
  }
  if (!in) return "?";
  const auto start = text.find_first_not_of(" \t");
  return start == std::string::npos ? "?" : text.substr(start);
}

// The loop thread's stack inside the running callback, outermost first; the loop's own
// frames around the callback are left out. `limit` keeps only the innermost entries.
std::string loop_stack(pid_t thread, std::size_t limit) {
  try {
    // Waits up to 500 ms for the loop thread to answer.
    auto frames = common::capture_thread_stack(thread, std::chrono::milliseconds(500));
    if (!frames) return "Stack is unavailable: the loop thread did not answer";
    // Innermost first; everything from the timing wrapper outwards is the loop itself.
    std::size_t end = frames->size();
    // Cuts at the innermost frame naming TimedExecutor; without one, all frames are kept.
    for (std::size_t i = 0; i < frames->size(); ++i) {
      if ((*frames)[i].function.find("TimedExecutor") != std::string::npos) {
        end = i;
        break;
      }
    }
    std::vector<common::StackFrame> kept(frames->begin(), frames->begin() + static_cast<std::ptrdiff_t>(end));
    // Frames are innermost first, so truncating keeps the innermost ones.
    if (kept.size() > limit) kept.resize(limit);
    if (kept.empty()) return "<no traceback found>";
    std::string text = "Traceback (most recent call last):\n";
    // Printed in reverse, outermost first, in traceback layout.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
      text += fmt::format("  File \"{}\", line {}, in {}\n    {}\n", it->file.empty() ? "?" : it->file, it->line,
                          it->function.empty() ? "?" : it->function, source_line(it->file, it->line));
    return text;
  } catch (const std::exception& e) {
    return fmt::format("Stack is unavailable: {}: {}", boost::core::demangle(typeid(e).name()), e.what());
  }
}

void watch() {
  std::uint64_t reported_serial = 0;
  const auto interval = std::chrono::duration_cast<Clock::duration>(WATCHING_INTERVAL);
  // A fixed schedule: the time a report takes does not shift the following checks.
  auto next = Clock::now();
  while (true) {
    next += interval;
    // After a long report the schedule restarts at now + interval instead of running missed checks
    // back to back.
    if (next < Clock::now()) next = Clock::now() + interval;
    std::this_thread::sleep_until(next);
    std::uint64_t serial;
    const std::type_info* callback;
    Clock::time_point started;
    pid_t thread;
    {
      auto& c = current();
      std::lock_guard lock(c.mutex);
      serial = c.serial;
      callback = c.callback;
      started = c.started;
      thread = c.thread;
    }
    // Null means no callback is running.
    if (!callback) continue;
    const std::chrono::duration<double> running = Clock::now() - started;
    if (running < SLOW_THRESHOLD) continue;
    // The first report on a callback gets up to 64 frames; later checks of the same serial log
    // just 2.
    if (serial != reported_serial) {
      reported_serial = serial;
      log()->error("Slow coroutine is occupying the loop for {:.3f} seconds already: {}\n{}", running.count(),
                   describe(*callback), loop_stack(thread, 64));
    } else {
      log()->error("Still executing {}\n{}", describe(*callback), loop_stack(thread, 2));
    }
  }
}

}  // namespace

// depth++ == 0 holds only for the outermost scope on this thread.
CallbackScope::CallbackScope(const std::type_info& callback) : outermost_(depth++ == 0) {
  if (!outermost_) return;
  auto& c = current();
  std::lock_guard lock(c.mutex);
  ++c.serial;
  c.callback = &callback;
  c.started = Clock::now();
  c.thread = common::current_thread_id();
}

CallbackScope::~CallbackScope() {
  --depth;
  if (!outermost_) return;
  const std::type_info* callback;
  Clock::time_point started;
  {
    auto& c = current();
    std::lock_guard lock(c.mutex);
    callback = c.callback;
    started = c.started;
    // Clearing callback tells the watcher nothing runs; serial is kept, so the next scope's
    // increment differs.
    c.callback = nullptr;
  }
  const std::chrono::duration<double> duration = Clock::now() - started;
  // A slow callback can be logged both by the watcher while running and here when it ends.
  if (duration > SLOW_THRESHOLD && callback)
    log()->error("Slow coroutine step execution (duration={:.3f} seconds): {}", duration.count(), describe(*callback));
}

void install(boost::asio::io_context&) { timing_installed = true; }

bool installed() { return timing_installed; }

common::Executor executor(boost::asio::io_context& loop) {
  // Until install, callbacks run unwrapped and are not timed.
  if (!timing_installed) return loop.get_executor();
  return TimedExecutor<boost::asio::io_context::executor_type>(loop.get_executor());
}

void start_watching_thread() {
  static std::once_flag once;
  // call_once lets repeated calls start only one watcher; it is detached and never stops.
  std::call_once(once, [] { std::thread(watch).detach(); });
}

}  // namespace corvane::slow_coro
