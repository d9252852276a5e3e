/*
 * Reads this process's own state from Linux /proc and getrusage: CPU seconds, memory, open file
 * paths and sockets. Sockets take two passes: socket_inodes maps each socket inode under
 * /proc/self/fd to its descriptor, then the TCP, UDP and Unix tables under /proc/self/net are
 * parsed and only rows whose inode is in that map are kept. ResourceSampler turns successive
 * CPU-second readings into a percentage and keeps CPU and memory series in rings bounded by
 * capacity_, all under one mutex.
 */
#include "core/utilities/process_inspection.hpp"

#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace corvane {
namespace fs = std::filesystem;
namespace {

// Socket inode -> descriptor for every socket this process holds.
std::map<std::uint64_t, int> socket_inodes() {
  std::map<std::uint64_t, int> inodes;
  std::error_code error;
  // The error_code overload keeps an unreadable fd directory from throwing; the loop then has no
  // entries and the map stays empty.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const auto target = fs::read_symlink(entry.path(), link_error).string();
    // Descriptors closed between listing and readlink, and targets that are not sockets, are
    // skipped.
    if (link_error || !target.starts_with("socket:[")) continue;
    try {
      // substr(8) drops the "socket:[" prefix and stoull stops at the closing bracket, so
      // "socket:[12345]" gives inode 12345; a descriptor name that is not a number throws and the
      // entry is ignored.
      inodes[std::stoull(target.substr(8))] = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
    }
  }
  return inodes;
}

const char* tcp_state(int state) {
  static const char* names[] = {"NONE",      "ESTABLISHED", "SYN_SENT", "SYN_RECV",   "FIN_WAIT1", "FIN_WAIT2",
                                "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  // The index is the value of the table's hex state column; anything outside 0..11 falls back to
  // "NONE".
  return state >= 0 && state < 12 ? names[state] : "NONE";
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6), as /proc/net writes them.
std::string proc_address(const std::string& text, int family) {
  // Both address fields hold the address in hex before the colon and the port in hex after it;
  // text without a colon gives "-".
  const auto colon = text.find(':');
  if (colon == std::string::npos) return "-";
  const std::string hex = text.substr(0, colon);
  const int port = std::stoi(text.substr(colon + 1), nullptr, 16);
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    in_addr address{};
    // The hex text is parsed as one number and stored into s_addr with no byte-order conversion.
    address.s_addr = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    ::inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  } else {
    in6_addr address{};
    // The IPv6 address is four 8-digit hex words, each parsed and copied into the next four bytes
    // of s6_addr the same way as the IPv4 word.
    for (int word = 0; word < 4; ++word) {
      const auto value = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
      std::memcpy(address.s6_addr + word * 4, &value, 4);
    }
    ::inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
  }
  const std::string ip = buffer;
  // A wildcard address with port 0, as on the remote side of listening and datagram sockets, is
  // shown as "-".
  if (port == 0 && (ip == "0.0.0.0" || ip == "::")) return "-";
  return fmt::format("{}:{}", ip, port);
}

void read_inet_table(const std::string& file, int family, int type, const std::map<std::uint64_t, int>& inodes,
                     std::vector<OpenSocket>& out) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    // Columns are read by position; only local, remote, state and the tenth column, the inode, are
    // used, and shorter rows are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    // The tables list every socket in the network namespace, so rows not held by this process are
    // dropped by inode.
    if (!inodes.contains(inode)) continue;
    // A malformed address or state makes stoi or stoul throw; only that row is dropped.
    try {
      OpenSocket socket;
      socket.family = family;
      socket.type = type;
      // UDP rows carry a state value too, but are reported as "NONE".
      socket.status = type == SOCK_STREAM ? tcp_state(std::stoi(state, nullptr, 16)) : "NONE";
      socket.laddr = proc_address(local, family);
      socket.raddr = proc_address(remote, family);
      out.push_back(std::move(socket));
    } catch (const std::exception&) {
    }
  }
}

