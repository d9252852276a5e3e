// The REST API as a client meets it: authentication, error shapes, limits, documentation,
// settings, the event stream and shutdown.
#include <gtest/gtest.h>

#include <fstream>

#include "harness/files.hpp"
#include "harness/core.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Shares one core with default configuration among the tests of this suite; port_ holds its API
// port so raw can send requests with exactly the headers a test chooses.
class RestApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestDirectory("rest");
    core_ = new CoreProcess({.root_state_dir = dir_->path()});
    port_ = core_->wait_for_api_port();
  }
  static void TearDownTestSuite() {
    delete core_;
    delete dir_;
  }
  // Unlike the core's client, raw sends only the headers passed in: the no-key case below gets
  // 401, so no key is added for it.
  static HttpResponse raw(const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
    return http_request(port_, method, target, body, headers);
  }
  static inline TestDirectory* dir_ = nullptr;
  static inline CoreProcess* core_ = nullptr;
  static inline int port_ = 0;
};

}  // namespace

// A wrong X-Api-Key header fails even when the query carries the right key, and an unknown path
// with a wrong key gets 401 rather than 404, so the key is checked before routing.
TEST_F(RestApi, KeyIsCheckedInHeaderQueryAndCookie) {
  const std::string key = core_->api_key();
  struct Case {
    const char* name;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
  };
  // The cookie case puts another cookie before api_key, so the key must be picked out of a list.
  const Case cases[] = {
      {"no key", "/settings", {}, 401},
      {"header", "/settings", {{"X-Api-Key", key}}, 200},
      {"query", "/settings?apikey=" + key, {}, 200},
      {"cookie", "/settings", {{"Cookie", "other=1; api_key=" + key}}, 200},
      {"wrong header wins over right query", "/settings?apikey=" + key, {{"X-Api-Key", "wrong"}}, 401},
      {"wrong key, unknown path", "/nowhere", {{"X-Api-Key", "wrong"}}, 401},
      {"docs need no key", "/docs", {}, 200},
      {"docs prefix needs no key", "/docs/swagger.json", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = raw("GET", c.target, c.headers);
    EXPECT_EQ(response.status, c.status) << response.body;
    // Every refusal carries the same JSON error body, whatever the route.
    if (c.status == 401) {
      EXPECT_EQ(response.json(), json({{"error", "Unauthorized access"}}));
    }
  }
}

TEST_F(RestApi, UnknownPathAnswersInTheHandledShape) {
  const auto response = core_->client().get("/nowhere/at/all");
  EXPECT_EQ(response.status, 404);
  // Unknown routes put an object with handled and message under error, unlike the plain error
  // string of the key check.
  EXPECT_EQ(response.json(), json({{"error", {{"handled", true}, {"message", "Could not find /nowhere/at/all"}}}}));
}

TEST_F(RestApi, WrongMethodIsAClientError) {
  const auto response = core_->client().request("DELETE", "/shutdown");
  // The route exists but not for DELETE, so the answer is 405, not 404.
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.json()["error"]["handled"], true);
}

TEST_F(RestApi, BodyOverTheLimitAnswers413) {
  // 17 * 1024 * 1024 = 17825792 bytes, one MiB over the 16777216-byte (16 MiB) limit named in the
  // answer.
  const std::string body(17 * 1024 * 1024, 'x');
  const auto response = core_->client().request("POST", "/settings", body);
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.json(),
            json({{"error", {{"handled", true}, {"message", "Request size is larger than 16777216 bytes"}}}}));
}

TEST_F(RestApi, ForeignHostNamesAreRefused) {
  // A page on another site that resolves its name to 127.0.0.1 must not reach the API.
  const auto response = raw("GET", "/settings", {{"X-Api-Key", core_->api_key()}, {"Host", "evil.example:80"}});
  // The right key is sent, so the 403 comes from the Host header alone; the same request with Host
  // localhost gets 200.
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(raw("GET", "/settings", {{"X-Api-Key", core_->api_key()}, {"Host", "localhost"}}).status, 200);
}

TEST_F(RestApi, SwaggerListsEveryMountedRouteWithTheKeyScheme) {
  const auto response = raw("GET", "/docs/swagger.json");
  ASSERT_EQ(response.status, 200);
  const auto doc = response.json();
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "Corvane REST API documentation");
  EXPECT_EQ(doc["securityDefinitions"]["apiKey"]["name"], "X-Api-Key");
  // Only these four path and method pairs are checked, each of which must be present under paths.
  for (const auto& [path, method] : std::vector<std::pair<std::string, std::string>>{
           {"/events", "get"}, {"/settings", "get"}, {"/settings", "post"}, {"/shutdown", "put"}}) {
    EXPECT_TRUE(doc["paths"].contains(path) && doc["paths"][path].contains(method)) << path << " " << method;
  }
  // The HTML page at /docs, fetched without a key, shows the same title.
  EXPECT_NE(raw("GET", "/docs").body.find("Corvane REST API documentation"), std::string::npos);
}

