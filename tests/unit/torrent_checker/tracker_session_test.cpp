// Health sessions against real sockets on 127.0.0.1: a scripted UDP tracker, an HTTP server
// answering scrapes, a real SOCKS5 server in front of them, and DHT lookups.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/components/metadata_store/db/entities.hpp"
#include "core/components/metadata_store/db/tracker_url.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "core/components/socks_servers/socks5_udp_connection.hpp"
#include "core/components/torrent_checker/tracker_session.hpp"
#include "fake_udp_tracker.hpp"
#include "unit/socks_servers/socks_test_helpers.hpp"
#include "unit/socks_servers/test_http_server.hpp"

using namespace corvane;
using namespace checker_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Repeats one character 20 times, giving distinct 20-byte infohashes that read as plain letters in
// a scrape target.
std::string infohash_of(char c) { return std::string(20, c); }

// The tunnel dispatcher's stand-in: datagrams that reach the SOCKS5 server are sent on from a
// socket of its own, and what comes back is handed to the relay with its source address.
class ForwardingOutputStream : public Socks5OutputStream {
 public:
  // Binds its own socket on a free port of 127.0.0.1. The tracker sees that socket as the source
  // of every forwarded datagram.
  explicit ForwardingOutputStream(asio::io_context& loop)
      : socket_(loop, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    common::spawn_detached(loop.get_executor(), receive(), "forwarder");
  }
  // Closing the socket makes the pending receive fail, which ends the receive coroutine.
  ~ForwardingOutputStream() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Only the relay of the latest datagram is kept, and answers go back through it. The send is
  // synchronous, and its error becomes the return value. make_address_v4 throws unless the
  // destination host is a dotted IPv4 address.
  bool on_socks5_udp_data(SocksUDPConnection& relay, const socks5::UdpPacket& packet) override {
    relay_ = relay.shared_from_this();
    ++forwarded;
    boost::system::error_code ec;
    const asio::ip::udp::endpoint target(asio::ip::make_address_v4(packet.destination.host), packet.destination.port);
    socket_.send_to(asio::buffer(packet.data), target, 0, ec);
    return !ec;
  }
  // TCP data from the proxy is ignored, since these tests only relay UDP through this class.
  void on_socks5_tcp_data(Socks5Connection&, const socks5::SocksAddress&, std::string) override {}

  int forwarded = 0;

 private:
  // Each answer is wrapped with encode_udp_packet, naming the tracker's address and port as its
  // source. Answers that arrive before any datagram has set a relay are dropped.
  common::awaitable<void> receive() {
    std::array<char, 4096> buffer;
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const auto size =
          co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (!relay_) continue;
      socks5::UdpPacket back{0, 0, {from.address().to_string(), from.port()}, std::string(buffer.data(), size)};
      relay_->send_datagram(socks5::encode_udp_packet(back));
    }
  }

  asio::ip::udp::socket socket_;
  std::shared_ptr<SocksUDPConnection> relay_;
};

// All tests share one loop and one UdpSocketManager, opened in SetUp and closed in TearDown.
// Sessions reach the manager through the SessionContext that context() builds.
class TrackerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(sockets.open()); }
  void TearDown() override { sockets.close(); }

  // The default of true admits the fakes on 127.0.0.1. Passing false makes a session refuse them,
  // as the loopback test checks.
  SessionContext context(bool allow_private = true) { return {loop.get_executor(), &sockets, allow_private}; }

  // The session's response, or its error text.
  std::variant<TrackerResponse, std::string> run(TrackerSession& session) {
    try {
      return socks_test::await(loop, session.connect_to_tracker(), 20s);
    } catch (const TrackerSessionError& error) {
      return std::string(error.what());
    }
  }

  asio::io_context loop;
  UdpSocketManager sockets{loop.get_executor()};
};

