// The REST frame in-process: a real server on 127.0.0.1 with test endpoints, checked with a
// real HTTP client from another thread.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "core/components/restapi/events_endpoint.hpp"
#include "core/components/restapi/rest_component.hpp"
#include "core/components/restapi/rest_manager.hpp"
#include "core/config/corvane_config.hpp"
#include "core/errors.hpp"
#include "core/exception_handler.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "harness/http.hpp"
#include "harness/process.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The API key written into the configuration and sent as X-Api-Key by get() and by every event
// stream; the HTTPS test shows a request without it is answered 401.
const std::string KEY = "fedcba9876543210fedcba9876543210";

// Mounted under /test: /boom always fails, to exercise the 500 path, and /items/{id}/name echoes
// its path parameter and every value of the query parameter q.
class TestEndpoint : public RESTEndpoint {
 public:
  explicit TestEndpoint(common::Executor executor) : RESTEndpoint(executor, "TestEndpoint") {
    // The throw comes before co_return, so this coroutine always ends in an exception; the
    // co_return is there only to make the lambda a coroutine returning awaitable<RESTResponse>.
    add_route("GET", "/boom", [](RESTRequest&) -> common::awaitable<RESTResponse> {
      throw std::runtime_error("boom");
      co_return RESTResponse();
    });
    add_route("GET", "/items/{id}/name", [](RESTRequest& r) -> common::awaitable<RESTResponse> {
      // get_params("q") gives every q in order, percent-decoded: "?q=a&q=b%20c" becomes ["a", "b
      // c"].
      co_return json{{"id", r.match_info.at("id")}, {"q", r.get_params("q")}};
    });
  }
};

// A session with the REST component, its loop running on a thread of its own.
class RestFrame : public ::testing::Test {
 protected:
  // Steps in order: build the configuration, let a subclass adjust it, build the session, start
  // the loop thread, start the components on it, and only then read the REST component and its
  // bound port.
  void SetUp() override {
    auto config = std::make_shared<CorvaneConfig>(dir_.path());
    config->api.key = KEY;
    config->api.http_enabled = true;
    // Runs after the base settings and before the session is built, so whatever a subclass adds is
    // seen by start_components.
    configure(*config);
    std::vector<RestMount> mounts;
    mounts.push_back({"/test", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                        co_return std::make_shared<TestEndpoint>(rest.session().executor());
                      }});
    // A factory that yields nullptr leaves its mount out: the test expects a 404 for /absent and
    // no child of that name under the root endpoint.
    mounts.push_back({"/absent", [](RESTComponent&) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                        co_return nullptr;
                      }});
    std::vector<std::unique_ptr<Component>> components;
    components.push_back(std::make_unique<RESTComponent>(std::move(mounts)));
    session_ = std::make_unique<Session>(loop_, config, std::move(components));
    // The loop gets a thread of its own; work_ keeps run() from returning while nothing is queued.
    thread_ = std::thread([this] { loop_.run(); });
    // on_loop blocks until the components have started, so the port read below is taken from
    // servers already listening.
    on_loop([this]() -> common::awaitable<void> { co_await session_->start_components(); });
    rest_ = session_->get_instance<RESTComponent>();
    // http_port() is optional and is dereferenced unchecked; this relies on http_enabled being set
    // to true above.
    port_ = *rest_->rest_manager()->http_port();
  }

  virtual void configure(CorvaneConfig&) {}

  // Shutdown runs on the loop while it still runs; only then is the work guard released, the loop
  // stopped and the thread joined. Joining first would hang, because the guard keeps run() alive.
  void TearDown() override {
    on_loop([this]() -> common::awaitable<void> { co_await session_->shutdown(); });
    work_.reset();
    loop_.stop();
    thread_.join();
  }

  // Runs a coroutine on the loop thread and waits for it.
  void on_loop(std::function<common::awaitable<void>()> task) {
    // The completion handler runs on the loop thread; get() on the test thread waits for it and
    // rethrows any exception the coroutine threw, so a failed start or shutdown fails the test.
    std::promise<void> done;
    // The handler captures done by reference, which stays valid because on_loop does not return
    // until the handler has set it.
    boost::asio::co_spawn(loop_, task(), [&](std::exception_ptr error) {
      if (error) done.set_exception(error);
      else done.set_value();
    });
    done.get_future().get();
  }

  // Hands an exception to the core handler's observer on the loop thread, just as core code would
  // report it, and waits for the call to finish.
  void report(std::exception_ptr error) {
    on_loop([error]() -> common::awaitable<void> {
      CoreExceptionHandler::instance().unhandled_error_observer(error);
      co_return;
    });
  }

  e2e::HttpResponse get(const std::string& target) { return e2e::http_request(port_, "GET", target, "", {{"X-Api-Key", KEY}}); }

  // Members are built in declaration order, and work_ is initialised from loop_'s executor, so
  // loop_ must be declared before it.
  testing_support::TemporaryDirectory dir_;
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{loop_.get_executor()};
  std::unique_ptr<Session> session_;
  std::thread thread_;
  RESTComponent* rest_ = nullptr;
  int port_ = 0;
};

}  // namespace

