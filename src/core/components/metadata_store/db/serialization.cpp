// Writing, reading and checking signed metadata records. All integers are big-endian.
#include "core/components/metadata_store/db/serialization.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace corvane::metadata {
namespace {

// The fixed start of every record: u16 kind, u16 flags and the author key. from_signed_blob needs
// at least this many bytes before it can swap the key out at offset 4.
constexpr std::size_t HEADER_SIZE = 2 + 2 + RECORD_KEY_SIZE;  // 68
// Upper bound of a u64 field on read: 2^63 − 1. A value such as 0x8000000000000000 is rejected
// instead of turning negative where the database keeps it signed.
constexpr std::uint64_t MAX_STORED = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Writes two lowercase hex digits per byte, high nibble first, so byte 0x3f gives "3f". In this
// file it only builds the text of KeysMismatchException.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 0xf];
  }
  return text;
}

// Appends fields to one growing buffer in wire order. take() moves the buffer out, so call it
// once, after the last field.
class Writer {
 public:
  void u16(std::uint16_t value) { put(value, 2); }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  // The length must match exactly. A short key or hash throws rather than being padded, because
  // the reader takes the same fixed count of bytes without any length before them.
  void fixed(std::string_view bytes, std::size_t size, const char* field) {
    if (bytes.size() != size)
      throw MalformedRecordException(fmt::format("Field {} must have {} bytes, not {}", field, size, bytes.size()));
    out_ += bytes;
  }
  // A length-prefixed field: a u32 byte count, then the bytes. "abc" becomes the four bytes of the
  // number 3 followed by the three characters. Anything longer than the u32 range throws.
  void varbytes(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw MalformedRecordException("Field too long");
    u32(static_cast<std::uint32_t>(bytes.size()));
    out_ += bytes;
  }
  std::string take() { return std::move(out_); }

 private:
  // Emits the low `bytes` bytes of value, most significant first: u16(0x1234) writes 0x12 then
  // 0x34. Higher bits beyond `bytes` are dropped.
  void put(std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_ += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  std::string out_;
};

// Reads fields forward from `offset` over a view it does not own, so the data must outlive the
// reader. Each read checks the remaining length first and advances only on success. offset() after
// the last field is therefore where the next part starts.
class Reader {
 public:
  Reader(std::string_view data, std::size_t offset) : data_(data), offset_(offset) {}

  std::uint16_t u16(const char* field) { return static_cast<std::uint16_t>(get(2, field)); }
  std::uint32_t u32(const char* field) { return static_cast<std::uint32_t>(get(4, field)); }
  // A u64 field that the database keeps as a signed 64-bit integer.
  std::uint64_t u64(const char* field) {
    const auto value = get(8, field);
    if (value > MAX_STORED) throw MalformedRecordException(fmt::format("Field {} is out of range: {}", field, value));
    return value;
  }
  // Returns a copy, so the payload does not keep referring into the input buffer.
  std::string fixed(std::size_t size, const char* field) {
    need(size, field);
    std::string bytes(data_.substr(offset_, size));
    offset_ += size;
    return bytes;
  }
  // The u32 read first decides how many bytes fixed takes. A length larger than what is left
  // throws MalformedRecordException instead of reading past the end.
  std::string varbytes(const char* field) { return fixed(u32(field), field); }
  // A length-prefixed field that must also be well-formed UTF-8. Binary fields such as binary_data
  // use varbytes instead.
  std::string text(const char* field) {
    auto bytes = varbytes(field);
    if (!is_valid_utf8(bytes)) throw MalformedRecordException(fmt::format("Field {} is not valid UTF-8", field));
    return bytes;
  }
  std::size_t offset() const { return offset_; }

 private:
  // The offset test comes first so that data_.size() - offset_ cannot wrap when offset_ is past
  // the end. For example, with size 10 and offset 8, needing 4 leaves 2, so it throws.
  void need(std::size_t size, const char* field) {
    if (offset_ > data_.size() || data_.size() - offset_ < size)
      throw MalformedRecordException(fmt::format("Record is truncated in field {}: {} bytes needed, {} left", field,
                                                 size, offset_ > data_.size() ? 0 : data_.size() - offset_));
  }
  // Assembles the value big-endian: bytes 01 02 give (1 << 8) | 2 = 258.
  std::uint64_t get(int bytes, const char* field) {
    need(static_cast<std::size_t>(bytes), field);
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(data_[offset_ + i]);
    offset_ += static_cast<std::size_t>(bytes);
    return value;
  }

