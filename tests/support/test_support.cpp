/*
 * Test scaffolding: a uniquely named scratch directory that is deleted with its contents, an
 * override of one environment variable that is undone on destruction, and two ways to drive an
 * io_context. run_to_completion spawns a coroutine and leaves the waiting to run_until, which
 * pumps the loop in short slices until a predicate holds or a deadline passes. Both restart the
 * loop first, so one io_context can serve many calls in a test.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace testing_support {

TemporaryDirectory::TemporaryDirectory() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name already exists, so a collision with an existing
  // directory just tries another random suffix, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("corvane-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("Cannot create a temporary directory");
}

TemporaryDirectory::~TemporaryDirectory() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The old value is saved so the destructor puts it back; a variable that was unset before is
  // unset again.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void run_to_completion(boost::asio::io_context& loop, common::awaitable<void> task,
                       std::chrono::steady_clock::duration limit) {
  bool finished = false;
  std::exception_ptr error;
  // The completion handler flags completion and keeps any exception, which is rethrown only after
  // the loop has been pumped.
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  if (!run_until(loop, [&] { return finished; }, limit)) throw std::runtime_error("task did not finish in time");
  if (error) std::rethrow_exception(error);
}

bool run_until(boost::asio::io_context& loop, const std::function<bool()>& done,
               std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Clears the stopped state left by an earlier run that ran out of work; without it run_one_for
  // would return at once.
  loop.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Each slice waits at most 20 ms, so `done` and the deadline are rechecked even when no
    // handler is ready. With the 10 s default that is at least about 500 checks.
    loop.run_one_for(std::chrono::milliseconds(20));
    // The loop stops when it runs out of work; restarting it lets work posted later still run.
    if (loop.stopped()) loop.restart();
  }
  // Checked once more, so a condition that became true in the last slice still counts as success.
  return done();
}

}  // namespace testing_support