TEST_F(RestFrame, PathParametersQueryAndSkippedFamilies) {
  const auto response = get("/test/items/42/name?q=a&q=b%20c");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.json(), json({{"id", "42"}, {"q", {"a", "b c"}}}));
  EXPECT_EQ(get("/absent").status, 404);
  // The mount is absent from the endpoint tree itself, not merely unanswered.
  EXPECT_EQ(rest_->root_endpoint()->child("/absent"), nullptr);
}

TEST_F(RestFrame, HandlerErrorIs500AndReachesTheGuiWithoutStoppingTheCore) {
  e2e::EventStream stream(port_, KEY);
  // Every new stream opens with a greeting (events_start); waiting for it means the stream is
  // registered before the error is raised.
  ASSERT_TRUE(stream.next(5s));  // greeting
  const auto response = get("/test/boom");
  EXPECT_EQ(response.status, 500);
  const auto error = response.json()["error"];
  // handled is false and should_stop is false: a handler failure is reported as unhandled, yet the
  // core keeps running.
  EXPECT_EQ(error["handled"], false);
  EXPECT_EQ(error["code"], "runtime_error");
  EXPECT_NE(error["message"].get<std::string>().find("boom"), std::string::npos);
  const auto reported = stream.wait_for_topic("corvane_exception", 5s);
  ASSERT_TRUE(reported);
  EXPECT_EQ((*reported)["kwargs"]["error"]["type"], "runtime_error");
  EXPECT_EQ((*reported)["kwargs"]["error"]["should_stop"], false);
  // Errors travel in keyword form only.
  EXPECT_FALSE(reported->contains("args"));
}

TEST_F(RestFrame, ErrorReportedBeforeAnyStreamArrivesAfterTheGreeting) {
  // Both errors are reported while no stream is open, so they are held rather than sent.
  report(std::make_exception_ptr(std::logic_error("first")));
  report(std::make_exception_ptr(std::logic_error("second")));
  e2e::EventStream stream(port_, KEY);
  EXPECT_EQ((*stream.next(5s))["topic"], "events_start");
  const auto held = stream.next(5s);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["topic"], "corvane_exception");
  EXPECT_EQ((*held)["kwargs"]["error"]["text"], "first");
  // The held error arrives right after the greeting, with should_stop true, unlike errors raised
  // by a handler.
  EXPECT_EQ((*held)["kwargs"]["error"]["should_stop"], true);
  EXPECT_FALSE(stream.next(1500ms)) << "only the first held error is delivered";
}

