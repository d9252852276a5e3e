/*
 * Samples the process on SIGPROF. start() installs the handler, launches a drain thread and arms a
 * 10 ms CPU-time timer. The handler, running on whichever thread was interrupted, reserves a ring
 * slot by compare-and-swap on the write counter and stores a backtrace there. Every 50 ms the
 * drain thread moves ready slots, in order and under samples_mutex_, into a map from stack to
 * count. stop() disarms the timer, joins the drainer after its final drain and writes
 * callgrind_text of that map. A process-wide flag keeps a second Profiler from starting while one
 * runs.
 */
#include "core/components/resource_monitor/profiler.hpp"

#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <stdexcept>

#include <boost/stacktrace/frame.hpp>
#include <fmt/format.h>

namespace corvane {
namespace {

// Frames kept per sample, handler frames included; backtrace fills innermost first, so deeper
// stacks lose their outermost frames.
constexpr int SAMPLE_FRAMES = 48;
// Samples that may wait between drains. write and read count up without wrapping and pick a slot
// modulo this size.
constexpr std::size_t RING_SIZE = 4096;
// The handler's own frame and the signal trampoline.
constexpr int HANDLER_FRAMES = 2;

// Filled by the signal handler on whichever thread the kernel interrupts; emptied by the
// drain thread. A full ring drops samples rather than block a handler.
struct Slot {
  std::atomic<bool> ready{false};
  int count = 0;
  void* frames[SAMPLE_FRAMES];
};

struct Ring {
  Slot slots[RING_SIZE];
  std::atomic<std::uint64_t> write{0};
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> dropped{0};
};

Ring& ring() {
  static Ring* instance = new Ring();  // a late signal may still arrive during exit
  return *instance;
}

std::atomic<bool> profiler_active{false};

// Concurrent handlers on several threads get distinct indices from the compare-and-swap. When
// write is RING_SIZE or more ahead of read, the sample is only counted as dropped. errno is
// restored because backtrace may change it under the interrupted code.
void on_profiling_signal(int) {
  const int saved_errno = errno;
  auto& r = ring();
  std::uint64_t index = r.write.load();
  do {
    if (index - r.read.load() >= RING_SIZE) {
      r.dropped.fetch_add(1);
      errno = saved_errno;
      return;
    }
  } while (!r.write.compare_exchange_weak(index, index + 1));
  // ready is stored with release after count and frames, so drain, loading it with acquire, sees
  // the whole backtrace.
  Slot& slot = r.slots[index % RING_SIZE];
  slot.count = ::backtrace(slot.frames, SAMPLE_FRAMES);
  slot.ready.store(true, std::memory_order_release);
  errno = saved_errno;
}

// The first expiry and the period are both 10000 µs of process CPU time; a zeroed itimerval
// disarms the timer.
void set_timer(bool on) {
  itimerval timer{};
  if (on) timer.it_interval.tv_usec = timer.it_value.tv_usec = 10000;
  ::setitimer(ITIMER_PROF, &timer, nullptr);
}

struct Function {
  std::string name;
  std::string file;
};

// An address without a symbol name is written as hex text, so unresolved frames stay distinct.
Function describe(void* address) {
  const boost::stacktrace::frame frame(address);
  std::string name = frame.name();
  if (name.empty()) name = fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(address));
  return {std::move(name), frame.source_file()};
}

}  // namespace

// Shuts the sampling down without writing any statistics; only stop() produces a file.
Profiler::~Profiler() {
  if (!running_) return;
  set_timer(false);
  profiler_active = false;
  draining_ = false;
  if (drain_thread_.joinable()) drain_thread_.join();
}

// The compare-and-swap on profiler_active refuses a start while any Profiler in the process is
// running.
void Profiler::start() {
  bool expected = false;
  if (running_ || !profiler_active.compare_exchange_strong(expected, true))
    throw std::runtime_error("Profiler is already running");
  void* warm[4];
  ::backtrace(warm, 4);  // loads the unwinder outside the handler
  auto& r = ring();
  // Moving read up to write discards whatever an earlier run left in the ring.
  r.read.store(r.write.load());
  r.dropped.store(0);
  {
    std::lock_guard lock(samples_mutex_);
    samples_.clear();
  }
  struct sigaction action {};
  action.sa_handler = on_profiling_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPROF, &action, nullptr);
  start_time_ = static_cast<std::int64_t>(std::time(nullptr));
  running_ = true;
  draining_ = true;
  drain_thread_ = std::thread([this] { drain_loop(); });
  set_timer(true);
}

void Profiler::drain_loop() {
  while (draining_) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  drain();
}

