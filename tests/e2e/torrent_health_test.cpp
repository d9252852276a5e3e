// Torrent health as a user meets it over REST: torrents known to the core, seeded by aria2c
// behind a real opentracker (HTTP and UDP) on 127.0.0.1, checked on request; trackers that are
// down or answer wrongly, and a tracker that dies after five failures.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "harness/core.hpp"
#include "harness/files.hpp"
#include "harness/seeder.hpp"
#include "harness/tracker.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A UDP "tracker" that never answers, or answers every scrape with one byte too many.
class ScriptedUdpTracker {
 public:
  explicit ScriptedUdpTracker(bool answer_one_byte_long) : answer_(answer_one_byte_long) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval timeout{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUdpTracker() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_); }
  int datagrams() const { return datagrams_; }

 private:
  void serve() {
    char buffer[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto size = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (size < 16) continue;
      ++datagrams_;
      if (!answer_) continue;
      std::string answer(buffer + 8, 8);  // action and transaction id, echoed
      if (buffer[11] == 0) {
        answer += std::string(8, '\x01');  // a connection id
      } else {
        answer += std::string(static_cast<std::size_t>(12 * ((size - 16) / 20) + 1), '\0');
      }
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> datagrams_{0};
  std::thread thread_;
};

using Torrent = SeedTorrent;

// The test network lets the checker ask trackers on 127.0.0.1; the overlay is not needed.
const char* const CONFIG =
    "[general]\ntestnet = True\n"
    "[vorn]\nenabled = False\n"
    "[libtorrent]\ndht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n"
    "[download_defaults]\nnumber_hops = 0\n";

class TorrentHealth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestDirectory("torrent-health");
    tracker_ = new Tracker(dir_->path() / "tracker");
    core_ = new CoreProcess({.root_state_dir = dir_->path() / "core", .config_text = CONFIG});
    core_->wait_for_api_port();
    events_ = new EventStream(core_->events());
    ASSERT_TRUE(events_->wait_for_topic("events_start", 20s));
  }
  static void TearDownTestSuite() {
    delete events_;
    delete core_;
    delete tracker_;
    delete dir_;
  }

  // Makes the core know the torrent (as the start-download dialog does).
  static void add_to_store(const Torrent& torrent) {
    const auto response = core_->client().get("/torrentinfo?hops=0&uri=" + percent_encode("file://" + torrent.file.string()));
    ASSERT_EQ(response.status, 200) << response.body;
  }

  // Asks for a check and returns the announcement of its result.
  static json check(const std::string& infohash, int timeout = 3) {
    const auto response = core_->client().get("/metadata/torrents/" + infohash + "/health?timeout=" + std::to_string(timeout));
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.json(), json({{"checking", true}}));
    return wait_for_health(infohash, [](const json&) { return true; });
  }

  template <typename Predicate>
  static json wait_for_health(const std::string& infohash, Predicate accept, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto event = events_->wait_for_topic("channel_entity_updated", 2s);
      if (!event) continue;
      const auto& update = (*event)["args"][0];
      if (update.value("infohash", "") == infohash && accept(update)) return update;
    }
    return nullptr;
  }

  static json search(const std::string& name) {
    const auto response = core_->client().get("/search?txt_filter=" + percent_encode("\"" + name + "\""));
    EXPECT_EQ(response.status, 200) << response.body;
    const auto results = response.json()["results"];
    return results.empty() ? json() : results[0];
  }

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  static inline TestDirectory* dir_ = nullptr;
  static inline Tracker* tracker_ = nullptr;
  static inline CoreProcess* core_ = nullptr;
  static inline EventStream* events_ = nullptr;
};

TEST_F(TorrentHealth, SeededTorrentsShowTheirSeederThroughUdpAndHttpTrackers) {
  const auto seeds = dir_->path() / "seeds";
  const auto by_udp = make_torrent(seeds, "health-by-udp", tracker_->udp_url(), 1);
  const auto by_http = make_torrent(seeds, "health-by-http", tracker_->http_url(), 2);
  std::vector<std::unique_ptr<ChildProcess>> seeders;
  for (const auto* torrent : {&by_udp, &by_http}) {
    tracker_->allow(torrent->infohash);
    seeders.push_back(seed_with_aria2(*torrent, tracker_->http_url(), dir_->path() / (torrent->name + ".log")));
  }
  for (const auto* torrent : {&by_udp, &by_http})
    ASSERT_TRUE(wait_until([&] { return tracker_->seeders(torrent->infohash) == 1; }, 60s)) << seeders[0]->output();

  for (const auto* torrent : {&by_udp, &by_http}) {
    add_to_store(*torrent);
    const auto asked_at = now();
    const auto update = check(torrent->infohash);
    ASSERT_FALSE(update.is_null()) << torrent->name;
    // The first announcement may come from the every-second tracker schedule; the forced check
    // ends with the same figures.
    const auto settled = update["num_seeders"] == 1
                             ? update
                             : wait_for_health(torrent->infohash, [](const json& u) { return u["num_seeders"] == 1; });
    ASSERT_FALSE(settled.is_null()) << torrent->name << ": " << update.dump();
    EXPECT_EQ(settled["num_leechers"], 0);
    EXPECT_EQ(settled["health"], "updated");
    EXPECT_GE(settled["last_tracker_check"].get<std::int64_t>(), asked_at - 1);

    const auto found = search(torrent->name);
    ASSERT_FALSE(found.is_null()) << torrent->name;
    EXPECT_EQ(found["num_seeders"], 1);
    EXPECT_GE(found["last_tracker_check"].get<std::int64_t>(), asked_at - 1);
  }

  // Checked again on request although it was checked seconds ago.
  const auto again = check(by_udp.infohash);
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["num_seeders"], 1);
}

TEST_F(TorrentHealth, BrokenTrackersLeaveZeroWithTheCheckTimeAndDieAfterFiveFailures) {
  ScriptedUdpTracker down(false);
  ScriptedUdpTracker too_long(true);
  const auto seeds = dir_->path() / "broken";
  const auto on_down = make_torrent(seeds, "health-down", down.url(), 3);
  const auto on_too_long = make_torrent(seeds, "health-too-long", too_long.url(), 4);
  add_to_store(on_down);
  add_to_store(on_too_long);

  const auto added_at = std::chrono::steady_clock::now();
  for (const auto* torrent : {&on_down, &on_too_long}) {
    const auto asked_at = now();
    const auto checked = check(torrent->infohash, 1);
    ASSERT_FALSE(checked.is_null()) << torrent->name;
    EXPECT_EQ(checked["num_seeders"], 0);
    EXPECT_EQ(checked["num_leechers"], 0);
    EXPECT_GE(checked["last_tracker_check"].get<std::int64_t>(), asked_at - 1);
    const auto found = search(torrent->name);
    EXPECT_EQ(found["num_seeders"], 0);
    EXPECT_GT(found["last_tracker_check"].get<std::int64_t>(), 0);
  }
  EXPECT_GT(too_long.datagrams(), 0);

  // Every failed session counts once; at five the tracker is dead and no longer asked.
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(check(on_down.infohash, 1).is_null());
  // A session of the every-second schedule may still be waiting (30 s, one resend at 15 s).
  std::this_thread::sleep_until(added_at + 32s);
  const auto asked = down.datagrams();
  EXPECT_GE(asked, 5);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(check(on_down.infohash, 1).is_null());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(down.datagrams(), asked);
}

}  // namespace