TEST_F(TrackerSessionTest, UdpScrapeGivesOneSelfCheckedRecordPerInfohashInOrder) {
  FakeUdpTracker tracker(loop);
  tracker.set_health(infohash_of('a'), 5, 2);
  tracker.set_health(infohash_of('c'), 1, 9);
  auto session = create_tracker_session(tracker.url(), 5, std::nullopt, context());
  ASSERT_EQ(session->kind(), "udp");
  // 'b' has no health entry, so the answer must give it zeros while keeping the order a, b, c.
  for (char c : {'a', 'b', 'c'}) session->add_infohash(infohash_of(c));

  const auto before = unix_now();
  auto outcome = run(*session);
  ASSERT_TRUE(std::holds_alternative<TrackerResponse>(outcome)) << std::get<std::string>(outcome);
  const auto& response = std::get<TrackerResponse>(outcome);
  EXPECT_EQ(response.url, tracker.url());
  ASSERT_EQ(response.torrent_health_list.size(), 3u);
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{5, 2}, {0, 0}, {1, 9}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& health = response.torrent_health_list[i];
    EXPECT_EQ(health.infohash, infohash_of("abc"[i]));
    EXPECT_EQ(std::make_pair(health.seeders, health.leechers), expected[i]);
    EXPECT_TRUE(health.self_checked);
    EXPECT_GE(health.last_check, before);
  }
  EXPECT_TRUE(session->is_finished());
  EXPECT_FALSE(session->is_failed());
  EXPECT_EQ(tracker.datagrams(), 2);  // connect, scrape
  // After the session succeeds, no request stays pending in the socket manager.
  EXPECT_EQ(sockets.pending_requests(), 0u);
}

TEST_F(TrackerSessionTest, BrokenUdpAnswersFailOnlyThatSession) {
  struct Case {
    FakeUdpTracker::Mode mode;
    std::string error;
  };
  // Each error text is what the session reports in parentheses after the tracker URL.
  const std::vector<Case> cases = {
      {FakeUdpTracker::Mode::ScrapeOneByteLong, "invalid response size"},
      {FakeUdpTracker::Mode::ErrorAnswer, "torrent not registered"},
      {FakeUdpTracker::Mode::Silent, "request timed out"},
      // Right transaction id, wrong source: not an answer at all.
      {FakeUdpTracker::Mode::FromOtherAddress, "request timed out"},
  };
  FakeUdpTracker healthy(loop);
  healthy.set_health(infohash_of('h'), 3, 3);
  // Each case uses a fresh broken tracker, while the healthy one is reused. Its success shows the
  // shared socket manager still serves other sessions after a failure.
  for (const auto& c : cases) {
    FakeUdpTracker tracker(loop);
    tracker.set_mode(c.mode);
    // The 1.5 s timeout keeps the Silent and FromOtherAddress cases short.
    auto broken = create_tracker_session(tracker.url(), 1.5, std::nullopt, context());
    auto good = create_tracker_session(healthy.url(), 5, std::nullopt, context());
    broken->add_infohash(infohash_of('h'));
    good->add_infohash(infohash_of('h'));
    auto outcome = run(*broken);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome),
              fmt::format("udp tracker failed for url {} (error: {})", tracker.url(), c.error));
    EXPECT_TRUE(broken->is_failed());
    auto other = run(*good);
    ASSERT_TRUE(std::holds_alternative<TrackerResponse>(other));
    EXPECT_EQ(std::get<TrackerResponse>(other).torrent_health_list.at(0).seeders, 3);
  }
}

TEST_F(TrackerSessionTest, ASessionAsksForAtMostSixtyInfohashes) {
  FakeUdpTracker tracker(loop);
  auto session = create_tracker_session(tracker.url(), 5, std::nullopt, context());
  std::vector<std::string> added;
  for (int i = 0; i < 70; ++i) {
    auto infohash = metadata::random_infohash();
    session->add_infohash(infohash);
    added.push_back(infohash);
  }
  // The loop adds 70 infohashes without an exception, though only MAX_INFOHASHES_PER_SESSION are
  // kept. A further add throws std::logic_error, both before the run and after it.
  ASSERT_EQ(session->infohash_list().size(), MAX_INFOHASHES_PER_SESSION);
  EXPECT_THROW(session->add_infohash(added.front()), std::logic_error);
  auto outcome = run(*session);
  ASSERT_TRUE(std::holds_alternative<TrackerResponse>(outcome));
  EXPECT_EQ(std::get<TrackerResponse>(outcome).torrent_health_list.size(), 60u);
  // The scrape carries the first 60 infohashes added, in insertion order.
  EXPECT_EQ(tracker.last_scrape(), std::vector<std::string>(added.begin(), added.begin() + 60));
  EXPECT_THROW(session->add_infohash(added.back()), std::logic_error);
}

