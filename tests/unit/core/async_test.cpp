// Coroutine primitives and AsyncGroup on a real io_context.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>

#include "common/async.hpp"
#include "core/utilities/async_group.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using testing_support::run_to_completion;
using testing_support::run_until;

TEST(AsyncEvent, WakesEveryWaiterAndStaysSet) {
  boost::asio::io_context loop;
  common::AsyncEvent event;
  int woken = 0;
  for (int i = 0; i < 3; ++i)
    common::spawn_detached(loop.get_executor(), [&]() -> common::awaitable<void> {
      co_await event.wait();
      ++woken;
    }(), "waiter");
  // Running the loop for 50 ms lets all three waiters suspend on the event. The count of 0 then
  // shows that wait blocks until set.
  run_until(loop, [] { return false; }, 50ms);
  EXPECT_EQ(woken, 0);
  event.set();
  ASSERT_TRUE(run_until(loop, [&] { return woken == 3; }));
  // Already set: a new wait returns at once.
  run_to_completion(loop, [&]() -> common::awaitable<void> { co_await event.wait(); }());
}

// The wake-up belongs to the set call itself. A clear that comes before the waiter resumes does
// not take it back.
TEST(AsyncEvent, SetThenClearStillWakesWaitersOfThatSet) {
  boost::asio::io_context loop;
  common::AsyncEvent event;
  bool woken = false;
  common::spawn_detached(loop.get_executor(), [&]() -> common::awaitable<void> {
    co_await event.wait();
    woken = true;
  }(), "waiter");
  // 20 ms lets the waiter suspend before set is called.
  run_until(loop, [] { return false; }, 20ms);
  event.set();
  event.clear();  // before the waiter had a chance to run
  EXPECT_TRUE(run_until(loop, [&] { return woken; }));
}

TEST(CancelToken, CancelsSleepAndEventWaits) {
  boost::asio::io_context loop;
  common::CancelToken token;
  common::AsyncEvent never;
  int cancelled = 0;
  auto sleeper = [&]() -> common::awaitable<void> {
    try {
      co_await common::sleep_for(1h, token);
    } catch (const common::Cancelled&) {
      ++cancelled;
    }
  };
  auto waiter = [&]() -> common::awaitable<void> {
    try {
      co_await never.wait(token);
    } catch (const common::Cancelled&) {
      ++cancelled;
    }
  };
  common::spawn_detached(loop.get_executor(), sleeper(), "sleeper");
  common::spawn_detached(loop.get_executor(), waiter(), "waiter");
  // Both coroutines are suspended before the token is cancelled. Each then sees Cancelled thrown
  // inside its own await.
  run_until(loop, [] { return false; }, 20ms);
  token.cancel();
  // The 2 s limit is far below the one-hour sleep, so only cancellation can reach a count of 2.
  EXPECT_TRUE(run_until(loop, [&] { return cancelled == 2; }, 2s));
  // A closer registered after cancellation runs at once.
  bool ran = false;
  // No loop runs between this call and the check, so the closer must run inside on_cancel itself.
  // The registration is kept in a variable for the rest of the test.
  auto registration = token.on_cancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(RunBlocking, ReturnsValuesAndErrorsOnTheCallersThread) {
  boost::asio::io_context loop;
  boost::asio::thread_pool pool(2);
  run_to_completion(loop, [&]() -> common::awaitable<void> {
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id worker;
    // The function runs on a pool thread, and the coroutine resumes on the loop thread. The checks
    // below compare thread IDs to prove both.
    int value = co_await common::run_blocking(pool.get_executor(), [&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    bool caught = false;
    try {
      // An exception thrown on the pool thread is rethrown at the co_await, on the loop thread.
      co_await common::run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "disk full";
    }
    EXPECT_TRUE(caught);
  }());
  // join waits for the pool's threads before the pool is destroyed at scope end.
  pool.join();
}

TEST(AsyncGroup, CancelStopsEveryTaskAndRefusesNewOnes) {
  boost::asio::io_context loop;
  corvane::AsyncGroup group(loop.get_executor());
  int ended = 0;
  for (int i = 0; i < 3; ++i)
    group.add_task([&](common::CancelToken token) -> common::awaitable<void> {
      // The destructor runs when the coroutine frame is destroyed. `ended` therefore counts tasks
      // that really finished, whatever way they left.
      struct Count {
        int& n;
        ~Count() { ++n; }
      } count{ended};
      co_await common::sleep_for(1h, token);
    });
  // 20 ms lets all three tasks start their sleep before active is read.
  run_until(loop, [] { return false; }, 20ms);
  EXPECT_EQ(group.active(), 3u);
  std::size_t cancelled = 0;
  run_to_completion(loop, [&]() -> common::awaitable<void> { cancelled = co_await group.cancel(); }());
  EXPECT_EQ(cancelled, 3u);
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(group.done());
  EXPECT_THROW(group.add_task([](common::CancelToken) -> common::awaitable<void> { co_return; }), corvane::DoneException);
}

TEST(AsyncGroup, WaitCoversTasksAddedMeanwhile) {
  boost::asio::io_context loop;
  corvane::AsyncGroup group(loop.get_executor());
  std::vector<int> order;
  group.add_task([&](common::CancelToken token) -> common::awaitable<void> {
    co_await common::sleep_for(10ms, token);
    order.push_back(1);
    // This task is added while group.wait() is already pending. The recorded order shows wait
    // still covers it.
    group.add_task([&](common::CancelToken token2) -> common::awaitable<void> {
      co_await common::sleep_for(10ms, token2);
      order.push_back(2);
    });
  });
  run_to_completion(loop, group.wait());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(group.done());
}

TEST(SpawnDetached, EscapingErrorsReachTheUnhandledErrorHandler) {
  boost::asio::io_context loop;
  std::string seen;
  common::set_unhandled_error_handler([&](std::exception_ptr error, const std::string& where) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      seen = where + ": " + e.what();
    }
  });
  common::spawn_detached(loop.get_executor(), []() -> common::awaitable<void> {
    throw std::runtime_error("boom");
    // Unreachable, but a lambda without co_return or co_await would not be a coroutine.
    co_return;
  }(), "task");
  EXPECT_TRUE(run_until(loop, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen, "task: boom");
  // The handler captures the local `seen` by reference. It is reset so that later code never calls
  // into a destroyed string.
  common::set_unhandled_error_handler(nullptr);
}
