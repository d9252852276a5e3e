// The slow-callback detector on a real loop: a callback that blocks is reported while it
// blocks, with the loop thread's stack, and once more with its duration when it ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>
#include <thread>

#include "common/logging.hpp"
#include "core/utilities/slow_coro_detection.hpp"

using namespace std::chrono_literals;
namespace slow_coro = corvane::slow_coro;

namespace {

// Not inlined, so that it has a frame of its own in the reported stack.
[[gnu::noinline]] void block_the_loop_for_a_while() {
  // To a deadline: taking the stack interrupts a sleep, which then ends early.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) ::usleep(10000);
  asm volatile("");
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

TEST(SlowCoroDetection, BlockingCallbackIsReportedWithItsStackWhileItBlocks) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = common::get_logger("SlowCoroDetection");
  logger->sinks().push_back(sink);

  boost::asio::io_context loop;
  slow_coro::install(loop);
  const auto watching_since = std::chrono::steady_clock::now();
  slow_coro::start_watching_thread();
  const auto executor = slow_coro::executor(loop);

  bool posted_ran_inline = true;
  bool quick_done = false;
  boost::asio::post(executor, [&] {
    // Posting from inside a timed callback still queues the work: it must not run inline.
    bool ran = false;
    boost::asio::post(executor, [&] { ran = true; quick_done = true; });
    posted_ran_inline = ran;
  });
  boost::asio::post(executor, [] { block_the_loop_for_a_while(); });
  // The watcher looks once a second; starting 0.7 s into its period, the 2.5 s callback is
  // seen at 0.3 s (too early), 1.3 s (first report) and 2.3 s (still executing).
  std::this_thread::sleep_until(watching_since + 700ms);
  loop.run();
  logger->flush();
  logger->sinks().pop_back();

  EXPECT_FALSE(posted_ran_inline);
  EXPECT_TRUE(quick_done);
  const std::string log = captured.str();
  ASSERT_EQ(occurrences(log, "Slow coroutine is occupying the loop for "), 1u) << log;
  EXPECT_GE(occurrences(log, "Still executing "), 1u) << log;
  EXPECT_LE(occurrences(log, "Still executing "), 2u) << log;

  // The first report carries the stack down to the blocking function (its source text shows
  // only where the debug information's relative file names resolve).
  const auto first = log.substr(log.find("Slow coroutine is occupying the loop for "));
  EXPECT_NE(first.find("Traceback (most recent call last):"), std::string::npos) << first;
  EXPECT_NE(first.find("block_the_loop_for_a_while"), std::string::npos) << first;
  EXPECT_NE(first.find("slow_coro_detection_test.cpp"), std::string::npos) << first;

  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, std::regex(R"(Slow coroutine step execution \(duration=(\d+\.\d{3}) seconds\))")))
      << log;
  const double duration = std::stod(match[1]);
  EXPECT_GE(duration, 2.5);
  EXPECT_LT(duration, 3.5);
  // The quick callbacks before it were not reported.
  EXPECT_EQ(occurrences(log, "Slow coroutine step execution"), 1u);
}
