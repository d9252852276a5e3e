// What the core's error reports carry: the log records before the error as breadcrumbs (INFO
// and up, a bounded ring) and the stack where the error was thrown as report frames.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log_taps.hpp"
#include "common/logging.hpp"
#include "core/sentry_reporter/sentry_reporter.hpp"

using corvane::SentryReporter;
using nlohmann::json;

namespace {

// The event's breadcrumbs as they would travel.
json breadcrumbs_of(const SentryReporter& reporter) {
  return reporter.event_from_exception(std::make_exception_ptr(std::runtime_error("x")))["breadcrumbs"];
}

// Taps the process's logging for one test.
struct Tap {
  explicit Tap(std::shared_ptr<SentryReporter> reporter) : sink(SentryReporter::make_breadcrumb_sink(std::move(reporter))) {
    common::add_log_tap(sink);
  }
  ~Tap() { common::remove_log_tap(sink); }
  spdlog::sink_ptr sink;
};

int throw_line = 0;

// Not inlined: it has a frame of its own in the reported stack. (A throw on a rarely taken
// branch would be moved to a ".cold" part, which the line tables of an optimised build with
// little debug information leave without lines.)
[[gnu::noinline]] void fail_deep_inside() {
  throw_line = __LINE__ + 1;
  throw std::runtime_error("the disk went away");
}

}  // namespace

TEST(SentryReporter, LogRecordsOfInfoAndUpBecomeBreadcrumbsOfTheirLogger) {
  auto reporter = std::make_shared<SentryReporter>();
  reporter->ignore_logger("CoreExceptionHandler");
  Tap tap(reporter);
  // Configuring logging again replaces the sinks but keeps the tap.
  common::setup_boot_logging();
  common::set_logger_level("DownloadManager", spdlog::level::debug);
  const auto logger = common::get_logger("DownloadManager");
  logger->debug("polling {} downloads", 3);
  logger->info("Starting download {}", "ubuntu.iso");
  logger->warn("Tracker {} did not answer", "udp://127.0.0.1:6969");
  logger->error("Could not write piece {}", 17);
  logger->critical("Disk full");
  common::get_logger("CoreExceptionHandler")->error("Processing unhandled error...");

  const json crumbs = breadcrumbs_of(*reporter);
  ASSERT_EQ(crumbs.size(), 4u) << crumbs.dump(2);
  struct Expected {
    const char* message;
    const char* level;
  };
  const Expected expected[] = {{"Starting download ubuntu.iso", "info"},
                               {"Tracker udp://127.0.0.1:6969 did not answer", "warning"},
                               {"Could not write piece 17", "error"},
                               {"Disk full", "fatal"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(crumbs[i]["message"], expected[i].message);
    EXPECT_EQ(crumbs[i]["level"], expected[i].level);
    EXPECT_EQ(crumbs[i]["category"], "DownloadManager");
    EXPECT_TRUE(crumbs[i]["timestamp"].is_number());
  }
}

TEST(SentryReporter, BreadcrumbsAreABoundedRingOfBoundedMessages) {
  auto reporter = std::make_shared<SentryReporter>();
  Tap tap(reporter);
  const auto logger = common::get_logger("Flood");
  logger->info("{}", std::string(100000, 'a'));
  for (std::size_t i = 0; i < SentryReporter::MAX_BREADCRUMBS + 50; ++i) logger->info("line {}", i);

  const json crumbs = breadcrumbs_of(*reporter);
  ASSERT_EQ(crumbs.size(), SentryReporter::MAX_BREADCRUMBS);
  EXPECT_EQ(crumbs.front()["message"], "line 50");  // the oldest went first
  EXPECT_EQ(crumbs.back()["message"], "line " + std::to_string(SentryReporter::MAX_BREADCRUMBS + 49));

  auto fresh = std::make_shared<SentryReporter>();
  Tap other(fresh);
  logger->info("{}", std::string(100000, 'b'));
  const json long_one = breadcrumbs_of(*fresh);
  ASSERT_EQ(long_one.size(), 1u);
  EXPECT_EQ(long_one[0]["message"].get<std::string>(), std::string(SentryReporter::MAX_BREADCRUMB_MESSAGE, 'b'));
}

TEST(SentryReporter, TheStackOfAnErrorIsSentAsFramesOutermostFirst) {
  std::exception_ptr error;
  try {
    fail_deep_inside();
  } catch (...) {
    error = std::current_exception();
  }
  SentryReporter reporter;
  const json event = reporter.event_from_exception(error);
  const json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "runtime_error");
  EXPECT_EQ(exception["value"], "the disk went away");
  ASSERT_TRUE(exception["stacktrace"].is_object()) << exception.dump(2);
  const json& frames = exception["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 3u) << frames.dump(2);

  // The innermost frame, last, is the thrower with its source position.
  const json& thrower = frames.back();
  EXPECT_NE(thrower["function"].get<std::string>().find("fail_deep_inside"), std::string::npos) << thrower.dump(2);
  EXPECT_TRUE(thrower["filename"].get<std::string>().ends_with("sentry_reporter_test.cpp")) << thrower.dump(2);
  EXPECT_NEAR(thrower["lineno"].get<int>(), throw_line, 2);
  EXPECT_TRUE(thrower["in_app"].get<bool>());
  // Its caller, this test, comes just before it.
  EXPECT_NE(frames[frames.size() - 2]["function"].get<std::string>().find("TheStackOfAnErrorIsSentAsFramesOutermostFirst"),
            std::string::npos)
      << frames.dump(2);

  const std::regex address("0x[0-9a-f]+");
  bool system_frame = false;
  for (const json& frame : frames) {
    EXPECT_TRUE(std::regex_match(frame["instruction_addr"].get<std::string>(), address)) << frame.dump();
    EXPECT_TRUE(frame["function"].is_string()) << frame.dump();
    // The C library that started the program is not the program's own code.
    if (frame.value("package", "").find("libc.so") != std::string::npos) {
      system_frame = true;
      EXPECT_FALSE(frame["in_app"].get<bool>()) << frame.dump();
    }
  }
  EXPECT_TRUE(system_frame) << frames.dump(2);
}

TEST(SentryReporter, AnErrorWithoutARecordedStackHasNoFrames) {
  // An error of the same kind thrown and gone before: the next one may take its memory.
  try {
    throw std::logic_error("thrown and forgotten");
  } catch (const std::logic_error&) {
  }
  // Made without being thrown: no stack was ever recorded for it, nor may the old one's show.
  const json event = SentryReporter().event_from_exception(std::make_exception_ptr(std::logic_error("never thrown")));
  EXPECT_EQ(event["exception"]["values"][0]["value"], "never thrown");
  EXPECT_FALSE(event["exception"]["values"][0].contains("stacktrace")) << event.dump(2);
}