TEST_F(TrackerSessionTest, LocalTrackersAreRefusedOutsideTheTestNetwork) {
  FakeUdpTracker tracker(loop);
  // With private targets refused, the loopback tracker is rejected before any datagram is sent.
  auto session = create_tracker_session(tracker.url(), 5, std::nullopt, context(false));
  session->add_infohash(infohash_of('a'));
  auto outcome = run(*session);
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_NE(std::get<std::string>(outcome).find("tracker address refused: 127.0.0.1 (loopback)"), std::string::npos)
      << std::get<std::string>(outcome);
  EXPECT_EQ(tracker.datagrams(), 0);

  // Private, link-local, multicast and loopback addresses are refused when the third argument is
  // false. With it true, loopback passes.
  for (const auto* address : {"10.1.2.3", "192.168.1.1", "169.254.0.9", "224.0.0.1", "127.0.0.53"})
    EXPECT_TRUE(refused_tracker_address(asio::ip::make_address(address), 80, false)) << address;
  EXPECT_FALSE(refused_tracker_address(asio::ip::make_address("93.184.216.34"), 80, false));
  EXPECT_FALSE(refused_tracker_address(asio::ip::make_address("127.0.0.1"), 80, true));
}

TEST_F(TrackerSessionTest, TransactionIdsAreUniqueAndReleased) {
  std::set<std::uint32_t> ids;
  // 1000 ids drawn without any release must all differ.
  for (int i = 0; i < 1000; ++i) ids.insert(sockets.new_transaction_id());
  EXPECT_EQ(ids.size(), 1000u);
  // 32-bit ids: some fall above the 16-bit range a guessable source would use.
  EXPECT_GT(*ids.rbegin(), 65535u);
  // Every id is released, so none stays reserved in the shared manager.
  for (auto id : ids) sockets.release_transaction_id(id);
}

TEST_F(TrackerSessionTest, UdpScrapeThroughTheSocks5Server) {
  FakeUdpTracker tracker(loop);
  tracker.set_health(infohash_of('p'), 8, 4);
  ForwardingOutputStream forwarder(loop);
  // Port 0 gives the proxy a free port. Its UDP traffic goes to the forwarder.
  Socks5Server proxy(loop.get_executor(), 0, &forwarder);
  proxy.start();
  const asio::ip::tcp::endpoint proxy_address(asio::ip::make_address_v4("127.0.0.1"),
                                              static_cast<std::uint16_t>(proxy.port()));
  for (int round = 0; round < 2; ++round) {  // the second reuses the association
    auto session = create_tracker_session(tracker.url(), 5, proxy_address, context());
    session->add_infohash(infohash_of('p'));
    auto outcome = run(*session);
    ASSERT_TRUE(std::holds_alternative<TrackerResponse>(outcome)) << std::get<std::string>(outcome);
    EXPECT_EQ(std::get<TrackerResponse>(outcome).torrent_health_list.at(0).seeders, 8);
    EXPECT_EQ(std::get<TrackerResponse>(outcome).torrent_health_list.at(0).leechers, 4);
  }
  // Two rounds of connect plus scrape make four datagrams through the forwarder.
  EXPECT_EQ(forwarder.forwarded, 4);
  socks_test::await(loop, proxy.stop());
}

// ---- HTTP ---------------------------------------------------------------------------------------