  std::string_view data_;
  std::size_t offset_;
};

// Torrent fields shared by REGULAR_TORRENT and CHANNEL_TORRENT, in the order read_torrent_fields
// expects: 20-byte infohash, u64 size, u32 date, then title, tags and tracker info, each with its
// length.
void write_torrent_fields(Writer& out, const Payload& p) {
  out.fixed(p.infohash, INFOHASH_SIZE, "infohash");
  out.u64(p.size);
  out.u32(p.torrent_date);
  out.varbytes(p.title);
  out.varbytes(p.tags);
  out.varbytes(p.tracker_info);
}

// The mirror of write_torrent_fields. The three texts are also checked for UTF-8 here.
void read_torrent_fields(Reader& in, Payload& p) {
  p.infohash = in.fixed(INFOHASH_SIZE, "infohash");
  p.size = in.u64("size");
  p.torrent_date = in.u32("torrent_date");
  p.title = in.text("title");
  p.tags = in.text("tags");
  p.tracker_info = in.text("tracker_info");
}

}  // namespace

// Built once on first use and shared. is_free_for_all compares a record's key against this string.
const std::string& null_key() {
  static const std::string key(RECORD_KEY_SIZE, '\0');
  return key;
}

const std::string& null_signature() {
  static const std::string signature(SIGNATURE_SIZE, '\0');
  return signature;
}

KeysMismatchException::KeysMismatchException(std::string_view expected, std::string_view given)
    : CorvaneException(fmt::format("Public key of the payload {} does not match the signing key {}", hex(expected),
                                   hex(given))) {}

// Only the kinds listed here may be parsed. Abstract ones such as TYPELESS or CHANNEL_NODE are
// rejected on read, though serialize_unsigned can write them.
bool is_readable_kind(std::uint16_t kind) {
  switch (kind) {
    case COLLECTION_NODE:
    case CHANNEL_DESCRIPTION:
    case CHANNEL_THUMBNAIL:
    case REGULAR_TORRENT:
    case CHANNEL_TORRENT:
    case DELETED:
      return true;
    default:
      return false;
  }
}

// Layout: kind, flags, key. DELETED then ends with its delete signature. Every other kind adds
// id_, origin_id and timestamp, then its own fields. The signature field is never included, so
// these are exactly the bytes that sign_payload signs and verify_payload checks.
std::string serialize_unsigned(const Payload& p) {
  Writer out;
  out.u16(p.metadata_type);
  out.u16(p.reserved_flags);
  out.fixed(p.public_key, RECORD_KEY_SIZE, "public_key");
  // A deletion record carries no id or timestamps. parse_record takes the same branch, so the two
  // must change together.
  if (p.metadata_type == DELETED) {
    out.fixed(p.delete_signature, SIGNATURE_SIZE, "delete_signature");
    return out.take();
  }
  out.u64(p.id_);
  out.u64(p.origin_id);
  out.u64(p.timestamp);
  switch (p.metadata_type) {
    case CHANNEL_DESCRIPTION:
      out.varbytes(p.json_text);
      break;
    case CHANNEL_THUMBNAIL:
      out.varbytes(p.binary_data);
      out.varbytes(p.data_type);
      break;
    case COLLECTION_NODE:
      out.varbytes(p.title);
      out.varbytes(p.tags);
      out.u64(p.num_entries);
      break;
    case REGULAR_TORRENT:
      write_torrent_fields(out, p);
      break;
    case CHANNEL_TORRENT:
      write_torrent_fields(out, p);
      out.u64(p.num_entries);
      out.u64(p.start_timestamp);
      break;
    default:
      // The abstract kinds carry only the node fields.
      break;
  }
  return out.take();
}

// The signature length is checked here because the reader always takes exactly SIGNATURE_SIZE
// bytes after the fields.
std::string serialized(const Payload& payload) {
  auto bytes = serialize_unsigned(payload);
  if (payload.signature.size() != SIGNATURE_SIZE)
    throw MalformedRecordException(fmt::format("Field signature must have {} bytes", SIGNATURE_SIZE));
  bytes += payload.signature;
  return bytes;
}

// Signs the unsigned bytes, so any field changed afterwards breaks the signature. The key check
// comes first, so a payload is not signed with a key other than its stated author's.
void sign_payload(Payload& payload, const MetadataKey& key) {
  const auto key_bytes = key.record_public_key();
  if (key_bytes != payload.public_key) throw KeysMismatchException(payload.public_key, key_bytes);
  payload.signature = key.sign(serialize_unsigned(payload));
}

// After this, verify_payload and the readers accept the record without a cryptographic check.
void make_unsigned(Payload& payload) {
  payload.public_key = null_key();
  payload.signature = null_signature();
}

