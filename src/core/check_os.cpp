/*
 * Holds process-level startup checks and crash diagnostics. The state directory comes from an
 * environment variable or HOME, and write access and free space are probed; failures go to
 * standard error, a spawned xmessage box and exit code 1. The fault handler writes through a file
 * descriptor opened beforehand, using only write and backtrace. It dumps its own stack, signals
 * every other thread in turn so each writes its own, and finally re-raises the signal with the
 * default action. Code tracing opens a log file that the exception tracer writes to, and the call
 * hooks too when compiled in.
 */
#include "core/check_os.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <system_error>

#include "common/exception_trace.hpp"
#include "common/logging.hpp"
#include "core/utilities/osutils.hpp"
#include "core/version.hpp"

#if defined(CORVANE_CALL_TRACING)
#include <boost/stacktrace/frame.hpp>
#endif

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

const common::Logger& log() {
  static const auto logger = common::get_logger("CheckOS");
  return logger;
}

// ---- fault handler -------------------------------------------------------------------------

int crash_fd = -1;
// Each dump handler adds one after writing; the fatal handler compares it with the value read
// before each tgkill to know that thread has finished.
std::atomic<int> threads_dumped{0};
constexpr int DUMP_SIGNAL = 40;  // a real-time signal nothing else uses

// Calls write(2) directly, without buffering or allocation; does nothing until the crash file is
// open.
void write_text(const char* text) {
  if (crash_fd >= 0) [[maybe_unused]] auto written = ::write(crash_fd, text, std::strlen(text));
}

// Fills digits from the end of a stack buffer without allocating: -42 gives '2', then '4', then
// '-', forming "-42".
void write_number(long value) {
  char buffer[24];
  int position = sizeof buffer - 1;
  buffer[position] = '\0';
  bool negative = value < 0;
  unsigned long v = negative ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
  do {
    buffer[--position] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && position > 1);
  if (negative) buffer[--position] = '-';
  write_text(buffer + position);
}

// backtrace_symbols_fd writes names straight to the file descriptor instead of returning allocated
// strings.
void dump_this_thread() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  write_text("\nThread ");
  write_number(static_cast<long>(::syscall(SYS_gettid)));
  write_text(" (most recent call first):\n");
  ::backtrace_symbols_fd(frames, count, crash_fd);
}

void on_dump_signal(int) {
  dump_this_thread();
  // Counted only after the dump is written, so the waiting thread moves on once the output is
  // complete.
  threads_dumped.fetch_add(1);
}

// Runs on the faulting thread; SA_RESETHAND has already restored the default action, so a second
// fault inside here ends the process.
void on_fatal_signal(int signal_number) {
  write_text("Fatal signal ");
  write_number(signal_number);
  write_text(" (");
  write_text(strsignal(signal_number));
  write_text(")\n");
  dump_this_thread();
  // Ask every other thread of the process for its stack, one at a time.
  const long self = static_cast<long>(::syscall(SYS_gettid));
  // Reads the directory with open and raw getdents64 into a stack buffer rather than with opendir,
  // which allocates.
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    char buffer[4096];
    long read_bytes;
    while ((read_bytes = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
      for (long offset = 0; offset < read_bytes;) {
        auto* entry = reinterpret_cast<struct dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        // Skips "." and ".."; thread directories are named by their numeric id.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid == self) continue;
        const int before = threads_dumped.load();
        // A thread that has already exited makes tgkill fail and is skipped without waiting.
        if (::syscall(SYS_tgkill, ::getpid(), tid, DUMP_SIGNAL) != 0) continue;
        // Waits at most 100 × 10 ms = 1 s per thread, stopping early once the counter moves.
        for (int wait = 0; wait < 100 && threads_dumped.load() == before; ++wait) {
          struct timespec pause {0, 10'000'000};
          ::nanosleep(&pause, nullptr);
        }
      }
    }
    ::close(dir);
  }
  ::fsync(crash_fd);
  // Let the default action end the process (and write a core dump where enabled).
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// ---- code tracing --------------------------------------------------------------------------

std::FILE* trace_file = nullptr;

}  // namespace

