// What a knowledge resource may be, checked the same way where the user makes an operation
// (the endpoint) and where a peer's operation arrives (the community).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/components/knowledge/db/knowledge_db.hpp"

namespace corvane::knowledge {

inline constexpr std::size_t MIN_RESOURCE_LENGTH = 2;
inline constexpr std::size_t MAX_RESOURCE_LENGTH = 50;

// A record or request that breaks the rules; the message says which.
class ValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The number of code points of well-formed UTF-8 text; nothing for invalid UTF-8.
std::optional<std::size_t> code_point_count(std::string_view text);
// Well-formed UTF-8 of 2 to 50 code points.
bool is_valid_resource(std::string_view text);
// A resource of the given type: no control characters; a tag has no white space either.
bool has_valid_characters(std::string_view text, std::int64_t type);
// 40 lower-case hexadecimal digits.
bool is_infohash_hex(std::string_view text);
// The text of at most `max_bytes` bytes, cut at a character boundary.
std::string cap_utf8(std::string_view text, std::size_t max_bytes);

// Throws ValidationError: "Tag length should be in range [2..50]" for a subject or object of
// another length; a bad operation, subject type or predicate; a torrent subject that is not a
// lower-case hex infohash; forbidden characters in the object.
void validate_operation(const StatementOperation& operation);

}  // namespace corvane::knowledge