// The empty test runs first, so a payload never given a signature is reported as such even when it
// is free-for-all. Other non-free-for-all payloads are verified against their re-serialized bytes.
void verify_payload(const Payload& payload) {
  if (payload.signature.empty()) throw InvalidSignatureException("Tried to create payload without signature");
  if (payload.is_free_for_all()) {
    if (payload.signature != null_signature())
      throw InvalidSignatureException("Tried to create FFA payload with non-null signature");
    return;
  }
  if (!verify_record_signature(payload.public_key, serialize_unsigned(payload), payload.signature))
    throw InvalidSignatureException("Tried to create payload with wrong signature");
}

namespace {

// One record read without its signature check: the payload, where its signed bytes end and
// where the record ends.
struct ParsedRecord {
  Payload payload;
  std::size_t signed_end = 0;
  std::size_t end = 0;
};

// The kind is checked before any other field, so an unknown kind gives UnknownBlobTypeException
// even when the rest is broken too. signed_end is taken before the signature, so verification
// covers exactly the signed bytes. The free-for-all rule is applied here so that every read path
// shares it.
ParsedRecord parse_record(std::string_view data, std::size_t offset) {
  Reader in(data, offset);
  Payload p;
  p.metadata_type = in.u16("metadata_type");
  if (!is_readable_kind(p.metadata_type))
    throw UnknownBlobTypeException(fmt::format("Unknown metadata type {}", p.metadata_type));
  p.reserved_flags = in.u16("reserved_flags");
  p.public_key = in.fixed(RECORD_KEY_SIZE, "public_key");
  if (p.metadata_type == DELETED) {
    p.delete_signature = in.fixed(SIGNATURE_SIZE, "delete_signature");
  } else {
    p.id_ = in.u64("id_");
    p.origin_id = in.u64("origin_id");
    p.timestamp = in.u64("timestamp");
    switch (p.metadata_type) {
      case CHANNEL_DESCRIPTION:
        p.json_text = in.text("json_text");
        break;
      case CHANNEL_THUMBNAIL:
        p.binary_data = in.varbytes("binary_data");
        p.data_type = in.text("data_type");
        break;
      case COLLECTION_NODE:
        p.title = in.text("title");
        p.tags = in.text("tags");
        p.num_entries = in.u64("num_entries");
        break;
      case REGULAR_TORRENT:
        read_torrent_fields(in, p);
        break;
      case CHANNEL_TORRENT:
        read_torrent_fields(in, p);
        p.num_entries = in.u64("num_entries");
        p.start_timestamp = in.u64("start_timestamp");
        break;
      default:
        break;
    }
  }
  const std::size_t signed_end = in.offset();
  p.signature = in.fixed(SIGNATURE_SIZE, "signature");
  if (p.is_free_for_all() && p.signature != null_signature())
    throw InvalidSignatureException("Tried to create FFA payload with non-null signature");
  return {std::move(p), signed_end, in.offset()};
}

// Verifies the bytes as received, from the record's start up to signed_end, instead of
// re-serializing the parsed payload.
bool signature_holds(std::string_view data, std::size_t offset, const ParsedRecord& record) {
  const auto& p = record.payload;
  return p.is_free_for_all() || verify_record_signature(p.public_key, data.substr(offset, record.signed_end - offset), p.signature);
}

}  // namespace

// The returned offset is where the next record of a squashed blob starts.
std::pair<Payload, std::size_t> read_payload_with_offset(std::string_view data, std::size_t offset) {
  auto record = parse_record(data, offset);
  if (!signature_holds(data, offset, record))
    throw InvalidSignatureException("Tried to create payload with wrong signature");
  return {std::move(record.payload), record.end};
}

// Parsing is sequential, because each record's length is known only after reading it. The costlier
// signature checks then go to first_failing over the records parsed so far.
std::vector<Payload> read_payloads(std::string_view data) {
  std::vector<std::size_t> offsets;
  std::vector<ParsedRecord> records;
  std::exception_ptr parse_error;
  for (std::size_t offset = 0; offset < data.size();) {
    try {
      records.push_back(parse_record(data, offset));
    } catch (...) {
      parse_error = std::current_exception();
      break;
    }
    offsets.push_back(offset);
    offset = records.back().end;
  }
  // The records before a faulty one are checked first, so that the error is the one the reader
  // meets first in the blob.
  const auto bad = first_failing(records.size(), [&](std::size_t i) { return signature_holds(data, offsets[i], records[i]); });
  // For example, with records 0–4 parsed, record 5 truncated and record 2 badly signed, the
  // signature error is the one thrown.
  if (bad < records.size()) throw InvalidSignatureException("Tried to create payload with wrong signature");
  if (parse_error) std::rethrow_exception(parse_error);
  std::vector<Payload> payloads;
  payloads.reserve(records.size());
  for (auto& record : records) payloads.push_back(std::move(record.payload));
  return payloads;
}

