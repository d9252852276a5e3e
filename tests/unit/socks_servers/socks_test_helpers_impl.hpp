// Template part of the test helpers.
#pragma once

#include <optional>

#include "support/test_support.hpp"

namespace socks_test {

// The wrapper coroutine stores the value in an optional, so T needs no default constructor; the
// value is moved out after run_to_completion returns.
template <typename T>
T await(boost::asio::io_context& loop, common::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  std::optional<T> result;
  auto keep = [](common::awaitable<T> task, std::optional<T>& out) -> common::awaitable<void> {
    auto value = co_await std::move(task);
    out.emplace(std::move(value));
  };
  testing_support::run_to_completion(loop, keep(std::move(task), result), limit);
  return std::move(*result);
}

}  // namespace socks_test
