// Turning the byte strings of torrent names and paths into UTF-8 text: UTF-8 check, decoding
// from a named character set, character-set detection and the ASCII fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` from the character set named `encoding` ("utf-8", "gbk", "latin-1", ...) into
// UTF-8; nothing when the name is not recognised or the bytes are not valid in it.
std::optional<std::string> decode(std::string_view bytes, std::string_view encoding);

// Every byte as the Latin-1 character of the same number (never fails).
std::string latin1_to_utf8(std::string_view bytes);

// Bytes 1 to 127 stay, every other byte becomes "?" (each logged at debug level).
std::string ascii_filter(std::string_view bytes);

// UTF-8 when valid, else decoded with the character set a detector reports; nothing when the
// detector reports none or its answer does not decode.
std::optional<std::string> decode_with_detection(std::string_view bytes);

// UTF-8 when valid, else one character per byte: text that is always printable as JSON.
std::string utf8_or_latin1(std::string_view bytes);

// Drops the sequences that are not valid UTF-8.
std::string utf8_ignoring_errors(std::string_view bytes);

}  // namespace corvane::text
