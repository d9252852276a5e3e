/*
 * Starts test children with posix_spawnp and tracks them until they end, beside the helpers tests
 * use around them: paths from the environment, a free loopback port and a polling wait. A
 * ChildProcess builds its environment and argv as owned strings, reads stdin from /dev/null and
 * writes stdout and stderr to one appended log. wait caches the exit code the first time waitpid
 * reaps the child; running and stop go through wait, and the destructor kills and reaps only while
 * nothing is cached, so a pid is reaped once.
 */
#include "harness/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace e2e {

ChildProcess::ChildProcess(std::string program, std::vector<std::string> arguments,
                           std::map<std::string, std::string> environment, std::filesystem::path output_file)
    : output_(std::move(output_file)) {
  // A sorted map keeps one entry per name, so an entry of `environment` replaces the inherited
  // one; inherited entries with no '=' are dropped.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value.empty()) merged.erase(name);
    else merged[name] = value;
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
  std::vector<char*> env_pointers;
  // These pointers point into env_texts' buffers, so env_texts must stay unchanged until
  // posix_spawnp returns.
  for (auto& text : env_texts) env_pointers.push_back(text.data());
  env_pointers.push_back(nullptr);

  std::vector<std::string> argv_texts = {program};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Runs after fd 1 is opened, so stderr shares the same appended log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp looks the program up in PATH, as for "aria2c" and "opentracker", and returns an
  // error number instead of setting errno.
  const int result = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) throw std::runtime_error("Cannot start " + program + ": " + std::strerror(result));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(other.exit_code_), output_(std::move(other.output_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A do-while, so a zero timeout still polls once, which running relies on. A death by signal
  // maps to 128 + its number: SIGKILL (9) gives 137.
  do {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)); }

std::optional<int> ChildProcess::stop(int signal_number, std::chrono::milliseconds timeout) {
  // Once the child is reaped its pid is not signalled again.
  if (exit_code_) return exit_code_;
  ::kill(pid_, signal_number);
  return wait(timeout);
}

// Reads the whole log on each call; a missing file gives an empty string.
std::string ChildProcess::output() const {
  std::ifstream in(output_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string corvane_binary() {
  const char* path = std::getenv("CORVANE_BINARY");
  if (!path) throw std::runtime_error("CORVANE_BINARY is not set (run the test through ctest)");
  return path;
}

std::filesystem::path source_dir() {
  const char* path = std::getenv("CORVANE_SOURCE_DIR");
  if (!path) throw std::runtime_error("CORVANE_SOURCE_DIR is not set (run the test through ctest)");
  return path;
}

// The kernel picks a TCP port for port 0; the same number is then tried for UDP, and a new TCP
// pick is made when UDP is taken, up to 50 times. Both sockets are closed before returning, so the
// caller binds the port itself.
int free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool udp_free = ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(udp);
    ::close(tcp);
    if (udp_free) return port;
  }
  throw std::runtime_error("No free port");
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts.
  return condition();
}

}  // namespace e2e
