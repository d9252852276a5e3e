// Small file and text helpers shared by the black-box tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace e2e {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `content`, creating the parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);

// `size` bytes, the same for the same seed (content for torrents that tests compare).
std::string random_bytes(std::size_t size, unsigned seed);

// Percent-encodes everything but unreserved URL characters.
std::string percent_encode(const std::string& text);

// Standard Base64 with padding.
std::string base64(const std::string& bytes);

// A single-file torrent, bencoded by hand; `salt` makes the infohash unique.
std::string torrent_file(const std::string& name, std::int64_t length, char salt);

}  // namespace e2e