std::string bencoded_files(const std::vector<std::tuple<std::string, int, int>>& entries) {
  // Builds a bencoded scrape body of files mapping each infohash to complete, downloaded and
  // incomplete counts. Entries are sorted because bencoded dictionary keys must be in sorted
  // order. The fixed 20: prefix requires 20-byte infohashes; for example, ('a'×20, 4, 1) gives
  // 20:aaa…d8:completei4e10:downloadedi1e10:incompletei1ee.
  std::string files;
  auto sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [infohash, complete, incomplete] : sorted)
    files += fmt::format("20:{}d8:completei{}e10:downloadedi1e10:incompletei{}ee", infohash, complete, incomplete);
  return "d5:filesd" + files + "ee";
}

TEST_F(TrackerSessionTest, HttpScrapeAnswers) {
  std::string body;
  int status = 200;
  socks_test::TestHttpServer web(loop, [&](const socks_test::TestHttpServer::Request&) {
    // status and body are captured by reference, so each scrape is answered with their current
    // values. The reason stays "OK" even for 404.
    return socks_test::http_answer(status, "OK", body);
  });
  const auto url = fmt::format("http://127.0.0.1:{}/announce", web.port());
  // The URL is already in canonical form, so it passes through unchanged.
  ASSERT_EQ(get_uniformed_tracker_url(url), url);

  const auto scrape = [&](std::vector<char> asked) {
    auto session = create_tracker_session(url, 5, std::nullopt, context());
    for (char c : asked) session->add_infohash(infohash_of(c));
    return run(*session);
  };

  // Listed ones get their counts, the others zeros; an infohash not asked for is ignored.
  body = bencoded_files({{infohash_of('a'), 4, 1}, {infohash_of('z'), 99, 99}});
  auto outcome = scrape({'a', 'b'});
  ASSERT_TRUE(std::holds_alternative<TrackerResponse>(outcome)) << std::get<std::string>(outcome);
  const auto& list = std::get<TrackerResponse>(outcome).torrent_health_list;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::make_tuple(list[0].infohash, list[0].seeders, list[0].leechers), std::make_tuple(infohash_of('a'), 4l, 1l));
  EXPECT_EQ(std::make_tuple(list[1].infohash, list[1].seeders, list[1].leechers), std::make_tuple(infohash_of('b'), 0l, 0l));
  EXPECT_TRUE(list[0].self_checked && list[1].self_checked);
  const auto& request = web.requests().back();
  // The raw infohash bytes here are letters, which are unreserved URL characters, so they appear
  // literally. The /announce path becomes /scrape.
  EXPECT_EQ(request.target, "/scrape?info_hash=aaaaaaaaaaaaaaaaaaaa&info_hash=bbbbbbbbbbbbbbbbbbbb");

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Each case checks a substring of the message. In the last case the body exceeds
  // MAX_SCRAPE_BODY_SIZE by the bytes wrapped around its filler.
  const std::vector<Case> failures = {
      {200, "d14:failure reason9:forbiddene", "forbidden"},
      {200, "not bencoded at all", "no valid response"},
      {200, "de", "no valid response"},
      {200, "", "no response body"},
      {404, "d5:filesdee", "error code 404"},
      {200, "d5:filesd" + std::string(HttpTrackerSession::MAX_SCRAPE_BODY_SIZE, 'x') + "ee", "larger than"},
  };
  for (const auto& c : failures) {
    status = c.status;
    body = c.body;
    auto failed = scrape({'a'});
    ASSERT_TRUE(std::holds_alternative<std::string>(failed)) << c.body.substr(0, 40);
    EXPECT_NE(std::get<std::string>(failed).find(c.error), std::string::npos) << std::get<std::string>(failed);
    EXPECT_TRUE(std::get<std::string>(failed).starts_with("http tracker failed for url " + url));
  }
}