TEST_F(RestApi, SettingsAreChangedReadBackAndWritten) {
  auto client = core_->client();
  // Settings are nested by section; the answer modified true, the read-back and the line in
  // corvaned.conf all show the one change.
  auto response = client.post("/settings", {{"libtorrent", {{"max_download_rate", 123456}}}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.json(), json({{"modified", true}}));
  const auto settings = client.get("/settings").json();
  EXPECT_EQ(settings["settings"]["libtorrent"]["max_download_rate"], 123456);
  EXPECT_EQ(settings["settings"]["gui_test_mode"], false);
  EXPECT_TRUE(settings["ports"].is_array());
  // The search string requires max_download_rate to be the line right after the [libtorrent]
  // header.
  EXPECT_NE(read_file(core_->state_dir() / "corvaned.conf").find("[libtorrent]\nmax_download_rate = 123456\n"),
            std::string::npos);
}

TEST_F(RestApi, BadSettingsChangeNothing) {
  auto client = core_->client();
  const auto before = client.get("/settings").json();
  const auto file_before = read_file(core_->state_dir() / "corvaned.conf");
  struct Case {
    const char* name;
    std::string body;
    const char* message_part;
  };
  // The first case pairs a valid upload rate with an out-of-range hop count, so a rejected request
  // must not apply even its valid part.
  const Case cases[] = {
      {"out of range", R"({"download_defaults": {"number_hops": 9}, "libtorrent": {"max_upload_rate": 5}})",
       "Number hops must be in range [0..3]"},
      {"unknown key", R"({"libtorrent": {"no_such_key": 1}})", "no_such_key"},
      {"wrong type", R"({"libtorrent": {"utp": "maybe"}})", "utp"},
      {"not JSON", "{nope", "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = client.request("POST", "/settings", c.body);
    EXPECT_EQ(response.status, 400);
    // Only a fragment of each message is matched, so the wording around the named key may vary.
    EXPECT_NE(response.json()["error"].get<std::string>().find(c.message_part), std::string::npos) << response.body;
  }
  // Both the served settings and the file must equal the snapshots taken before any case ran.
  EXPECT_EQ(client.get("/settings").json(), before);
  EXPECT_EQ(read_file(core_->state_dir() / "corvaned.conf"), file_before);
}

TEST_F(RestApi, EventStreamStartsWithTheGreeting) {
  // Two streams are open at the same time, and each must get its own greeting.
  auto first = core_->events();
  auto second = core_->events();
  for (auto* stream : {&first, &second}) {
    EXPECT_EQ(stream->status(), 200);
    const auto greeting = stream->next(10s);
    ASSERT_TRUE(greeting);
    EXPECT_EQ((*greeting)["topic"], "events_start");
    EXPECT_EQ((*greeting)["kwargs"]["version"].get<std::string>().empty(), false);
    // The primary public key: "LibNaCLPK:" and two 32-byte keys, in hexadecimal.
    EXPECT_EQ((*greeting)["kwargs"]["public_key"].get<std::string>().size(), 148u);
    EXPECT_FALSE(greeting->contains("args"));
  }
}

// Runs last in this file (gtest keeps declaration order): it stops the core.
TEST_F(RestApi, ShutdownEndsStreamsAndTheCoreExitsCleanly) {
  auto stream = core_->events();
  // Reads the greeting first, so the stream is known to be open before shutdown is requested.
  ASSERT_TRUE(stream.next(10s));
  const auto response = core_->client().put("/shutdown", json::object());
  EXPECT_EQ(response.json(), json({{"shutdown", true}}));
  // The core says what it does while it stops, then ends the stream.
  const auto state = stream.wait_for_topic("corvane_shutdown_state", 20s);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["args"], json::array({"Saving configuration..."}));
  EXPECT_EQ((*state)["kwargs"], json::object());
  // next giving nothing within 20 s, together with ended, shows that the core closed the stream
  // rather than just staying silent.
  EXPECT_FALSE(stream.next(20s));
  EXPECT_TRUE(stream.ended());
  EXPECT_EQ(core_->wait(30s), 0);
  // The process records in the state root end with this run, which must have exit code 0 and a
  // finish time.
  const auto records = read_process_records(dir_->path());
  EXPECT_EQ(records.back().exit_code, 0);
  EXPECT_TRUE(records.back().finished_at);
}

TEST(RestApiKey, CoreWithoutAnyKeyGeneratesOneAndRequiresIt) {
  TestDirectory dir("nokey");
  // An empty api_key leaves the core without a key, so it makes one and stores it in
  // corvaned.conf.
  CoreProcess core({.root_state_dir = dir.path(), .api_key = ""});
  const int port = core.wait_for_api_port();
  EXPECT_EQ(http_request(port, "GET", "/settings").status, 401);
  const auto conf = read_file(core.state_dir() / "corvaned.conf");
  const auto at = conf.find("key = ");
  ASSERT_NE(at, std::string::npos) << conf;
  // Six characters skip past key = , and the next 32 must all be lowercase hex digits.
  const auto key = conf.substr(at + 6, 32);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(http_request(port, "GET", "/settings", "", {{"X-Api-Key", key}}).status, 200);
  EXPECT_EQ(core.output().find(key), std::string::npos) << "the generated key must never be logged";
  EXPECT_EQ(core.terminate(), 0);
}

// With the engine off, these routes, /settings among them, are not mounted and answer in the usual
// 404 shape, while shutdown still works and the process exits with 0.
TEST(RestApiFamilies, EngineFamiliesAreSkippedWithoutTheEngine) {
  TestDirectory dir("noengine");
  CoreProcess core({.root_state_dir = dir.path(), .config_text = "[libtorrent]\nenabled = False\n"});
  core.wait_for_api_port();
  auto client = core.client();
  for (const char* path : {"/settings", "/downloads", "/createtorrent", "/libtorrent", "/torrentinfo"}) {
    const auto response = client.get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.json()["error"]["message"], std::string("Could not find ") + path);
  }
  EXPECT_EQ(client.put("/shutdown", json::object()).status, 200);
  EXPECT_EQ(core.wait(60s), 0);
}
