// Small file and text helpers shared by the black-box tests.
#pragma once

#include <cstddef>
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

}  // namespace e2e
