// Process and system inspection on Linux: process status and creation time, priority,
// single-instance file locks, disk usage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace corvane {

struct ProcessStatus {
  char state = '?';             // as in /proc/<pid>/stat: R, S, D, Z, T, ...
  std::int64_t created_at = 0;  // Unix time, whole seconds
  bool is_zombie() const { return state == 'Z' || state == 'X'; }
};

// The status of a process, or nothing when it does not exist or cannot be read.
std::optional<ProcessStatus> read_process_status(int pid);

// Unix time (whole seconds) at which this process was created.
std::int64_t current_process_created_at();

// Maps `priority_order` 0..5 to nice 5..0; other values change nothing.
void set_process_priority(int pid, int priority_order);

// A held exclusive lock on a file; released when destroyed or when the process ends.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Takes the lock without waiting; nullptr when another process holds it.
std::unique_ptr<FileLock> try_acquire_file_lock(const std::filesystem::path& path);

struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  double percent = 0;
};

DiskUsage get_disk_usage(const std::filesystem::path& path);

}  // namespace corvane
