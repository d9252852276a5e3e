// Tracker URL canonicalization with RE2.
#include "core/components/metadata_store/db/tracker_url.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace corvane {
namespace {

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 127 valid input for
// tolower.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compiled once on first use. It captures scheme, host, port and the rest, and accepts secure
// schemes that canonicalize_piece later rejects.
const RE2& url_pattern() {
  // scheme, host (domain name, localhost or dotted IPv4), optional port, optional path.
  static const RE2 pattern(
      "(?i)^((?:http|udp|wss)s?)://"
      "((?:(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+(?:[a-z]{2,6}\\.?|[a-z0-9-]{2,}\\.?))"
      "|localhost|\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})"
      "(?::(\\d+))?"
      "(/?|[/?]\\S+)$");
  if (!pattern.ok()) throw std::logic_error("Invalid tracker URL pattern: " + pattern.error());
  return pattern;
}

// Pieces of the text: separated by runs of line breaks, NUL, white space and semicolons, each
// run possibly followed by "%20"s.
std::vector<std::string> split_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t i = 0;
  auto is_separator = [](char c) {
    return c == '\r' || c == '\n' || c == '\0' || c == ' ' || c == '\t' || c == ';' || c == '\v' || c == '\f';
  };
  // A run of separators ends the current piece, and "%20"s right after it are skipped. For example
  // "a;; %20b" gives "a" and "b". A leading or trailing separator yields an empty piece, which
  // canonicalize_piece rejects.
  while (i < text.size()) {
    if (is_separator(text[i])) {
      while (i < text.size() && is_separator(text[i])) ++i;
      while (text.substr(i, 3) == "%20") i += 3;
      pieces.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += text[i++];
  }
  pieces.push_back(std::move(current));
  return pieces;
}

std::optional<std::string> canonicalize_piece(std::string piece) {
  // Trailing commas, asterisks, dots and colons are stripped before matching.
  while (!piece.empty() && (piece.back() == ',' || piece.back() == '*' || piece.back() == '.' || piece.back() == ':'))
    piece.pop_back();
  if (piece.empty() || piece.find("...") != std::string::npos) return std::nullopt;
  std::string scheme, host, port_text, rest;
  if (!RE2::FullMatch(piece, url_pattern(), &scheme, &host, &port_text, &rest)) return std::nullopt;
  scheme = lower(scheme);
  host = lower(host);
  if (scheme != "udp" && scheme != "http") return std::nullopt;
  std::optional<long> port;
  if (!port_text.empty()) {
    // More than five digits are rejected before stol, which keeps the conversion in range.
    if (port_text.size() > 5) return std::nullopt;
    port = std::stol(port_text);
    if (*port > 65535) return std::nullopt;
  }
  // The query string and fragment are cut, so a rest of "/announce/?x=1" gives the path
  // "/announce/".
  std::string path = rest.substr(0, rest.find_first_of("?#"));
  // A UDP address keeps only host and port; its path is dropped, and a missing port rejects the
  // piece.
  if (scheme == "udp") {
    if (!port) return std::nullopt;
    return "udp://" + host + ":" + std::to_string(*port);
  }
  if (!port) port = 80;
  // The path is empty only when the rest was empty or began with "?" or "#". A lone "/" passes
  // this check and is then stripped, so the result has no path.
  if (path.empty()) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (*port == 80) return "http://" + host + path;
  return "http://" + host + ":" + std::to_string(*port) + path;
}

}  // namespace

// The first piece that canonicalizes wins, and later pieces are never examined.
std::optional<std::string> get_uniformed_tracker_url(std::string_view text) {
  for (auto& piece : split_pieces(text)) {
    if (auto url = canonicalize_piece(std::move(piece))) return url;
  }
  return std::nullopt;
}

TrackerAddress parse_tracker_url(std::string_view given) {
  std::string url(given);
  if (lower(url.substr(0, 7)) == "http://") {
    // An explicit ":80/" becomes "/", so a URL spelled with the default port compares equal to its
    // canonical form.
    if (const auto at = url.find(":80/"); at != std::string::npos) url.replace(at, 4, "/");
  }
  // Only text that is already canonical, apart from that port, is accepted.
  if (get_uniformed_tracker_url(url) != url) throw MalformedTrackerURLException("Could not sanitize url (" + url + ").");
  std::string scheme, host, port_text, rest;
  // The match is not checked again, because the canonical comparison above already required it.
  RE2::FullMatch(url, url_pattern(), &scheme, &host, &port_text, &rest);
  if (scheme != "udp" && scheme != "http") throw MalformedTrackerURLException("Unexpected tracker type (" + scheme + ").");
  TrackerAddress address{scheme, host, 0, ""};
  if (scheme == "udp") {
    if (port_text.empty()) throw MalformedTrackerURLException("No port number for UDP tracker URL (" + url + ").");
    address.port = static_cast<std::uint16_t>(std::stoi(port_text));
    return address;
  }
  address.port = port_text.empty() ? 80 : static_cast<std::uint16_t>(std::stoi(port_text));
  address.path = rest;
  if (address.path.empty())
    throw MalformedTrackerURLException("Missing announce path for HTTP tracker url (" + url + ").");
  return address;
}

}  // namespace corvane
