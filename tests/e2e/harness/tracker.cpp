// opentracker on 127.0.0.1 for the download tests.
#include "harness/tracker.hpp"

#include <signal.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "harness/files.hpp"
#include "harness/http.hpp"

namespace e2e {

using namespace std::chrono_literals;

// port_ is set first, by declaration order, and serves both -p and -P, TCP and UDP. The empty
// whitelist is written before the start, so no torrent is served until allow; -w gets only the
// file name because the tracker resolves it inside dir.
Tracker::Tracker(const std::filesystem::path& dir) : port_(free_port()), whitelist_(dir / "whitelist") {
  std::filesystem::create_directories(dir);
  write_file(whitelist_, "");
  process_ = std::make_unique<ChildProcess>(
      "opentracker",
      std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port_), "-P", std::to_string(port_), "-d",
                               dir.string(), "-w", whitelist_.filename().string()},
      std::map<std::string, std::string>{}, dir / "opentracker.log");
  // Any HTTP status means it listens; a refused connection during start throws and counts as not
  // yet.
  const bool up = wait_until([&] {
    try {
      return http_request(port_, "GET", "/stats", "", {}, 1s).status > 0;
    } catch (...) {
      return false;
    }
  }, 10s);
  if (!up) throw std::runtime_error("opentracker did not start: " + process_->output());
}

void Tracker::allow(const std::string& infohash_hex) {
  std::ofstream(whitelist_, std::ios::app) << infohash_hex << "\n";
  ::kill(process_->pid(), SIGHUP);
  // Gives the tracker time to reread the whitelist; nothing confirms that it did.
  std::this_thread::sleep_for(1s);
}

std::string Tracker::http_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
std::string Tracker::udp_url() const { return "udp://127.0.0.1:" + std::to_string(port_) + "/announce"; }

int Tracker::scrape(const std::string& infohash_hex, const std::string& field) const {
  // Outside the try, so a bad hex string is not turned into 0.
  const auto infohash = corvane::from_hex(infohash_hex).value();
  try {
    const auto body = http_request(port_, "GET", "/scrape?info_hash=" + percent_encode(infohash), "", {}, 2s).body;
    const auto decoded = corvane::bdecode_compat(body);
    if (!decoded) return 0;
    const auto* files = decoded->find_dict("files");
    // The files dictionary is keyed by the raw hash bytes, not by hex.
    const auto* entry = files ? files->find_dict(infohash) : nullptr;
    return entry ? static_cast<int>(entry->find_int(field).value_or(0)) : 0;
  } catch (...) {
    return 0;
  }
}

std::set<std::pair<std::string, int>> Tracker::peers(const std::string& infohash_hex, int own_port) const {
  const auto infohash = corvane::from_hex(infohash_hex).value();
  // Announces as a leecher (left=1) so the tracker hands out its seeds; compact=1 asks for 6-byte
  // entries. Unlike scrape, network errors here propagate.
  const auto target = "/announce?info_hash=" + percent_encode(infohash) + "&peer_id=" +
                      percent_encode("-TEST-observer-00001") + "&port=" + std::to_string(own_port) +
                      "&uploaded=0&downloaded=0&left=1&compact=1&numwant=200";
  std::set<std::pair<std::string, int>> found;
  const auto body = http_request(port_, "GET", target, "", {}, 5s).body;
  const auto decoded = corvane::bdecode_compat(body);
  if (!decoded) return found;
  const auto compact = decoded->find_string("peers");
  if (!compact) return found;
  for (std::size_t i = 0; i + 6 <= compact->size(); i += 6) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(compact->data() + i);
    const auto ip = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
                    std::to_string(bytes[3]);
    const int port = bytes[4] << 8 | bytes[5];
    // Drops the observer's own entry, and with it any peer on the same port.
    if (port != own_port) found.insert({ip, port});
  }
  return found;
}

}  // namespace e2e
