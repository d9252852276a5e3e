// The signed binary record of a metadata entry, bit for bit as peers exchange it: kinds,
// field layouts, signing and verification, the deletion record and the health text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/components/metadata_store/db/signing.hpp"
#include "core/errors.hpp"

namespace corvane::metadata {

// Kind numbers, the first field of every record.
enum MetadataKind : std::uint16_t {
  TYPELESS = 100,
  CHANNEL_NODE = 200,
  METADATA_NODE = 210,
  COLLECTION_NODE = 220,
  JSON_NODE = 230,
  CHANNEL_DESCRIPTION = 231,
  BINARY_NODE = 240,
  CHANNEL_THUMBNAIL = 241,
  REGULAR_TORRENT = 300,
  CHANNEL_TORRENT = 400,
  DELETED = 500,
  SNIPPET = 600,
};

inline constexpr std::uint16_t CHANNEL_DESCRIPTION_FLAG = 1;
inline constexpr std::uint16_t CHANNEL_THUMBNAIL_FLAG = 2;
inline constexpr std::size_t INFOHASH_SIZE = 20;

// 64 zero bytes: the key and signature of a free-for-all record.
const std::string& null_key();
const std::string& null_signature();

// Signing with a key that is not the record's author key.
class KeysMismatchException : public CorvaneException {
 public:
  KeysMismatchException(std::string_view expected, std::string_view given);
};

// A record whose kind cannot come from the wire.
class UnknownBlobTypeException : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// Bytes that do not hold a well-formed record: too short, a length beyond the data, a text
// that is not UTF-8, a number out of range.
class MalformedRecordException : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// Every field of every kind; a kind reads and writes only its own (see has_field()).
struct Payload {
  std::uint16_t metadata_type = 0;
  std::uint16_t reserved_flags = 0;
  std::string public_key;  // 64 bytes
  std::uint64_t id_ = 0;
  std::uint64_t origin_id = 0;
  std::uint64_t timestamp = 0;
  // REGULAR_TORRENT and CHANNEL_TORRENT
  std::string infohash;  // 20 bytes
  std::uint64_t size = 0;
  std::uint32_t torrent_date = 0;  // seconds since 1970-01-01 00:00
  // titled kinds
  std::string title;
  std::string tags;
  std::string tracker_info;
  // COLLECTION_NODE and CHANNEL_TORRENT
  std::uint64_t num_entries = 0;
  std::uint64_t start_timestamp = 0;  // CHANNEL_TORRENT
  std::string json_text;               // CHANNEL_DESCRIPTION
  std::string binary_data;             // CHANNEL_THUMBNAIL
  std::string data_type;               // CHANNEL_THUMBNAIL
  std::string delete_signature;        // DELETED, 64 bytes
  std::string signature;               // 64 bytes

  bool has_infohash() const { return metadata_type == REGULAR_TORRENT || metadata_type == CHANNEL_TORRENT; }
  bool has_title() const {
    return metadata_type == REGULAR_TORRENT || metadata_type == CHANNEL_TORRENT || metadata_type == COLLECTION_NODE;
  }
  bool is_free_for_all() const { return public_key == null_key(); }
};

// True for the kinds read from the wire: 220, 231, 241, 300, 400, 500.
bool is_readable_kind(std::uint16_t kind);

// The record bytes that the signature covers.
std::string serialize_unsigned(const Payload& payload);
// Record bytes followed by the signature.
std::string serialized(const Payload& payload);

// Signs with `key` after checking that its public key is the payload's (KeysMismatchException).
void sign_payload(Payload& payload, const MetadataKey& key);
// Turns the payload into the free-for-all form: zero key and zero signature.
void make_unsigned(Payload& payload);
// Checks the signature of a payload built from fields; throws InvalidSignatureException with
// the texts of the wire format (free-for-all with a signature, wrong signature).
void verify_payload(const Payload& payload);

// Parses the record at `offset` (kind first), checks every length against the remaining bytes,
// its texts for UTF-8 and its signature over the bytes as received. Returns the payload and
// the offset after its signature. Throws UnknownBlobTypeException, MalformedRecordException
// or InvalidSignatureException.
std::pair<Payload, std::size_t> read_payload_with_offset(std::string_view data, std::size_t offset);
// Every record of a squashed blob in order, the signatures checked on several threads. Throws
// what read_payload_with_offset would throw for the first faulty record.
std::vector<Payload> read_payloads(std::string_view data);
// Exactly one record; with `check_signature` false, the signature is not verified.
Payload from_signed_blob(std::string_view data, bool check_signature = true);
Payload from_file(const std::filesystem::path& path);

// Health of one entry beside its record.
struct HealthItem {
  std::int64_t seeders = 0;
  std::int64_t leechers = 0;
  std::int64_t last_check = 0;
  bool operator==(const HealthItem&) const = default;
};

// "%d,%d,%d;" or ";" when there is nothing to tell.
std::string health_item_text(const HealthItem& item);
// A health block: u32 length, then the items.
std::string pack_health_block(const std::vector<std::string>& items);
// The items of a block's text (without its length): split at ";", the piece after the last
// ";" dropped; a bad item reads as (0, 0, 0).
std::vector<HealthItem> parse_health_items(std::string_view text);
// A whole block, length first. Throws MalformedRecordException when the length does not fit.
std::vector<HealthItem> unpack_health_block(std::string_view block);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace corvane::metadata
