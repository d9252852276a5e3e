/*
 * Reads a process's state and creation time from Linux /proc, adding its start time in clock ticks
 * to the boot time read from /proc/stat. It also sets nice values and takes non-blocking flock
 * locks whose descriptor FileLock owns and closes. Disk usage comes from statvfs.
 */
#include "core/utilities/osutils.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace corvane {
namespace {

std::int64_t boot_time() {
  // Computed once per process; the static initialization is thread-safe. It yields 0 when no
  // "btime" key is found.
  static const std::int64_t value = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
      if (key == "btime") {
        std::int64_t seconds = 0;
        in >> seconds;
        return seconds;
      }
      // Skips the rest of the line, so only the first token of each line is compared with the key.
      in.ignore(1 << 20, '\n');
    }
    return std::int64_t{0};
  }();
  return value;
}

}  // namespace

std::optional<ProcessStatus> read_process_status(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping ')' and the following space leaves field 3, the state, as the first token.
  std::istringstream fields(line.substr(close + 2));
  ProcessStatus status;
  fields >> status.state;
  std::string skip;
  // After fields 4..21 the next token is field 22, the start time in clock ticks since boot.
  for (int field = 4; field < 22; ++field) fields >> skip;  // fields 4..21
  unsigned long long start_ticks = 0;
  fields >> start_ticks;
  if (!fields) return std::nullopt;
  // Whole seconds: with btime 1000, start_ticks 250 and 100 ticks per second, this gives 1000 + 2
  // = 1002.
  status.created_at = boot_time() + static_cast<std::int64_t>(start_ticks / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
  return status;
}

std::int64_t current_process_created_at() {
  auto status = read_process_status(static_cast<int>(::getpid()));
  return status ? status->created_at : 0;
}

void set_process_priority(int pid, int priority_order) {
  // Order 5 gives nice 0 and order 0 gives nice 5. The result of setpriority is ignored.
  if (priority_order < 0 || priority_order > 5) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 5 - priority_order);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<FileLock> try_acquire_file_lock(const std::filesystem::path& path) {
  // A missing lock file is created with mode 0600. The lock lasts as long as this descriptor stays
  // open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open lock file " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileLock>(fd);
}

DiskUsage get_disk_usage(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read disk usage of " + path.string());
  DiskUsage usage;
  usage.total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
  usage.free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  // `used` excludes every free block, while `free` counts only the blocks available to
  // unprivileged users. The percentage is therefore taken over used + free, which leaves out
  // reserved blocks: total 100, bfree 20 and bavail 15 give used 80, free 15 and 84.2 percent.
  usage.used = usage.total - static_cast<std::uint64_t>(info.f_bfree) * info.f_frsize;
  const auto available_total = usage.used + usage.free;
  usage.percent = available_total ? 100.0 * static_cast<double>(usage.used) / static_cast<double>(available_total) : 0;
  return usage;
}

}  // namespace corvane
