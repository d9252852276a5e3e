// Table layouts of the content-metadata database and the conversions between entries and
// their signed records.
#include "core/components/metadata_store/db/entities.hpp"

#include <sodium.h>

#include <chrono>
#include <limits>

namespace corvane::metadata {

using db::ColumnType;

// NEW, TODELETE and UPDATED count as dirty. COMMITTED and LEGACY_ENTRY do not.
bool is_dirty_status(std::int64_t status) { return status == NEW || status == TODELETE || status == UPDATED; }

bool is_known_status(std::int64_t status) {
  return status == NEW || status == TODELETE || status == COMMITTED || status == UPDATED || status == LEGACY_ENTRY;
}

// Each predicate groups a base kind with its channel form. is_entry_kind accepts CHANNEL_NODE plus
// every group.
bool is_metadata_node(std::int64_t kind) {
  return kind == METADATA_NODE || kind == COLLECTION_NODE || kind == REGULAR_TORRENT || kind == CHANNEL_TORRENT;
}
bool is_collection(std::int64_t kind) { return kind == COLLECTION_NODE || kind == CHANNEL_TORRENT; }
bool is_torrent(std::int64_t kind) { return kind == REGULAR_TORRENT || kind == CHANNEL_TORRENT; }
bool is_json_node(std::int64_t kind) { return kind == JSON_NODE || kind == CHANNEL_DESCRIPTION; }
bool is_binary_node(std::int64_t kind) { return kind == BINARY_NODE || kind == CHANNEL_THUMBNAIL; }
bool is_entry_kind(std::int64_t kind) {
  return kind == CHANNEL_NODE || is_metadata_node(kind) || is_json_node(kind) || is_binary_node(kind);
}

// An unknown kind maps to "ChannelNode", the same name as CHANNEL_NODE, so the name alone cannot
// tell them apart.
std::string_view entity_class_name(std::int64_t kind) {
  switch (kind) {
    case CHANNEL_NODE: return "ChannelNode";
    case METADATA_NODE: return "MetadataNode";
    case COLLECTION_NODE: return "CollectionNode";
    case JSON_NODE: return "JsonNode";
    case CHANNEL_DESCRIPTION: return "ChannelDescription";
    case BINARY_NODE: return "BinaryNode";
    case CHANNEL_THUMBNAIL: return "ChannelThumbnail";
    case REGULAR_TORRENT: return "TorrentMetadata";
    case CHANNEL_TORRENT: return "ChannelMetadata";
    default: return "ChannelNode";
  }
}

// Built once on first call. Each column ties its name and storage type to a member pointer, and
// columns for every entry kind share this one layout.
const db::Table<ChannelNode>& channel_node_table() {
  using N = ChannelNode;
  static const db::Table<N> table(
      "ChannelNode",
      {
          {"rowid", ColumnType::Integer, &N::rowid},
          {"metadata_type", ColumnType::Integer, &N::metadata_type},
          {"reserved_flags", ColumnType::Integer, &N::reserved_flags},
          {"origin_id", ColumnType::Integer, &N::origin_id},
          {"public_key", ColumnType::Blob, &N::public_key},
          {"id_", ColumnType::Integer, &N::id_},
          {"timestamp", ColumnType::Integer, &N::timestamp},
          {"signature", ColumnType::OptionalBlob, &N::signature},
          {"added_on", ColumnType::Integer, &N::added_on},
          {"status", ColumnType::Integer, &N::status},
          {"title", ColumnType::Text, &N::title},
          {"tags", ColumnType::Text, &N::tags},
          {"num_entries", ColumnType::Integer, &N::num_entries},
          {"infohash", ColumnType::Blob, &N::infohash},
          {"size", ColumnType::Integer, &N::size},
          {"torrent_date", ColumnType::Integer, &N::torrent_date},
          {"tracker_info", ColumnType::Text, &N::tracker_info},
          {"xxx", ColumnType::Real, &N::xxx},
          {"health", ColumnType::OptionalInteger, &N::health},
          {"tag_processor_version", ColumnType::Integer, &N::tag_processor_version},
          {"start_timestamp", ColumnType::Integer, &N::start_timestamp},
          {"subscribed", ColumnType::Boolean, &N::subscribed},
          {"share", ColumnType::Boolean, &N::share},
          {"votes", ColumnType::Real, &N::votes},
          {"local_version", ColumnType::Integer, &N::local_version},
          {"json_text", ColumnType::Text, &N::json_text},
          {"binary_data", ColumnType::Blob, &N::binary_data},
          {"data_type", ColumnType::Text, &N::data_type},
      });
  return table;
}

// Per-infohash health figures: seeders, leechers and check results.
const db::Table<TorrentState>& torrent_state_table() {
  using T = TorrentState;
  static const db::Table<T> table("TorrentState", {
                                                      {"rowid", ColumnType::Integer, &T::rowid},
                                                      {"infohash", ColumnType::Blob, &T::infohash},
                                                      {"seeders", ColumnType::Integer, &T::seeders},
                                                      {"leechers", ColumnType::Integer, &T::leechers},
                                                      {"last_check", ColumnType::Integer, &T::last_check},
                                                      {"self_checked", ColumnType::Boolean, &T::self_checked},
                                                      {"has_data", ColumnType::Boolean, &T::has_data},
                                                  });
  return table;
}

// Per-URL tracker liveness and failure count.
const db::Table<TrackerState>& tracker_state_table() {
  using T = TrackerState;
  static const db::Table<T> table("TrackerState", {
                                                      {"rowid", ColumnType::Integer, &T::rowid},
                                                      {"url", ColumnType::Text, &T::url},
                                                      {"last_check", ColumnType::Integer, &T::last_check},
                                                      {"alive", ColumnType::Boolean, &T::alive},
                                                      {"failures", ColumnType::Integer, &T::failures},
                                                  });
  return table;
}

// Peers keyed by public key, with the time each was added.
const db::Table<ChannelPeer>& channel_peer_table() {
  using T = ChannelPeer;
  static const db::Table<T> table("ChannelPeer", {
                                                     {"rowid", ColumnType::Integer, &T::rowid},
                                                     {"public_key", ColumnType::Blob, &T::public_key},
                                                     {"added_on", ColumnType::Integer, &T::added_on},
                                                 });
  return table;
}

// Votes link a voter row to a channel row, with the amount and date of the last vote.
const db::Table<ChannelVote>& channel_vote_table() {
  using T = ChannelVote;
  static const db::Table<T> table("ChannelVote", {
                                                     {"rowid", ColumnType::Integer, &T::rowid},
                                                     {"voter", ColumnType::Integer, &T::voter},
                                                     {"channel", ColumnType::Integer, &T::channel},
                                                     {"last_amount", ColumnType::Real, &T::last_amount},
                                                     {"vote_date", ColumnType::Integer, &T::vote_date},
                                                 });
  return table;
}

// Parameters and running totals for vote bumping, all stored as reals.
const db::Table<Vsids>& vsids_table() {
  using T = Vsids;
  static const db::Table<T> table("Vsids", {
                                               {"rowid", ColumnType::Integer, &T::rowid},
                                               {"bump_amount", ColumnType::Real, &T::bump_amount},
                                               {"total_activity", ColumnType::Real, &T::total_activity},
                                               {"last_bump", ColumnType::Real, &T::last_bump},
                                               {"rescale_threshold", ColumnType::Real, &T::rescale_threshold},
                                               {"exp_period", ColumnType::Real, &T::exp_period},
                                               {"max_val", ColumnType::Real, &T::max_val},
                                           });
  return table;
}

// Only names listed in the ChannelNode table above can be found.
const db::ColumnDef<ChannelNode>* find_entry_attribute(std::string_view name) { return channel_node_table().find(name); }

// Copies the entry into the wire payload, casting signed columns to the payload's unsigned widths.
// An entry with no signature is written with null_key and null_signature, so it is encoded as
// unsigned.
Payload entry_to_payload(const ChannelNode& node) {
  Payload p;
  p.metadata_type = static_cast<std::uint16_t>(node.metadata_type);
  p.reserved_flags = static_cast<std::uint16_t>(node.reserved_flags);
  p.public_key = node.signature ? node.public_key : null_key();
  p.id_ = static_cast<std::uint64_t>(node.id_);
  p.origin_id = static_cast<std::uint64_t>(node.origin_id);
  p.timestamp = static_cast<std::uint64_t>(node.timestamp);
  p.infohash = node.infohash;
  p.size = static_cast<std::uint64_t>(node.size);
  // The value is clamped before narrowing: -5 becomes 0, and 5,000,000,000 becomes 4294967295.
  p.torrent_date = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(node.torrent_date, 0, std::numeric_limits<std::uint32_t>::max()));
  p.title = node.title;
  p.tags = node.tags;
  p.tracker_info = node.tracker_info;
  p.num_entries = static_cast<std::uint64_t>(node.num_entries);
  p.start_timestamp = static_cast<std::uint64_t>(node.start_timestamp);
  p.json_text = node.json_text;
  p.binary_data = node.binary_data;
  p.data_type = node.data_type;
  p.signature = node.signature.value_or(null_signature());
  return p;
}

