// opentracker on 127.0.0.1 for the download tests: HTTP and UDP on one port number, serving only
// the torrents on its whitelist, which it reads inside its directory (it changes its root to it).
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "harness/process.hpp"

namespace e2e {

class Tracker {
 public:
  explicit Tracker(const std::filesystem::path& dir);
  // Puts a torrent on the whitelist; the tracker reads it again on SIGHUP.
  void allow(const std::string& infohash_hex);
  std::string http_url() const;
  std::string udp_url() const;
  // Seeds the tracker knows for a torrent.
  int seeders(const std::string& infohash_hex) const { return scrape(infohash_hex, "complete"); }
  // One count of the tracker's scrape answer ("complete", "incomplete"); 0 when unknown.
  int scrape(const std::string& infohash_hex, const std::string& field) const;
  // The peers (ip, port) the tracker hands out for a torrent, asked as a leecher on `own_port`.
  std::set<std::pair<std::string, int>> peers(const std::string& infohash_hex, int own_port) const;

 private:
  int port_;
  std::filesystem::path whitelist_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace e2e
