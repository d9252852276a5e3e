// Canonical tracker addresses: every tracker table and every health check keys trackers by
// this form, so the same tracker written in different ways is one tracker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace corvane {

class MalformedTrackerURLException : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// The first usable tracker URL in `text`, canonicalized: "udp://host:port" or
// "http://host[:port]/path" (port 80 left out). Nothing when no piece qualifies.
std::optional<std::string> get_uniformed_tracker_url(std::string_view text);

struct TrackerAddress {
  std::string scheme;  // "udp" or "http"
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // empty for UDP
};

// Splits a canonical tracker URL; throws MalformedTrackerURLException with the reason.
TrackerAddress parse_tracker_url(std::string_view url);

}  // namespace corvane
