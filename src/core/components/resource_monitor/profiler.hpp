// A sampling, function-level profiler of the whole core process: the kernel interrupts the
// process every 10 ms of CPU time and the interrupted thread's stack is kept; stopping
// writes the time spent per function in the callgrind format.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class Profiler {
 public:
  Profiler() = default;
  ~Profiler();
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // Throws std::runtime_error "Profiler is already running" (only one profiler per process
  // can own the CPU-time timer).
  void start();
  // Writes "<directory>/corvane_{start time}.stats", clears the samples and returns the path.
  // Throws "Profiler is not running".
  std::filesystem::path stop(const std::filesystem::path& directory);
  bool is_running() const { return running_; }
  std::int64_t start_time() const { return start_time_; }

 private:
  void drain_loop();
  void drain();

  bool running_ = false;
  std::int64_t start_time_ = 0;
  std::atomic<bool> draining_{false};
  std::thread drain_thread_;
  std::mutex samples_mutex_;
  // Distinct stacks (innermost first) and how often each was sampled; bounded by the code's
  // distinct paths, not by time.
  std::map<std::vector<void*>, std::uint64_t> samples_;
};

// The callgrind text for `samples`: per function its own samples (sorted by them,
// descending) and its calls with the samples spent below them.
std::string callgrind_text(const std::map<std::vector<void*>, std::uint64_t>& samples);

}  // namespace corvane
