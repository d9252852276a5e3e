// The release check against small HTTP servers on 127.0.0.1: which answers announce a newer
// release, that the second endpoint is asked only when the first has nothing newer, and that
// development builds never ask.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/components/version_check/version_check.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "unit/socks_servers/test_http_server.hpp"
#include "support/test_support.hpp"

using corvane::VersionCheckManager;
using socks_test::http_answer;
using socks_test::TestHttpServer;

namespace {

// Holds what one check produced: the version it returned, the versions published to observers, how
// many requests each server got, and the user agent and target of the first request to the release
// service.
struct Checked {
  std::optional<std::string> found;
  std::vector<std::string> published;
  std::size_t first_asked = 0;
  std::size_t second_asked = 0;
  std::string user_agent;
  std::string first_target;
};

// Runs one check of `current` with the two endpoints answering `first` and `second`.
Checked check(const std::string& current, const std::string& first, const std::string& second) {
  boost::asio::io_context loop;
  // Every request gets the same raw HTTP text. The lambdas capture the strings by reference, so
  // the strings must outlive the loop.
  TestHttpServer release_service(loop, [&](const TestHttpServer::Request&) { return first; });
  TestHttpServer repository(loop, [&](const TestHttpServer::Request&) { return second; });
  corvane::Notifier notifier(loop);
  Checked result;
  // The observer is synchronous, so published holds every announcement by the time
  // check_new_version returns.
  notifier.add_observer<corvane::topics::CorvaneNewVersion>(
      &result, [&](const corvane::topics::CorvaneNewVersion& n) { result.published.push_back(n.version); },
      /*synchronous=*/true);
  VersionCheckManager::Options options;
  options.current_version = current;
  options.release_service_url = "http://127.0.0.1:" + std::to_string(release_service.port()) + "/";
  // The release service URL ends in a slash and this one does not. The first request's target is
  // still expected to be exactly "/releases/latest?current=...".
  options.repository_url = "http://127.0.0.1:" + std::to_string(repository.port());
  VersionCheckManager manager(loop.get_executor(), &notifier, options);
  // stop runs in the same coroutine after the check, so the loop runs out of work and
  // run_to_completion returns.
  testing_support::run_to_completion(loop, [&]() -> common::awaitable<void> {
    result.found = co_await manager.check_new_version();
    co_await manager.stop();
  }());
  result.first_asked = release_service.requests().size();
  result.second_asked = repository.requests().size();
  // Headers and target exist only if a request arrived.
  if (!release_service.requests().empty()) {
    result.user_agent = release_service.requests().front().headers.at("user-agent");
    result.first_target = release_service.requests().front().target;
  }
  return result;
}

std::string ok(const std::string& body) { return http_answer(200, "OK", body); }

}  // namespace

TEST(VersionCheck, AnswersThatAnnounceANewerRelease) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    std::optional<std::string> expected;
    std::size_t second_asked;
  };
  // The padding makes the first answer 10 bytes too large, so it is rejected and the repository's
  // 8.0.1 is taken instead.
  const std::string big(VersionCheckManager::MAX_ANSWER_SIZE + 10, ' ');
  // The repository is asked only when the service has nothing newer: in the first case its v9.0 is
  // never seen. A 500 answer is ignored even though its body names v9.0. The leading "v" is
  // stripped from the reported version.
  const std::vector<Case> cases = {
      {"newer at the service", ok(R"({"name": "v8.1.0"})"), ok(R"({"name": "v9.0"})"), "8.1.0", 0},
      {"same version, then newer at the repository", ok(R"({"name": "v8.0.0"})"), ok(R"({"name": "v8.0.10"})"),
       "8.0.10", 1},
      {"older everywhere", ok(R"({"name": "v7.14.2"})"), ok(R"({"name": "v8.0.0"})"), std::nullopt, 1},
      {"error status", http_answer(500, "Internal Server Error", R"({"name": "v9.0"})"), ok(R"({"name": "v8.2"})"),
       "8.2", 1},
      {"not a version", ok(R"({"name": "v9.0; rm -rf /"})"), ok(R"({"name": "vnext"})"), std::nullopt, 1},
      {"not JSON", ok("<html>"), ok(R"({"tag": "v9"})"), std::nullopt, 1},
      {"answer too large", ok(R"({"name": "v9.0", "pad": ")" + big + R"("})"), ok(R"({"name": "v8.0.1"})"), "8.0.1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check("8.0.0", c.first, c.second);
    EXPECT_EQ(result.found, c.expected);
    EXPECT_EQ(result.published, c.expected ? std::vector<std::string>{*c.expected} : std::vector<std::string>{});
    EXPECT_EQ(result.first_asked, 1u);
    EXPECT_EQ(result.second_asked, c.second_asked);
    // The current version travels as a query parameter on the first request.
    EXPECT_EQ(result.first_target, "/releases/latest?current=8.0.0");
    EXPECT_TRUE(result.user_agent.starts_with("Corvane/8.0.0 (machine=")) << result.user_agent;
  }
}

TEST(VersionCheck, VersionNumbersCompareAsNumbers) {
  // As text "8.0.10" sorts before "8.0.9".
  EXPECT_EQ(check("8.0.9", ok(R"({"name": "v8.0.10"})"), ok(R"({"name": "v8.0.0"})")).found, "8.0.10");
  const auto older = check("8.0.10", ok(R"({"name": "v8.0.9"})"), ok(R"({"name": "v8.0.9"})"));
  EXPECT_EQ(older.found, std::nullopt);
  EXPECT_TRUE(older.published.empty());
}

TEST(VersionCheck, ReleaseVersionsAreDigitsAndDots) {
  for (const char* good : {"8", "8.1", "10.20.30"}) EXPECT_TRUE(corvane::is_valid_release_version(good)) << good;
  // Empty parts, signs, suffixes, spaces and path characters are all rejected, and so is a first
  // component of 32 digits.
  for (const char* bad : {"", ".8", "8.", "8..1", "8.1-rc1", "8 1", "../8", "99999999999999999999999999999999.1"})
    EXPECT_FALSE(corvane::is_valid_release_version(bad)) << bad;
}

TEST(VersionCheck, DevelopmentBuildsNeverAsk) {
  boost::asio::io_context loop;
  TestHttpServer release_service(loop, [](const TestHttpServer::Request&) { return ok(R"({"name": "v99.0"})"); });
  VersionCheckManager::Options options;
  // The "-GIT" suffix marks a development build. The 1 ms first delay means a check would come
  // almost at once, so 300 ms without a request shows none is ever made.
  options.current_version = "8.0-GIT";
  options.release_service_url = "http://127.0.0.1:" + std::to_string(release_service.port());
  options.first_check_delay = std::chrono::milliseconds(1);
  VersionCheckManager manager(loop.get_executor(), nullptr, options);
  manager.start();
  testing_support::run_until(loop, [] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(release_service.requests().empty());
  testing_support::run_to_completion(loop, manager.stop());
}
