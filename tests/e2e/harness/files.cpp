// Small file and text helpers shared by the black-box tests.
#include "harness/files.hpp"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace e2e {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads in binary mode to the end of the stream; a file that fails to open gives an empty string
  // just like an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // A bare file name has no parent path, so no folder is created for it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  // A fixed seed makes equal seeds give equal bytes on every run; each draw fills eight bytes.
  std::mt19937_64 generator(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto value = generator();
    std::memcpy(data.data() + i, &value, 8);
  }
  return data;
}

std::string percent_encode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    // Keeps letters, digits and the four unreserved marks; any other byte is split into its high
    // and low nibble, so a space (0x20) becomes "%20".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  // One or two leftover bytes are padded with '=': "Ma" gives the 6-bit groups 19, 22 and 4, so
  // "TWE=".
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

std::string torrent_file(const std::string& name, std::int64_t length, char salt) {
  const std::int64_t piece = 16384;
  // One 20-byte hash per piece, rounded up and all set to salt: 40000 bytes need 3 pieces, so 60
  // bytes. A different salt changes the info dictionary and so its hash.
  const auto pieces = std::string(static_cast<std::size_t>(20 * ((length + piece - 1) / piece)), salt);
  const std::string info = "d6:lengthi" + std::to_string(length) + "e4:name" + std::to_string(name.size()) + ":" + name +
                           "12:piece lengthi" + std::to_string(piece) + "e6:pieces" + std::to_string(pieces.size()) +
                           ":" + pieces + "e";
  return "d8:announce35:udp://tracker.example.org:6969/path13:creation datei1600000000e4:info" + info + "e";
}

}  // namespace e2e
