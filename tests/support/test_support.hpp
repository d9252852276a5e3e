// Helpers for unit tests: scratch directories and running coroutines to completion.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironment();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Runs `task` on `loop` until it finishes; rethrows its error. Fails the test (throws) when
// it takes longer than `limit`.
void run_to_completion(boost::asio::io_context& loop, common::awaitable<void> task,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

// Runs the loop until `done` returns true or `limit` passes; returns `done()`.
bool run_until(boost::asio::io_context& loop, const std::function<bool()>& done,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

}  // namespace testing_support
