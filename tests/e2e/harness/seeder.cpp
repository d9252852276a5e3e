// Generated torrents and an aria2c seeder.
#include "harness/seeder.hpp"

#include <map>
#include <vector>

#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/torrent_def.hpp"
#include "harness/files.hpp"

namespace e2e {

// The content is random_bytes(256 KiB + seed, seed), so seed 3 gives 262147 bytes and distinct
// seeds give distinct sizes. An empty tracker leaves the announce key out of the torrent.
SeedTorrent make_torrent(const std::filesystem::path& dir, const std::string& name, const std::string& tracker,
                         unsigned seed) {
  const auto data = dir / name;
  write_file(data, random_bytes(256 * 1024 + seed, seed));
  corvane::BencodeValue params = corvane::BencodeValue::dict();
  if (!tracker.empty()) params.set("announce", tracker);
  const auto file = dir / (name + ".torrent");
  const auto created = corvane::create_torrent_file({data}, params, file);
  return {file, corvane::to_hex(created.infohash), name};
}

std::unique_ptr<ChildProcess> seed_with_aria2(const SeedTorrent& torrent, const std::string& http_tracker,
                                              const std::filesystem::path& log, const std::string& interface) {
  // Excluding every tracker named in the torrent leaves http_tracker as the only one, and with
  // DHT, local discovery, peer exchange and IPv6 off, that tracker is the only way peers find it.
  // Checking integrity over the file already in place lets it seed that data; it reannounces every
  // 5 seconds.
  std::vector<std::string> arguments = {"--bt-exclude-tracker=*", "--bt-tracker=" + http_tracker,
      "--dir=" + torrent.file.parent_path().string(), "--interface=" + interface, "--enable-dht=false",
      "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--disable-ipv6=true",
      "--listen-port=" + std::to_string(free_port()), "--console-log-level=warn", "--summary-interval=0",
      "--check-integrity=true", "--seed-ratio=0.0", "--bt-tracker-interval=5", torrent.file.string()};
  return std::make_unique<ChildProcess>("aria2c", arguments, std::map<std::string, std::string>{}, log);
}

}  // namespace e2e