TEST_F(RestFrame, ExceptionHandlerUnwrapsAndIgnores) {
  e2e::EventStream stream(port_, KEY);
  ASSERT_TRUE(stream.next(5s));
  // Network noise never reaches the GUI.
  report(std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)));
  // A wrapped error is reported as itself, without stopping the core.
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    // NoCrashException wraps the current exception; the handler reports the inner type and text,
    // out_of_range and "index 7", with should_stop false.
    report(std::make_exception_ptr(NoCrashException(std::current_exception())));
  }
  const auto reported = stream.wait_for_topic("corvane_exception", 5s);
  ASSERT_TRUE(reported);
  EXPECT_EQ((*reported)["kwargs"]["error"]["type"], "out_of_range");
  EXPECT_EQ((*reported)["kwargs"]["error"]["text"], "index 7");
  EXPECT_EQ((*reported)["kwargs"]["error"]["should_stop"], false);
}

TEST_F(RestFrame, ForwardedTopicsKeepTheirArgumentFormAndOthersStayInside) {
  e2e::EventStream stream(port_, KEY);
  ASSERT_TRUE(stream.next(5s));
  auto& notifier = session_->notifier();
  // PeerDisconnected is not forwarded, so the first message read must be torrent_finished; the
  // stream keeps the order of notify.
  notifier.notify(topics::PeerDisconnected("peer"));  // not forwarded
  notifier.notify(topics::TorrentFinished(std::string(40, 'a'), "café.iso", false));
  // CircuitRemoved goes out under the topic tunnel_removed, with each field by name in kwargs.
  notifier.notify(topics::CircuitRemoved({7, 100, 200, 1.5}, "closed"));
  auto finished = stream.next(5s);
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["topic"], "torrent_finished");
  EXPECT_EQ((*finished)["args"], json::array());
  EXPECT_EQ((*finished)["kwargs"]["name"], "café.iso");
  auto removed = stream.next(5s);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["topic"], "tunnel_removed");
  EXPECT_EQ((*removed)["kwargs"], json({{"circuit_id", 7}, {"bytes_up", 100}, {"bytes_down", 200}, {"uptime", 1.5},
                                        {"additional_info", "closed"}}));
}

TEST_F(RestFrame, ClosedStreamLeavesTheListAndOthersGoOn) {
  auto kept = std::make_unique<e2e::EventStream>(port_, KEY);
  auto closed = std::make_unique<e2e::EventStream>(port_, KEY);
  ASSERT_TRUE(kept->next(5s));
  ASSERT_TRUE(closed->next(5s));
  auto* events = rest_->events_endpoint();
  EXPECT_EQ(events->open_streams(), 2u);
  // Destroying the client closes its socket; the server drops the stream later, on its own
  // schedule, so the count is polled at the end rather than checked at once.
  closed.reset();
  session_->notifier().notify(topics::CorvaneNewVersion("9.1.0"));
  const auto message = kept->next(5s);
  ASSERT_TRUE(message);
  // This topic keeps its positional form: the version is in args.
  EXPECT_EQ((*message)["args"], json::array({"9.1.0"}));
  EXPECT_TRUE(e2e::wait_until([&] { return events->open_streams() == 1; }, 5s));
}

