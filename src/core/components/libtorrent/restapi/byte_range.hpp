// The HTTP "Range" header of the stream route: one byte range per request, parsed strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// A "Range" header as written, before the file size is known.
struct RangeHeader {
  bool present = false;
  bool valid = false;                 // "bytes=" and exactly one well-formed range
  std::optional<std::int64_t> first;  // "first-" or "first-last"
  std::optional<std::int64_t> last;   // inclusive
  std::optional<std::int64_t> suffix; // "-suffix": the last bytes
};

RangeHeader parse_range_header(std::optional<std::string_view> header);

// The bytes [start, stop) to send of a file of `size` bytes, or nothing when the request
// cannot be satisfied: a malformed header, several ranges, a start at or past the end, an
// empty range (an empty file has none).
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  bool operator==(const ByteRange&) const = default;
};
std::optional<ByteRange> resolve_byte_range(const RangeHeader& header, std::int64_t size);

}  // namespace corvane
