// What the diagnostics show about this process: CPU time, memory, open files and sockets,
// and rings of CPU and memory samples that both processes keep for their plots.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// User plus system CPU seconds this process has used.
double process_cpu_seconds();

// Memory in bytes: the unique set size (private pages) when the system reports it, else the
// resident set size. `error` receives why the unique set size could not be read.
std::uint64_t process_memory_bytes(std::string* error = nullptr);

struct OpenFile {
  std::string path;
  int fd = 0;
};
// Regular files (and directories) open in this process.
std::vector<OpenFile> process_open_files();

struct OpenSocket {
  int family = 0;      // AF_INET, AF_INET6, AF_UNIX
  int type = 0;        // SOCK_STREAM, SOCK_DGRAM
  std::string status;  // "ESTABLISHED", "LISTEN", ... ; "NONE" for datagram sockets
  std::string laddr;   // "ip:port" or "-"
  std::string raddr;
};
// Internet and local sockets open in this process.
std::vector<OpenSocket> process_open_sockets();

// CPU percent and memory of this process sampled over time; the oldest samples go once
// `capacity` is reached. Thread-safe.
class ResourceSampler {
 public:
  static constexpr std::size_t HISTORY_SIZE = 1000;

  struct CpuSample {
    double time;
    double cpu;
  };
  struct MemorySample {
    double time;
    std::uint64_t mem;
  };

  explicit ResourceSampler(std::size_t capacity = HISTORY_SIZE);
  virtual ~ResourceSampler() = default;

  // Appends one CPU and one memory sample taken at `now` (Unix time).
  void sample(double now);
  std::vector<CpuSample> cpu_history() const;
  std::vector<MemorySample> memory_history() const;

 protected:
  // Called once per distinct reason the unique set size was unavailable.
  virtual void on_memory_error(const std::string& error) { (void)error; }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<CpuSample> cpu_;
  std::deque<MemorySample> memory_;
  std::optional<std::pair<double, double>> last_cpu_;  // (wall time, CPU seconds)
  std::vector<std::string> reported_errors_;
};

}  // namespace corvane