TEST_F(RestFrame, StreamWhoseClientStopsReadingIsDropped) {
  // A client that asks for the stream and then never reads.
  int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
  // A 4096-byte receive buffer makes the never-read socket fill early, so the server's writes to
  // it block.
  int size = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + KEY + "\r\n\r\n";
  // Sends the raw request and never reads the answer.
  ASSERT_EQ(::send(stalled, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  e2e::EventStream reader(port_, KEY);
  ASSERT_TRUE(reader.next(5s));
  auto* events = rest_->events_endpoint();
  // Both streams must be registered before the write time-out is lowered.
  ASSERT_TRUE(e2e::wait_until([&] { return events->open_streams() == 2; }, 5s));
  // The time-out is set on the loop thread, where the endpoint's state is used.
  on_loop([events]() -> common::awaitable<void> {
    events->set_write_timeout(1s);
    co_return;
  });

  // The reading client keeps reading on a thread of its own.
  std::atomic<bool> stop_reading = false;
  std::atomic<int> received = 0;
  // Keeps draining the healthy stream so it never stalls; received counts messages read.
  std::thread reading([&] {
    while (!stop_reading)
      if (reader.next(10ms)) ++received;
  });
  // Far more than the socket buffers hold, spread over more than the write time-out.
  const std::string padding(1000, 'x');
  // 20000 messages of about 1000 bytes each, roughly 20 MB, far past a 4096-byte buffer. The pause
  // of 200 ms every 1000 messages adds 20 pauses, about 4 s, well beyond the 1 s time-out.
  const int published = 20000;
  for (int i = 0; i < published; ++i) {
    session_->notifier().notify(topics::CorvaneShutdownState(padding));
    if (i % 1000 == 0) std::this_thread::sleep_for(200ms);
  }
  // The stalled stream is dropped while the reader still gets every one of the 20000, so dropping
  // one stream loses nothing on another.
  EXPECT_TRUE(e2e::wait_until([&] { return events->open_streams() == 1; }, 30s));
  EXPECT_TRUE(e2e::wait_until([&] { return received == published; }, 30s)) << received << " of " << published;
  stop_reading = true;
  reading.join();
  ::close(stalled);
}

TEST(EventsEndpointEncoding, AsciiOnlyAndInvalidBytesDropped) {
  const auto text = EventsEndpoint::encode({{"name", "café"}});
  EXPECT_EQ(text, "data: {\"name\":\"caf\\u00e9\"}\n\n");
  const auto repaired = EventsEndpoint::encode({{"name", std::string("ok\xff\xfe!")}});
  // The invalid bytes ff and fe are removed, and the valid text on both sides is kept.
  EXPECT_EQ(repaired, "data: {\"name\":\"ok!\"}\n\n");
}

namespace {

// Runs a shell command and returns what it printed.
std::string run(const std::string& command) {
  // Returns an empty string when popen fails; the command's exit status is ignored.
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

class RestFrameHttps : public RestFrame {
 protected:
  void configure(CorvaneConfig& config) override {
    // Makes a self-signed RSA certificate for CN=localhost, valid for one day.
    const auto key = dir_ / "key.pem";
    const auto certificate = dir_ / "certificate.pem";
    run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key.string() + " -out " +
        certificate.string() + " 2>/dev/null");
    // chain.pem holds the certificate followed by the key, so a single file configures both.
    std::ofstream(dir_ / "chain.pem") << std::ifstream(certificate).rdbuf() << std::ifstream(key).rdbuf();
    config.api.https_enabled = true;
    // Plain HTTP stays enabled from the base SetUp, so both servers run.
    config.api.https_certfile = "chain.pem";  // relative to the state directory
  }
};

}  // namespace

TEST_F(RestFrameHttps, ServesTheSameApiOverTls) {
  const auto port = rest_->rest_manager()->https_port();
  ASSERT_TRUE(port);
  const std::string url = "https://127.0.0.1:" + std::to_string(*port) + "/test/items/1/name";
  // curl -k skips verification of the self-signed certificate; -w prints only the status code.
  EXPECT_EQ(run("curl -sk -o /dev/null -w '%{http_code}' -H 'X-Api-Key: " + KEY + "' " + url), "200");
  EXPECT_EQ(run("curl -sk -o /dev/null -w '%{http_code}' " + url), "401");
}

TEST(RestManagerHttps, RefusesToStartWithoutAKey) {
  testing_support::TemporaryDirectory dir;
  boost::asio::io_context loop;
  CorvaneConfig config(dir.path());
  config.api.http_enabled = false;
  config.api.https_enabled = true;
  config.api.key = "";
  // HTTPS is enabled with an empty key, and start() must throw runtime_error.
  RESTManager manager(loop, config, std::make_shared<RESTEndpoint>(loop.get_executor()));
  EXPECT_THROW(testing_support::run_to_completion(loop, manager.start()), std::runtime_error);
}