// Stops at the first slot that a handler has reserved but not finished, so order is kept and later
// slots wait for the next pass. The handler's own frames are cut off, and a sample with nothing
// beyond them is discarded.
void Profiler::drain() {
  auto& r = ring();
  std::lock_guard lock(samples_mutex_);
  while (true) {
    const auto index = r.read.load();
    if (index == r.write.load()) return;
    Slot& slot = r.slots[index % RING_SIZE];
    if (!slot.ready.load(std::memory_order_acquire)) return;  // a handler is still writing it
    if (slot.count > HANDLER_FRAMES)
      ++samples_[std::vector<void*>(slot.frames + HANDLER_FRAMES, slot.frames + slot.count)];
    // ready is cleared before read advances, so a handler reusing this slot after wrap-around
    // starts from not-ready.
    slot.ready.store(false);
    r.read.store(index + 1);
  }
}

std::filesystem::path Profiler::stop(const std::filesystem::path& directory) {
  if (!running_) throw std::runtime_error("Profiler is not running");
  // The timer is disarmed and the drainer joined before the map is taken, so every sample that
  // completed reaches the file.
  set_timer(false);
  draining_ = false;
  if (drain_thread_.joinable()) drain_thread_.join();
  running_ = false;
  profiler_active = false;
  std::map<std::vector<void*>, std::uint64_t> samples;
  {
    std::lock_guard lock(samples_mutex_);
    samples.swap(samples_);
  }
  // A failure to create the directory throws std::filesystem::filesystem_error; profiler_active is
  // already released by then.
  std::filesystem::create_directories(directory);
  const auto path = directory / fmt::format("corvane_{}.stats", start_time_);
  std::ofstream out(path, std::ios::trunc);
  out << callgrind_text(samples);
  if (!out) throw std::runtime_error("Cannot write the profiler statistics to " + path.string());
  return path;
}

// For example, stack {f, g, main} sampled 3 times gives f a self count of 3, g a call to f with 3
// calls and 3 inclusive, and main a call to g with 3 and 3.
std::string callgrind_text(const std::map<std::vector<void*>, std::uint64_t>& samples) {
  // Per function: samples in the function itself, and per callee the samples spent below it.
  std::map<void*, Function> names;
  const auto name_of = [&names](void* address) -> const Function& {
    auto found = names.find(address);
    if (found == names.end()) found = names.emplace(address, describe(address)).first;
    return found->second;
  };
  struct Totals {
    std::uint64_t self = 0;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> calls;  // callee -> (calls, inclusive)
    std::string file;
  };
  std::map<std::string, Totals> functions;
  for (const auto& [stack, count] : samples) {
    const Function& innermost = name_of(stack.front());
    auto& leaf = functions[innermost.name];
    leaf.self += count;
    leaf.file = innermost.file;
    // Recursion counts a caller-callee pair once per sample.
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 1; i < stack.size(); ++i) {
      const Function& caller = name_of(stack[i]);
      const Function& callee = name_of(stack[i - 1]);
      auto& totals = functions[caller.name];
      if (totals.file.empty()) totals.file = caller.file;
      // For stack {f, g, f, g} the pair (g, f) is counted once, so inclusive samples never exceed
      // the samples that passed through. The caller's file is still recorded first.
      if (!seen.insert({caller.name, callee.name}).second) continue;
      auto& call = totals.calls[callee.name];
      call.first += count;
      call.second += count;
    }
  }
  std::vector<std::pair<std::string, const Totals*>> order;
  for (const auto& [name, totals] : functions) order.emplace_back(name, &totals);
  // stable_sort keeps the map's name order among functions with equal self counts.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second->self > b.second->self; });
  std::string text = "# callgrind format\nversion: 1\ncreator: corvane-profiler\npositions: line\nevents: Samples\n\n";
  for (const auto& [name, totals] : order) {
    if (!totals->file.empty()) text += fmt::format("fl={}\n", totals->file);
    else text += "fl=???\n";
    text += fmt::format("fn={}\n0 {}\n", name, totals->self);
    for (const auto& [callee, call] : totals->calls) {
      // Each callee was entered into functions either as a leaf or as an earlier caller, so at()
      // finds it; the sample count also serves as the call count.
      const auto& callee_totals = functions.at(callee);
      text += fmt::format("cfl={}\ncfn={}\ncalls={} 0\n0 {}\n", callee_totals.file.empty() ? "???" : callee_totals.file,
                          callee, call.first, call.second);
    }
    text += "\n";
  }
  return text;
}

}  // namespace corvane