TEST_F(TrackerSessionTest, HttpScrapeThroughTheSocks5Server) {
  // The dispatcher's stand-in answers the CONNECT stream itself, as an exit would relay it.
  socks_test::RecordingOutputStream exit_side;
  // The recorder answers the data of the CONNECT stream with tcp_answer, a full scrape reply for
  // 's'.
  exit_side.tcp_answer = socks_test::http_answer(200, "OK", bencoded_files({{infohash_of('s'), 6, 2}}));
  Socks5Server proxy(loop.get_executor(), 0, &exit_side);
  proxy.start();
  const asio::ip::tcp::endpoint proxy_address(asio::ip::make_address_v4("127.0.0.1"),
                                              static_cast<std::uint16_t>(proxy.port()));
  auto session = create_tracker_session("http://tracker.example.org:6969/announce", 5, proxy_address, context(false));
  session->add_infohash(infohash_of('s'));
  auto outcome = run(*session);
  ASSERT_TRUE(std::holds_alternative<TrackerResponse>(outcome)) << std::get<std::string>(outcome);
  EXPECT_EQ(std::get<TrackerResponse>(outcome).torrent_health_list.at(0).seeders, 6);
  // The name went to the proxy unresolved.
  ASSERT_FALSE(exit_side.tcp_data.empty());
  EXPECT_EQ(exit_side.tcp_data[0].target.host, "tracker.example.org");
  EXPECT_EQ(exit_side.tcp_data[0].target.port, 6969);
  // The request line goes out as HTTP/1.1 with the scrape path and the raw infohash.
  EXPECT_TRUE(exit_side.tcp_data[0].data.starts_with("GET /scrape?info_hash=ssssssssssssssssssss HTTP/1.1"));
  socks_test::await(loop, proxy.stop());
}

// ---- DHT ----------------------------------------------------------------------------------------

TEST_F(TrackerSessionTest, DhtSessionReadsTheCountsOfTheMetainfoLookup) {
  std::vector<std::string> looked_up;
  // 'x' throws like a timed-out lookup. 'a' gets 6 seeders and every other infohash 0, all with 2
  // leechers.
  MetainfoLookup lookup = [&](std::string infohash, double) -> common::awaitable<std::optional<BencodeValue>> {
    looked_up.push_back(infohash);
    if (infohash == infohash_of('x')) throw std::runtime_error("Timeout while waiting for metainfo");
    auto metainfo = BencodeValue::dict();
    metainfo.set("seeders", BencodeValue(infohash == infohash_of('a') ? 6 : 0));
    metainfo.set("leechers", BencodeValue(2));
    co_return metainfo;
  };
  FakeDHTSession session(loop.get_executor(), lookup, 5);
  // Both the kind and the URL of a DHT session print as DHT.
  EXPECT_EQ(session.to_string(), "FakeDHTSession[DHT, DHT]");
  session.add_infohash(infohash_of('a'));
  session.add_infohash(infohash_of('b'));
  auto outcome = run(session);
  ASSERT_TRUE(std::holds_alternative<TrackerResponse>(outcome));
  const auto& list = std::get<TrackerResponse>(outcome).torrent_health_list;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].seeders, 6);
  EXPECT_EQ(list[1].seeders, 0);
  EXPECT_EQ(list[1].leechers, 2);

  FakeDHTSession failing(loop.get_executor(), lookup, 5);
  failing.add_infohash(infohash_of('x'));
  auto error = run(failing);
  ASSERT_TRUE(std::holds_alternative<std::string>(error));
  // The thrown message becomes the error text, in the same "failed for url" form the trackers use.
  EXPECT_EQ(std::get<std::string>(error), "DHT tracker failed for url DHT (error: Timeout while waiting for metainfo)");
}

TEST_F(TrackerSessionTest, UrlsThatAreNotCanonicalAreRefused) {
  // An upper-case host is refused as not canonical, and so is the https scheme. An http URL with
  // an explicit :80 is accepted and keeps port 80.
  EXPECT_THROW(create_tracker_session("udp://Tracker.Example.org:80/announce", 5, std::nullopt, context()),
               MalformedTrackerURLException);
  EXPECT_THROW(create_tracker_session("https://tracker.example.org/announce", 5, std::nullopt, context()),
               MalformedTrackerURLException);
  auto session = create_tracker_session("http://tracker.example.org:80/announce", 5, std::nullopt, context());
  EXPECT_EQ(session->kind(), "http");
  EXPECT_EQ(session->port(), 80);
  EXPECT_EQ(session->to_string(), "HttpTrackerSession[http, http://tracker.example.org:80/announce]");
}

}  // namespace