void read_unix_table(const std::map<std::uint64_t, int>& inodes, std::vector<OpenSocket>& out) {
  std::ifstream in("/proc/self/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refcount, protocol, flags, type, state;
    std::uint64_t inode = 0;
    if (!(fields >> num >> refcount >> protocol >> flags >> type >> state >> inode)) continue;
    if (!inodes.contains(inode)) continue;
    std::string path;
    // The path, when present, is the rest of the line after the whitespace; unnamed sockets have
    // none and show "-".
    std::getline(fields >> std::ws, path);
    OpenSocket socket;
    socket.family = AF_UNIX;
    // A type value of 1 maps to SOCK_STREAM and every other value to SOCK_DGRAM.
    socket.type = std::stoi(type, nullptr, 16) == 1 ? SOCK_STREAM : SOCK_DGRAM;
    socket.status = "NONE";
    socket.laddr = path.empty() ? "-" : path;
    socket.raddr = "-";
    out.push_back(std::move(socket));
  }
}

}  // namespace

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are summed separately: 2 s 600000 µs user plus 1 s 500000 µs system
  // gives 3 + 1100000/1e6 = 4.1 seconds.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::uint64_t process_memory_bytes(std::string* error) {
  std::ifstream rollup("/proc/self/smaps_rollup");
  if (rollup) {
    std::uint64_t total_kib = 0;
    bool found = false;
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    std::string line;
    while (std::getline(rollup, line)) {
      std::istringstream fields(line);
      // Lines are "Key: value kB"; lines without a numeric second field are skipped and the unit
      // is not read.
      if (!(fields >> key >> value)) continue;
      if (key == "Private_Clean:" || key == "Private_Dirty:" || key == "Private_Hugetlb:") {
        total_kib += value;
        found = true;
      }
    }
    // Counts are in kibibytes: 1200 clean plus 800 dirty gives 2000 * 1024 = 2048000 bytes.
    if (found) return total_kib * 1024;
    // error is set although a value is still returned, telling the caller the resident-size
    // fallback was used.
    if (error) *error = "no private page counts in /proc/self/smaps_rollup";
  } else if (error) {
    *error = "cannot read /proc/self/smaps_rollup";
  }
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  // statm's second field is resident pages; if statm cannot be read both values stay 0 and the
  // result is 0.
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<OpenFile> process_open_files() {
  std::vector<OpenFile> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    const auto target = fs::read_symlink(entry.path(), link_error);
    if (link_error || !target.is_absolute()) continue;  // sockets, pipes, anonymous inodes
    try {
      files.push_back({target.string(), std::stoi(entry.path().filename().string())});
    } catch (const std::exception&) {
    }
  }
  // Directory order is unspecified, so entries are sorted by descriptor number.
  std::sort(files.begin(), files.end(), [](const OpenFile& a, const OpenFile& b) { return a.fd < b.fd; });
  return files;
}

std::vector<OpenSocket> process_open_sockets() {
  // The inode map is taken once, before the tables are read; a socket opened in between is not
  // listed.
  const auto inodes = socket_inodes();
  std::vector<OpenSocket> sockets;
  read_inet_table("/proc/self/net/tcp", AF_INET, SOCK_STREAM, inodes, sockets);
  read_inet_table("/proc/self/net/tcp6", AF_INET6, SOCK_STREAM, inodes, sockets);
  read_inet_table("/proc/self/net/udp", AF_INET, SOCK_DGRAM, inodes, sockets);
  read_inet_table("/proc/self/net/udp6", AF_INET6, SOCK_DGRAM, inodes, sockets);
  read_unix_table(inodes, sockets);
  return sockets;
}

// capacity_ bounds each ring separately; with 0 every sample is dropped right after being added.
ResourceSampler::ResourceSampler(std::size_t capacity) : capacity_(capacity) {}

void ResourceSampler::sample(double now) {
  // Both /proc reads happen before locking, so readers of the history are not blocked by them.
  const double cpu_seconds = process_cpu_seconds();
  std::string memory_error;
  const auto memory = process_memory_bytes(&memory_error);
  std::lock_guard lock(mutex_);
  double percent = 0;
  // Percent is CPU seconds per wall second since the previous sample: 2.5 s then 3.0 s over 1 s of
  // wall time gives 50%. The first sample, or one not later than the previous, records 0; several
  // busy threads can exceed 100.
  if (last_cpu_ && now > last_cpu_->first) percent = (cpu_seconds - last_cpu_->second) / (now - last_cpu_->first) * 100.0;
  last_cpu_ = {now, cpu_seconds};
  cpu_.push_back({now, std::max(0.0, percent)});
  memory_.push_back({now, memory});
  while (cpu_.size() > capacity_) cpu_.pop_front();
  while (memory_.size() > capacity_) memory_.pop_front();
  // Each distinct text is reported once however many samples hit it; on_memory_error runs with
  // mutex_ held, so an override must not call cpu_history or memory_history.
  if (!memory_error.empty() &&
      std::find(reported_errors_.begin(), reported_errors_.end(), memory_error) == reported_errors_.end()) {
    reported_errors_.push_back(memory_error);
    on_memory_error(memory_error);
  }
}

std::vector<ResourceSampler::CpuSample> ResourceSampler::cpu_history() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, oldest first, that callers can iterate while sampling goes on.
  return {cpu_.begin(), cpu_.end()};
}

std::vector<ResourceSampler::MemorySample> ResourceSampler::memory_history() const {
  std::lock_guard lock(mutex_);
  return {memory_.begin(), memory_.end()};
}

}  // namespace corvane