// With the check, the input must be exactly one record; trailing bytes throw.
Payload from_signed_blob(std::string_view data, bool check_signature) {
  if (check_signature) {
    auto [payload, end] = read_payload_with_offset(data, 0);
    if (end != data.size()) throw MalformedRecordException("Bytes left after the record");
    return payload;
  }
  // Without the check: parse with a zero key so verification is skipped, then restore it.
  if (data.size() < HEADER_SIZE) throw MalformedRecordException("Record is truncated");
  std::string copy(data);
  const std::string key = copy.substr(4, RECORD_KEY_SIZE);
  copy.replace(4, RECORD_KEY_SIZE, null_key());
  if (copy.size() < SIGNATURE_SIZE) throw MalformedRecordException("Record is truncated");
  const std::string signature = copy.substr(copy.size() - SIGNATURE_SIZE);
  copy.replace(copy.size() - SIGNATURE_SIZE, SIGNATURE_SIZE, null_signature());
  auto [payload, end] = read_payload_with_offset(copy, 0);
  if (end != copy.size()) throw MalformedRecordException("Bytes left after the record");
  // Restores the received key and signature, so the returned payload still names its author,
  // though its signature was not verified.
  payload.public_key = key;
  payload.signature = signature;
  return payload;
}

// Reads the whole file into memory. The default argument of from_signed_blob requires one signed
// record.
Payload from_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Cannot open " + path.string());
  std::ostringstream content;
  content << file.rdbuf();
  return from_signed_blob(content.str());
}

// A health item with all three values zero is written as a bare ";", which parses back as (0, 0,
// 0). (3, 1, 50) gives "3,1,50;".
std::string health_item_text(const HealthItem& item) {
  if (item.seeders == 0 && item.leechers == 0 && item.last_check == 0) return ";";
  return fmt::format("{},{},{};", item.seeders, item.leechers, item.last_check);
}

// Items are concatenated as given, so each must already end in ";" as health_item_text produces.
// The result is a u32 length followed by the text.
std::string pack_health_block(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += item;
  Writer out;
  out.varbytes(text);
  return out.take();
}

namespace {

// Splits at every comma. Fewer than three parts gives (0, 0, 0), and parts after the third are
// ignored. Each part may have spaces or tabs around it and one leading "+", and must then be a
// whole non-negative decimal. " +5 ,2,9" gives (5, 2, 9), while "5,-1,9" or "5,x,9" give (0, 0,
// 0).
HealthItem parse_health_item(std::string_view item) {
  if (item.empty()) return {};
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto comma = item.find(',', start);
    parts.push_back(item.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() < 3) return {};
  std::int64_t values[3];
  for (int i = 0; i < 3; ++i) {
    auto part = parts[static_cast<std::size_t>(i)];
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), values[i]);
    // The end test rejects trailing characters such as "5x", where from_chars stops after the 5
    // without an error.
    if (error != std::errc() || end != part.data() + part.size() || part.empty()) return {};
    if (values[i] < 0) return {};
  }
  return {values[0], values[1], values[2]};
}

}  // namespace

// For example, "1,2,3;;4" yields (1, 2, 3) and (0, 0, 0). The trailing "4" has no ";" after it.
std::vector<HealthItem> parse_health_items(std::string_view text) {
  std::vector<HealthItem> items;
  std::size_t start = 0;
  while (true) {
    const auto semicolon = text.find(';', start);
    if (semicolon == std::string_view::npos) break;  // the piece after the last ";" is dropped
    items.push_back(parse_health_item(text.substr(start, semicolon - start)));
    start = semicolon + 1;
  }
  return items;
}

// Only the length-prefixed text is read; bytes after it in `block` are ignored.
std::vector<HealthItem> unpack_health_block(std::string_view block) {
  Reader in(block, 0);
  const auto text = in.varbytes("health");
  return parse_health_items(text);
}

// Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2-, 3- and 4-byte sequences. Any other byte
// above 0x7f, such as a stray continuation byte or 0xf8 and up, fails.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length;
    std::uint32_t code;
    if ((c & 0xe0) == 0xc0) {
      length = 2;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails rather than reading past it.
    if (i + static_cast<std::size_t>(length) > n) return false;
    // Each continuation must be 10xxxxxx and adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
      return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace corvane::metadata
