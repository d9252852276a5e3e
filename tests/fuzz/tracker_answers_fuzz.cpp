// Tracker answers the health checker reads: UDP connect and scrape answers, and HTTP scrape
// bodies. Either a failure or one health record per infohash asked for, never more.
#include <cstdlib>

#include "core/components/torrent_checker/tracker_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  // How many infohashes were asked for, and which: A..., B..., ...
  std::vector<std::string> infohashes;
  for (int i = 0; i < bytes[1] % 8; ++i) infohashes.emplace_back(20, static_cast<char>('A' + i));
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 2, size - 2);
  corvane::TrackerAnswer answer;
  switch (bytes[0] % 3) {
    case 0:
      (void)corvane::udp_answer_failure(data, corvane::UdpTrackerSession::ACTION_CONNECT, 0x01020304);
      return 0;
    case 1:
      if (corvane::udp_answer_failure(data, corvane::UdpTrackerSession::ACTION_SCRAPE, 0x01020304)) return 0;
      answer = corvane::read_udp_scrape(data, infohashes, 1);
      break;
    case 2:
      answer = corvane::read_http_scrape(data, infohashes, 1);
      break;
  }
  if (!answer.failure && answer.health.size() != infohashes.size()) std::abort();
  if (answer.failure && !answer.health.empty()) std::abort();
  return 0;
}
