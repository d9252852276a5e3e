/*
 * Converts between local paths and "file:" URIs, with the percent-encoding both directions need.
 * path_to_url makes the path absolute, switches it to '/' separators and encodes it. url_to_path
 * strips the scheme and an optional host before decoding, and url_is_valid_file checks that result
 * on disk.
 */
#include "core/utilities/uri.hpp"

#include <cctype>

namespace corvane {

std::string percent_encode(std::string_view text, std::string_view safe) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 positive, so isalnum gets a valid argument
  // and both nibbles index 0..15; for example, byte 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only a '%' followed by two hex digits is decoded; "%zz" or a lone '%' is copied unchanged.
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string path_to_url(const std::filesystem::path& path) {
  return "file://" + percent_encode(std::filesystem::absolute(path).generic_string(), "/");
}

std::filesystem::path url_to_path(std::string_view uri) {
  std::string_view rest = uri;
  // The scheme match ignores case, so "FILE:" is stripped too; text without the scheme is taken as
  // a path as it is.
  if (rest.size() >= 5 && scheme_from_url(rest) == "file") rest.remove_prefix(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // "file://host/path": only an empty host or "localhost" names this machine.
    const auto slash = rest.find('/');
    const auto host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!host.empty() && host != "localhost") return std::filesystem::path("//" + std::string(host)) / percent_decode(rest.substr(1));
  }
  return std::filesystem::path(percent_decode(rest));
}

std::string scheme_from_url(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return scheme;
}

bool url_is_valid_file(std::string_view uri) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable file give false instead of throwing.
  return std::filesystem::is_regular_file(url_to_path(uri), ec) && !ec;
}

}  // namespace corvane
