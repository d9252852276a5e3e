// Health record rules and canonical tracker addresses.
#include <gtest/gtest.h>

#include "core/components/metadata_store/db/health_info.hpp"
#include "core/components/metadata_store/db/tracker_url.hpp"

namespace {

using corvane::HealthInfo;

// A fixed current time passed to every check, so results never depend on the clock.
constexpr std::int64_t NOW = 1700000000;
// 20 bytes of 0x0a; to_string shows the first four as '0a0a0a0a'.
const std::string INFOHASH(20, '\x0a');

HealthInfo health(std::int64_t seeders, std::int64_t leechers, std::int64_t last_check, bool self_checked) {
  return HealthInfo{INFOHASH, seeders, leechers, last_check, self_checked};
}

// A last_check up to 59 seconds ahead of now is still valid and 60 seconds ahead is not; zero
// counts are valid, negative ones are not.
TEST(HealthInfo, Validity) {
  EXPECT_TRUE(health(0, 0, NOW, false).is_valid(NOW));
  EXPECT_TRUE(health(1, 1, NOW + 59, false).is_valid(NOW));
  EXPECT_FALSE(health(1, 1, NOW + 60, false).is_valid(NOW));
  EXPECT_FALSE(health(-1, 1, NOW, false).is_valid(NOW));
  EXPECT_FALSE(health(1, -1, NOW, false).is_valid(NOW));
}

// A self-checked record beats a received one even when older. Between self-checks, 61 seconds
// newer wins, and within 30 seconds more seeders wins. A received record loses to a newer stored
// one and to a self-check an hour old, beats a self-check five hours old, wins when five hours
// newer even with fewer seeders, and when close in time needs more seeders.
TEST(HealthInfo, ReplacementRules) {
  const std::int64_t hour = 3600;
  struct Case {
    const char* name;
    HealthInfo fresh;
    HealthInfo stored;
    bool replaces;
  } cases[] = {
      {"invalid_new_never", health(-1, 5, NOW, true), health(0, 0, NOW - 10 * hour, false), false},
      {"self_checked_over_received", health(1, 1, NOW - hour, true), health(50, 50, NOW, false), true},
      {"self_checked_newer", health(1, 1, NOW, true), health(50, 50, NOW - 61, true), true},
      {"self_checked_same_time_more_seeders", health(51, 0, NOW, true), health(50, 50, NOW - 30, true), true},
      {"self_checked_same_time_fewer", health(49, 99, NOW, true), health(50, 50, NOW - 30, true), false},
      {"received_older_than_stored", health(99, 99, NOW - 61, false), health(1, 1, NOW, false), false},
      {"received_vs_fresh_self_check", health(99, 99, NOW, false), health(1, 1, NOW - hour, true), false},
      {"received_vs_old_self_check_more_seeders", health(99, 99, NOW, false), health(1, 1, NOW - 5 * hour, true), true},
      {"received_much_newer", health(1, 1, NOW, false), health(50, 50, NOW - 5 * hour, false), true},
      {"received_close_in_time_more_seeders", health(51, 1, NOW, false), health(50, 50, NOW - hour, false), true},
      {"received_close_in_time_fewer", health(50, 49, NOW, false), health(50, 50, NOW - hour, false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fresh.should_replace(c.stored, NOW), c.replaces) << c.name;

  HealthInfo other = health(1, 1, NOW, false);
  other.infohash = std::string(20, '\x0b');
  // Records for different infohashes are not comparable: should_replace throws
  // std::invalid_argument.
  EXPECT_THROW(health(1, 1, NOW, false).should_replace(other, NOW), std::invalid_argument);
}

// last_check 0 reads as never checked and a negative one as invalid; equal to now gives just
// checked or just self-checked, 7200 s earlier 2 hours ago, and 120 s later 2 minutes in the
// future.
TEST(HealthInfo, TextForm) {
  EXPECT_EQ(health(5, 3, 0, false).to_string(NOW), "HealthInfo('0a0a0a0a', 5/3, never checked)");
  EXPECT_EQ(health(5, 3, -5, false).to_string(NOW), "HealthInfo('0a0a0a0a', 5/3, invalid time)");
  EXPECT_EQ(health(5, 3, NOW, false).to_string(NOW), "HealthInfo('0a0a0a0a', 5/3, just checked)");
  EXPECT_EQ(health(5, 3, NOW, true).to_string(NOW), "HealthInfo('0a0a0a0a', 5/3, just self-checked)");
  EXPECT_EQ(health(5, 3, NOW - 7200, true).to_string(NOW), "HealthInfo('0a0a0a0a', 5/3, 2 hours ago, self-checked)");
  EXPECT_EQ(health(5, 3, NOW + 120, false).to_string(NOW), "HealthInfo('0a0a0a0a', 5/3, 2 minutes in the future)");
}

// Scheme and host are lowercased, the default port 80 and any query are dropped, trailing slashes
// are trimmed and a udp path is removed. https, wss, udp without a port, http without a path, a
// port above 65535 and a host with consecutive dots give nullopt. In a list joined by commas,
// semicolons, whitespace or %20, the first acceptable address is taken.
TEST(TrackerUrl, Canonicalization) {
  struct Case {
    std::string given;
    std::optional<std::string> canonical;
  } cases[] = {
      {"udp://Tracker.OpenBitTorrent.COM:6969/announce", "udp://tracker.openbittorrent.com:6969"},
      {"http://tracker.example.org:80/announce/", "http://tracker.example.org/announce"},
      {"http://tracker.example.org:8080/announce?passkey=secret", "http://tracker.example.org:8080/announce"},
      {"HTTP://Tracker.Example.Org/a/announce//", "http://tracker.example.org/a/announce"},
      {"https://tracker.example.org/announce", std::nullopt},
      {"udp://tracker.example.org/announce", std::nullopt},
      {"wss://tracker.example.org:443/announce", std::nullopt},
      {"http://tracker.example.org", std::nullopt},
      {"udp://127.0.0.1:1337", "udp://127.0.0.1:1337"},
      {"udp://localhost:70000", std::nullopt},
      {"http://local...host/announce", std::nullopt},
      {"udp://tracker.example.org:1337,", "udp://tracker.example.org:1337"},
      {"bogus;udp://tracker.example.org:1337;http://b.example.org/announce", "udp://tracker.example.org:1337"},
      {"https://a.example.org/x \n%20%20udp://tracker.example.org:1337", "udp://tracker.example.org:1337"},
      {"", std::nullopt},
      {"magnet:?xt=urn:btih:abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::get_uniformed_tracker_url(c.given), c.canonical) << c.given;
}

// parse_tracker_url keeps an explicit port 80, unlike the canonical form, and does no lowercasing:
// an uppercase host raises MalformedTrackerURLException just as https does, with the URL in the
// message.
TEST(TrackerUrl, Parsing) {
  auto udp = corvane::parse_tracker_url("udp://tracker.example.org:1337");
  EXPECT_EQ(udp.scheme, "udp");
  EXPECT_EQ(udp.host, "tracker.example.org");
  EXPECT_EQ(udp.port, 1337);
  auto http = corvane::parse_tracker_url("http://tracker.example.org:80/announce");
  EXPECT_EQ(http.scheme, "http");
  EXPECT_EQ(http.port, 80);
  EXPECT_EQ(http.path, "/announce");

  struct Case {
    std::string url;
    std::string message;
  } errors[] = {
      {"http://Tracker.example.org/announce", "Could not sanitize url (http://Tracker.example.org/announce)."},
      {"https://tracker.example.org/announce", "Could not sanitize url (https://tracker.example.org/announce)."},
  };
  for (const auto& e : errors) {
    try {
      corvane::parse_tracker_url(e.url);
      ADD_FAILURE() << e.url;
    } catch (const corvane::MalformedTrackerURLException& error) {
      EXPECT_EQ(error.what(), e.message);
    }
  }
}

}  // namespace
