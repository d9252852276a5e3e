// Resource rules of the knowledge graph.
#include "core/components/knowledge/db/validation.hpp"

#include <fmt/format.h>

#include "core/components/metadata_store/db/search_rank.hpp"

namespace corvane::knowledge {

namespace {

// Rejects the C0 controls below 0x20 and the range 0x7f to 0x9f, which covers DEL and the C1
// controls; tab and newline are under 0x20, so they are rejected too.
bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

}  // namespace

// Counts code points, not bytes. For example, "é" is two bytes but counts as 1. Text that
// utf8_code_points cannot decode gives nullopt rather than a count.
std::optional<std::size_t> code_point_count(std::string_view text) {
  const auto codes = metadata::utf8_code_points(text);
  if (!codes) return std::nullopt;
  return codes->size();
}

// The bounds count code points. So "a" (1) fails and "ab" (2) passes, and 50 two-byte characters
// pass even though they take 100 bytes. Invalid UTF-8 has no count, so it fails.
bool is_valid_resource(std::string_view text) {
  const auto length = code_point_count(text);
  return length && *length >= MIN_RESOURCE_LENGTH && *length <= MAX_RESOURCE_LENGTH;
}

// Control characters are refused for every type. Unicode white space is refused only when the type
// is TAG, so a title such as "Big Buck Bunny" passes while the same text as a tag fails.
bool has_valid_characters(std::string_view text, std::int64_t type) {
  const auto codes = metadata::utf8_code_points(text);
  if (!codes) return false;
  for (const char32_t code : *codes) {
    if (is_control(code)) return false;
    if (type == TAG && metadata::is_unicode_space(code)) return false;
  }
  return true;
}

// Upper-case digits are rejected, so callers that accept mixed case must lower-case the text
// first, as the endpoint's path_infohash does.
bool is_infohash_hex(std::string_view text) {
  if (text.size() != 40) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Text is cut only when it is longer than max_bytes. For example, with max_bytes 4 and "abcé" (5
// bytes, é = 0xC3 0xA9), byte 4 is the continuation 0xA9, so end steps back to 3 and the result is
// "abc".
std::string cap_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Step back over continuation bytes so no character is cut in half.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The checks run in a fixed order and the first failure decides the message, so a bad-length
// resource reports length even if it also has a bad type. Objects are checked against the
// predicate as their type, and subjects against subject_type.
void validate_operation(const StatementOperation& operation) {
  if (!is_valid_resource(operation.subject) || !is_valid_resource(operation.object))
    throw ValidationError(fmt::format("Tag length should be in range [{}..{}]", MIN_RESOURCE_LENGTH, MAX_RESOURCE_LENGTH));
  if (operation.operation != ADD && operation.operation != REMOVE)
    throw ValidationError(fmt::format("Unknown operation: {}", operation.operation));
  if (!is_resource_type(operation.subject_type))
    throw ValidationError(fmt::format("Unknown subject type: {}", operation.subject_type));
  if (!is_resource_type(operation.predicate))
    throw ValidationError(fmt::format("Unknown predicate: {}", operation.predicate));
  if (operation.subject_type == TORRENT && !is_infohash_hex(operation.subject))
    throw ValidationError("A torrent subject must be 40 lower-case hexadecimal digits");
  if (!has_valid_characters(operation.object, operation.predicate) ||
      !has_valid_characters(operation.subject, operation.subject_type))
    throw ValidationError("Forbidden characters in a resource");
}

}  // namespace corvane::knowledge