// The inverse of entry_to_payload. It always copies the six header fields, and copies the others
// only when the payload kind carries them. Fields the payload lacks keep their current values on
// the node.
void apply_payload(ChannelNode& node, const Payload& p) {
  node.metadata_type = p.metadata_type;
  node.reserved_flags = p.reserved_flags;
  // A free-for-all payload leaves the entry with an empty key and no signature, which mirrors the
  // null_key substitution when encoding.
  node.public_key = p.is_free_for_all() ? std::string() : p.public_key;
  node.id_ = static_cast<std::int64_t>(p.id_);
  node.origin_id = static_cast<std::int64_t>(p.origin_id);
  node.timestamp = static_cast<std::int64_t>(p.timestamp);
  if (p.has_title()) {
    node.title = p.title;
    node.tags = p.tags;
  }
  if (p.has_infohash()) {
    node.infohash = p.infohash;
    node.size = static_cast<std::int64_t>(p.size);
    node.torrent_date = p.torrent_date;
    node.tracker_info = p.tracker_info;
  }
  if (p.metadata_type == COLLECTION_NODE || p.metadata_type == CHANNEL_TORRENT)
    node.num_entries = static_cast<std::int64_t>(p.num_entries);
  if (p.metadata_type == CHANNEL_TORRENT) node.start_timestamp = static_cast<std::int64_t>(p.start_timestamp);
  if (p.metadata_type == CHANNEL_DESCRIPTION) node.json_text = p.json_text;
  if (p.metadata_type == CHANNEL_THUMBNAIL) {
    node.binary_data = p.binary_data;
    node.data_type = p.data_type;
  }
  if (p.is_free_for_all()) node.signature.reset();
  else node.signature = p.signature;
}

