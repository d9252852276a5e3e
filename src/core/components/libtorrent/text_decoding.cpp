// Character-set handling for torrent names: iconv for named encodings, uchardet for guesses.
#include "core/components/libtorrent/text_decoding.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <algorithm>

#include <iconv.h>
#include <uchardet/uchardet.h>

#include "common/logging.hpp"

namespace corvane::text {
namespace {

// Length of the valid UTF-8 sequence at `position`, 0 when there is none.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t position) {
  // Casting to unsigned keeps bytes of 0x80 and above from becoming negative `char` values.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(position);
  if (lead < 0x80) return 1;
  std::size_t length;
  std::uint32_t code;
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2-, 3- and 4-byte sequences. Continuation
  // bytes (10xxxxxx) and 0xF8 to 0xFF cannot lead.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid.
  if (position + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(position + i) & 0xC0) != 0x80) return 0;
    // Each continuation adds 6 bits. Example: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, length 2. C0 80
    // decodes to 0, which is overlong and rejected.
    code = (code << 6) | (byte(position + i) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
  if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
    return 0;
  return length;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Names that iconv does not know under the spelling torrents use.
std::string iconv_name(std::string_view encoding) {
  auto name = lower(encoding);
  // Lowercasing and turning underscores into dashes lets "UTF_8" or "Latin_1" match the spellings
  // below.
  std::replace(name.begin(), name.end(), '_', '-');
  if (name == "utf8" || name == "utf-8") return "UTF-8";
  if (name == "latin-1" || name == "latin1" || name == "l1" || name == "iso8859-1") return "ISO-8859-1";
  if (name == "cp65001") return "UTF-8";
  if (name == "ascii" || name == "us-ascii") return "ASCII";
  // "windows-" is 8 characters, so "windows-1252" becomes "CP1252". Any other name reaches iconv
  // normalized but otherwise unchanged.
  if (name.starts_with("windows-")) return "CP" + name.substr(8);
  return name;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> decode(std::string_view bytes, std::string_view encoding) {
  const auto name = iconv_name(encoding);
  if (name.empty()) return std::nullopt;
  // UTF-8 input needs no conversion, only validation.
  if (name == "UTF-8") {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  iconv_t converter = iconv_open("UTF-8", name.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // The converter is closed on every return path.
  std::unique_ptr<void, int (*)(iconv_t)> closer(converter, iconv_close);
  // iconv takes non-const `char**`, so the input is copied into a writable buffer.
  std::string input(bytes);
  // Each input byte starts with room for four output bytes. On E2BIG the buffer doubles, and `out`
  // is rebuilt from the used count because `resize` may move the data.
  std::string output(input.size() * 4 + 16, '\0');
  char* in = input.data();
  std::size_t in_left = input.size();
  char* out = output.data();
  std::size_t out_left = output.size();
  while (in_left > 0) {
    if (iconv(converter, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) {
      // Any error other than a full buffer, such as an invalid or incomplete input sequence, fails
      // the decode.
      if (errno != E2BIG) return std::nullopt;
      const auto used = static_cast<std::size_t>(out - output.data());
      output.resize(output.size() * 2);
      out = output.data() + used;
      out_left = output.size() - used;
    }
  }
  // A call with null input flushes any pending shift-state bytes into the output.
  if (iconv(converter, nullptr, nullptr, &out, &out_left) == static_cast<std::size_t>(-1)) return std::nullopt;
  output.resize(static_cast<std::size_t>(out - output.data()));
  if (!is_valid_utf8(output)) return std::nullopt;
  return output;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Latin-1 bytes equal their code points. Example: 0xE9 becomes 0xC0|3 = C3 and 0x80|0x29 =
      // A9.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string ascii_filter(std::string_view bytes) {
  static const auto logger = common::get_logger("TorrentDef");
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    // NUL and every byte above 127 become '?', each logged at debug level.
    if (b >= 1 && b <= 127) {
      out += c;
    } else {
      logger->debug("Bad character 0x{:X}", b);
      out += '?';
    }
  }
  return out;
}

std::optional<std::string> decode_with_detection(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(uchardet_new(), uchardet_delete);
  if (!detector) return std::nullopt;
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return std::nullopt;
  uchardet_data_end(detector.get());
  const char* charset = uchardet_get_charset(detector.get());
  // An empty or null charset means uchardet made no guess. A guessed name still passes through
  // `iconv_name` and UTF-8 validation in `decode`.
  if (!charset || !*charset) return std::nullopt;
  return decode(bytes, charset);
}

std::string utf8_or_latin1(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // This fallback cannot fail, since every byte has a Latin-1 meaning.
  return latin1_to_utf8(bytes);
}

std::string utf8_ignoring_errors(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      // Invalid bytes are skipped one at a time, so "a\xFFb" yields "ab". A truncated sequence at
      // the end is dropped byte by byte.
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace corvane::text
