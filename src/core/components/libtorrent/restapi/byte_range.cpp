// Range header parsing: no lenience, since a misread range sends the wrong bytes.
#include "core/components/libtorrent/restapi/byte_range.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace corvane {

namespace {

// Only spaces and tabs are removed, at both ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only, at most 18 of them (no sign, no blanks, no overflow).
std::optional<std::int64_t> number(std::string_view text) {
  // Eighteen digits stay below 10^18, which is under the int64 maximum of about 9.2 × 10^18, so
  // the loop cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

RangeHeader parse_range_header(std::optional<std::string_view> header) {
  RangeHeader parsed;
  if (!header) return parsed;
  // This is set as soon as a header exists, so a malformed header reads as present but not valid,
  // and resolve_byte_range refuses it.
  parsed.present = true;
  auto text = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (text.size() < unit.size()) return parsed;
  // The unit is compared without regard to case, so "Bytes=" passes.
  for (std::size_t i = 0; i < unit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != unit[i]) return parsed;
  text = trim(text.substr(unit.size()));
  // One range per request: a set of ranges would need a multipart answer.
  if (text.find(',') != std::string_view::npos) return parsed;
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return parsed;
  const auto before = trim(text.substr(0, dash));
  const auto after = trim(text.substr(dash + 1));
  // "-500" means the last 500 bytes. A bare "-" fails because number() refuses empty text.
  if (before.empty()) {
    parsed.suffix = number(after);
    parsed.valid = parsed.suffix.has_value();
    return parsed;
  }
  parsed.first = number(before);
  if (!parsed.first) return parsed;
  if (!after.empty()) {
    parsed.last = number(after);
    // A reversed range such as "5-3" is invalid.
    if (!parsed.last || *parsed.last < *parsed.first) return parsed;
  }
  parsed.valid = true;
  return parsed;
}

std::optional<ByteRange> resolve_byte_range(const RangeHeader& header, std::int64_t size) {
  // Without a header the whole file is sent.
  ByteRange range{0, size};
  if (header.present) {
    if (!header.valid) return std::nullopt;
    if (header.suffix) {
      if (*header.suffix == 0) return std::nullopt;
      // Size 1000 and suffix 200 give [800, 1000), and a suffix larger than the size starts at 0.
      range.start = std::max<std::int64_t>(0, size - *header.suffix);
    } else {
      range.start = *header.first;
      // An end past the file is clamped, so "0-4999" on 1000 bytes gives [0, 1000).
      if (header.last) range.stop = std::min(*header.last + 1, size);
    }
  }
  // This refuses an empty file, even without a header, and a start at or past the end, such as
  // "1000-" on 1000 bytes.
  if (!(range.start < range.stop && range.start >= 0 && range.start < size && range.stop > 0 && range.stop <= size))
    return std::nullopt;
  return range;
}

}  // namespace corvane
