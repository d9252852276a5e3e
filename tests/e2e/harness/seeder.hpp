// Torrents of generated content, and aria2c seeding them behind a tracker, for the health tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "harness/process.hpp"

namespace e2e {

struct SeedTorrent {
  std::filesystem::path file;  // the .torrent
  std::string infohash;        // hex
  std::string name;
};

// A single-file torrent of 256 KiB + `seed` bytes of content made from `seed`, written with its
// data into `dir`. The same name and seed give the same infohash whatever the tracker (none for
// an empty `tracker`), since the announce address lies outside the info dictionary.
SeedTorrent make_torrent(const std::filesystem::path& dir, const std::string& name, const std::string& tracker,
                         unsigned seed);

// aria2c seeding `torrent` from `interface`. It announces over HTTP only: it is told the HTTP
// address of the same opentracker, which keeps one swarm for its HTTP and UDP sides.
std::unique_ptr<ChildProcess> seed_with_aria2(const SeedTorrent& torrent, const std::string& http_tracker,
                                              const std::filesystem::path& log, const std::string& interface = "127.0.0.2");

}  // namespace e2e