fs::path get_root_state_directory(const std::string& home_dir_postfix, bool create) {
  fs::path root;
  const char* env = std::getenv("TSTATEDIR");
  if (env && *env) {
    root = fs::path(env);
    // A relative value is anchored at the current working directory, so the returned path is
    // absolute.
    if (root.is_relative()) root = fs::current_path() / root;
  } else {
    const char* home = std::getenv("HOME");
    // Without HOME the directory goes under the working directory: postfix "x" gives "./x".
    root = fs::path(home ? home : ".") / home_dir_postfix;
  }
  std::error_code ec;
  // An error while checking counts as not existing, so the path is then created or rejected as
  // missing.
  if (fs::exists(root, ec)) {
    if (!fs::is_directory(root, ec))
      throw fs::filesystem_error("Root state path is not a directory", root, std::make_error_code(std::errc::not_a_directory));
  } else if (create) {
    fs::create_directories(root);
  } else {
    throw fs::filesystem_error("Root directory does not exist", root,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return root;
}

void check_environment() {
  log()->info("Check environment");
  std::error_code ec;
  const auto temporary = fs::temp_directory_path(ec);
  bool writable = false;
  if (!ec) {
    // The process id in the name keeps concurrent processes from sharing the probe file; failing
    // to remove it afterwards is ignored.
    const auto probe = temporary / ("corvane-check-" + std::to_string(::getpid()));
    {
      std::ofstream out(probe);
      writable = static_cast<bool>(out << "check");
    }
    fs::remove(probe, ec);
  }
  // Also reached when no temporary directory can be found at all.
  if (!writable)
    error_and_exit("No write access!",
                   "Corvane does not seem to be able to have access to your filesystem. Please grant Corvane the "
                   "proper permissions and try again.");
}

// Dividing by 1048576 gives MiB: 104857600 bytes is exactly 100.0 and passes, one byte less does
// not.
bool enough_free_space(unsigned long long free_bytes) { return free_bytes / 1048576.0 >= 100; }

void check_free_space() {
  log()->info("Check free space");
  try {
    if (!enough_free_space(get_disk_usage(fs::current_path()).free))
      error_and_exit("Insufficient disk space",
                     "You have less than 100MB of usable disk space. Please free up some space and run Corvane again.");
  } catch (const std::system_error& e) {
    // A failing usage query only warns, and startup goes on.
    log()->warn("Cannot check free space: {}", e.what());
  }
}

void show_system_popup(const std::string& title, const std::string& text) {
  const std::string separator(80, '*');
  std::cerr << separator << "\n" << title << "\n" << separator << "\n" << text << "\n" << separator << std::endl;
  // Only `text` reaches the message box; the title appears on standard error alone. xmessage
  // output goes to /dev/null, posix_spawnp looks the program up on PATH, and a spawn failure is
  // reported on standard error.
  try {
    // xmessage runs on its own; we do not wait for the user to close it.
    const char* argv[] = {"xmessage", "-center", text.c_str(), nullptr};
    pid_t child = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int result = posix_spawnp(&child, "xmessage", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::system_error(result, std::generic_category(), "xmessage");
  } catch (const std::exception& e) {
    std::cerr << "Error while showing a message box: " << e.what() << std::endl;
  }
}

void error_and_exit(const std::string& title, const std::string& text) {
  show_system_popup(title, text);
  // Flushes buffered log lines before exit, so the reason for ending reaches the log sinks.
  common::flush_logs();
  std::exit(1);
}

void enable_fault_handler(const fs::path& log_dir) {
  log()->info("Enable fault handler: '{}'", log_dir.string());
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  const auto file = log_dir / "crash-report.log";
  // O_TRUNC replaces the previous run's report, and O_CLOEXEC keeps the descriptor out of spawned
  // programs. If opening fails, no handler is installed, so crashes keep the default behaviour.
  crash_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (crash_fd < 0) {
    log()->error("Cannot open {}: {}", file.string(), std::strerror(errno));
    return;
  }
  // Prime backtrace(): its first call may allocate, which a signal handler must not do.
  void* frames[1];
  ::backtrace(frames, 1);

  struct sigaction dump {};
  dump.sa_handler = on_dump_signal;
  // SA_RESTART lets system calls interrupted by a dump resume on the dumped thread.
  dump.sa_flags = SA_RESTART;
  ::sigaction(DUMP_SIGNAL, &dump, nullptr);

  struct sigaction fatal {};
  fatal.sa_handler = on_fatal_signal;
  fatal.sa_flags = SA_RESETHAND;
  for (int signal_number : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::sigaction(signal_number, &fatal, nullptr);
}

std::FILE* check_and_enable_code_tracing(const std::string& process_name, const fs::path& log_dir,
                                         const std::vector<std::string>& arguments) {
  log()->info("Check and enable code tracing. Process name: '{}'. Log dir: '{}'", process_name, log_dir.string());
  const auto has = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
  const bool trace_exceptions = has("--trace-exception");
  // When both flags are given, --trace-exception wins; with it, process "core" writes
  // "core-exceptions.log".
  const bool trace_calls = !trace_exceptions && has("--trace-debug");
  if (!trace_exceptions && !trace_calls) return nullptr;
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  const auto file = log_dir / (process_name + (trace_exceptions ? "-exceptions.log" : "-debug.log"));
  trace_file = std::fopen(file.c_str(), "w");
  if (!trace_file) {
    log()->error("Cannot open the trace file {}: {}", file.string(), std::strerror(errno));
    return nullptr;
  }
  log()->info("Tracing into {}", file.string());
#if !defined(CORVANE_CALL_TRACING)
  if (trace_calls) {
    const char* notice =
        "Call tracing needs a build configured with -DCORVANE_CALL_TRACING=ON; this build records exceptions only.";
    log()->warn("{}", notice);
    std::fprintf(trace_file, "%s\n", notice);
    std::fflush(trace_file);
  }
#endif
  common::set_exception_trace_file(trace_file, CORVANE_SOURCE_DIR);
  return trace_file;
}

void close_code_tracing(std::FILE* file) {
  if (!file) return;
  // The exception tracer is detached before fclose, so it never writes to a closed stream; the
  // call hooks stop once trace_file is cleared.
  common::set_exception_trace_file(nullptr, "");
  if (file == trace_file) trace_file = nullptr;
  std::fclose(file);
}

}  // namespace corvane

#if defined(CORVANE_CALL_TRACING)
// Hooks of -finstrument-functions: record calls in which caller or callee is our own code.
extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* callee, void* caller) {
  // Per-thread guard, so calls made while resolving frames or printing do not re-enter the hook on
  // the same thread.
  static thread_local bool busy = false;
  std::FILE* file = corvane::trace_file;
  if (!file || busy) return;
  busy = true;
  const boost::stacktrace::frame callee_frame(callee);
  const boost::stacktrace::frame caller_frame(caller);
  const auto callee_file = callee_frame.source_file();
  const auto caller_file = caller_frame.source_file();
  const std::string root = corvane::CORVANE_SOURCE_DIR;
  const auto name = callee_frame.name();
  // Callees whose name contains "write" are left out.
  if ((common::is_own_source_file(callee_file, root) || common::is_own_source_file(caller_file, root)) &&
      name.find("write") == std::string::npos) {
    std::fprintf(file, "[%lld] %s:%s, line %zu called from %s, line %zu\n", static_cast<long long>(std::time(nullptr)),
                 callee_file.c_str(), name.c_str(), callee_frame.source_line(), caller_file.c_str(),
                 caller_frame.source_line());
  }
  busy = false;
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
}
#endif