// The six header fields are signed for every kind. Other fields are signed only for kinds whose
// payload carries them: for example, "data_type" is signed for CHANNEL_THUMBNAIL but "num_entries"
// is not signed for REGULAR_TORRENT. A plain METADATA_NODE does not sign title or tags.
bool is_signed_attribute(std::int64_t kind, std::string_view a) {
  if (a == "metadata_type" || a == "reserved_flags" || a == "public_key" || a == "id_" || a == "origin_id" ||
      a == "timestamp")
    return true;
  if (is_metadata_node(kind) && kind != METADATA_NODE && (a == "title" || a == "tags")) return true;
  if (is_collection(kind) && a == "num_entries") return true;
  if (is_torrent(kind) && (a == "infohash" || a == "size" || a == "torrent_date" || a == "tracker_info")) return true;
  if (kind == CHANNEL_TORRENT && a == "start_timestamp") return true;
  if (is_json_node(kind) && a == "json_text") return true;
  if (is_binary_node(kind) && (a == "binary_data" || a == "data_type")) return true;
  return false;
}

// Starts at the current Unix time in whole seconds times 1000, so the value is on a millisecond
// scale with the sub-second part zeroed: 12.7 s gives 12000.
DiscreteClock::DiscreteClock()
    : value_(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() *
             1000) {}

// A single mutable process-wide clock, created on first use.
DiscreteClock& DiscreteClock::instance() {
  static DiscreteClock clock;
  return clock;
}

// Fills 64 bits from libsodium, then shifts right by one to clear the top bit. The result lies in
// [0, 2^63 - 1] and is never negative.
std::int64_t random_entry_id() {
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof(value));
  return static_cast<std::int64_t>(value >> 1);
}

std::string random_infohash() {
  std::string bytes(INFOHASH_SIZE, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// Reads up to the first eight bytes big-endian. Shorter input uses fewer bytes, and empty input
// gives 0. The absolute value is then taken: all bytes 0xff read as -1 and give 1. INT64_MIN has
// no positive counterpart, so bytes 80 00 00 00 00 00 00 00 give INT64_MAX.
std::int64_t infohash_to_id(std::string_view infohash) {
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < 8 && i < infohash.size(); ++i) raw = (raw << 8) | static_cast<unsigned char>(infohash[i]);
  const auto value = static_cast<std::int64_t>(raw);
  if (value == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return value < 0 ? -value : value;
}

// Two lowercase digits per byte, high nibble first: bytes 0x0f 0xa0 give "0fa0".
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 0xf];
  }
  return text;
}

// Odd-length text, or any character that is not a hex digit, gives nullopt. Both letter cases are
// accepted, and empty text gives an empty string.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Each pair combines as high * 16 + low, so "7F" gives byte 127.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace corvane::metadata
