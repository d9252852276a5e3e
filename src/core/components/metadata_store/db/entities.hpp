// The rows of the content-metadata database. Every entry kind lives in the one table
// "ChannelNode"; its `metadata_type` selects the entity class and with it the columns that
// mean something for the row (the others keep their defaults).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/components/metadata_store/db/serialization.hpp"
#include "core/utilities/db/table.hpp"

namespace corvane::metadata {

inline constexpr std::int64_t CURRENT_DB_VERSION = 15;

// Entry statuses.
enum EntryStatus : std::int64_t {
  NEW = 0,
  TODELETE = 1,
  COMMITTED = 2,
  UPDATED = 6,
  LEGACY_ENTRY = 1000,
};

// An own entry in one of these is not yet written into its channel's files.
bool is_dirty_status(std::int64_t status);
bool is_known_status(std::int64_t status);

// Kind families of the entity hierarchy.
bool is_metadata_node(std::int64_t kind);  // 210, 220, 300, 400: titled entries
bool is_collection(std::int64_t kind);     // 220, 400
bool is_torrent(std::int64_t kind);        // 300, 400
bool is_json_node(std::int64_t kind);      // 230, 231
bool is_binary_node(std::int64_t kind);    // 240, 241
bool is_entry_kind(std::int64_t kind);     // any entity kind of the table
// "ChannelMetadata", "TorrentMetadata", "CollectionNode", ...
std::string_view entity_class_name(std::int64_t kind);

struct TorrentState {
  std::int64_t rowid = 0;
  std::string infohash;
  std::int64_t seeders = 0;
  std::int64_t leechers = 0;
  std::int64_t last_check = 0;
  bool self_checked = false;
  bool has_data = false;
};

struct ChannelNode {
  std::int64_t rowid = 0;
  std::int64_t metadata_type = CHANNEL_NODE;
  std::int64_t reserved_flags = 0;
  std::int64_t origin_id = 0;
  std::string public_key;  // 64 bytes; empty for free-for-all entries
  std::int64_t id_ = 0;
  std::int64_t timestamp = 0;
  std::optional<std::string> signature;
  std::int64_t added_on = 0;  // seconds since the epoch, UTC
  std::int64_t status = COMMITTED;
  // MetadataNode
  std::string title;
  std::string tags;
  std::int64_t num_entries = 0;
  // TorrentMetadata
  std::string infohash;
  std::int64_t size = 0;
  std::int64_t torrent_date = 0;  // seconds since the epoch
  std::string tracker_info;
  double xxx = 0;
  std::optional<std::int64_t> health;  // rowid of the TorrentState row
  std::int64_t tag_processor_version = 0;
  // ChannelMetadata
  std::int64_t start_timestamp = 0;
  bool subscribed = false;
  bool share = false;
  double votes = 0;
  std::int64_t local_version = 0;
  // JsonNode and BinaryNode
  std::string json_text = "{}";
  std::string binary_data;
  std::string data_type;

  // Not a column: the health row, when a query joined it.
  std::optional<TorrentState> health_row;

  bool description_flag() const { return (reserved_flags & CHANNEL_DESCRIPTION_FLAG) != 0; }
  bool thumbnail_flag() const { return (reserved_flags & CHANNEL_THUMBNAIL_FLAG) != 0; }
};

struct TrackerState {
  std::int64_t rowid = 0;
  std::string url;
  std::int64_t last_check = 0;
  bool alive = true;
  std::int64_t failures = 0;
};

struct ChannelPeer {
  std::int64_t rowid = 0;
  std::string public_key;
  std::int64_t added_on = 0;
};

struct ChannelVote {
  std::int64_t rowid = 0;
  std::int64_t voter = 0;    // ChannelPeer rowid
  std::int64_t channel = 0;  // ChannelNode rowid
  double last_amount = 0;
  std::int64_t vote_date = 0;
};

struct Vsids {
  std::int64_t rowid = 0;
  double bump_amount = 1.0;
  double total_activity = 0;
  double last_bump = 0;  // seconds since the epoch
  double rescale_threshold = 1e100;
  double exp_period = 259200.0;
  double max_val = 1.0;
};

const db::Table<ChannelNode>& channel_node_table();
const db::Table<TorrentState>& torrent_state_table();
const db::Table<TrackerState>& tracker_state_table();
const db::Table<ChannelPeer>& channel_peer_table();
const db::Table<ChannelVote>& channel_vote_table();
const db::Table<Vsids>& vsids_table();

// The column of the entry table with this attribute name, or nullptr. Every attribute name
// that arrives from a request or a peer goes through here.
const db::ColumnDef<ChannelNode>* find_entry_attribute(std::string_view name);

// The signed record of an entry: its kind's fields. An entry without a signature gives the
// free-for-all form (zero key and signature).
Payload entry_to_payload(const ChannelNode& node);
// The attributes a record sets on an entry of its kind.
void apply_payload(ChannelNode& node, const Payload& payload);

// Names of the attributes that the entry's kind signs.
bool is_signed_attribute(std::int64_t kind, std::string_view attribute);

// The logical clock of own entries: starts at the start-up time in seconds × 1000.
class DiscreteClock {
 public:
  DiscreteClock();
  // The next integer (the first tick is the start value + 1).
  std::int64_t tick() { return ++value_; }
  static DiscreteClock& instance();

 private:
  std::atomic<std::int64_t> value_;
};

// A uniformly random 63-bit number.
std::int64_t random_entry_id();
// 20 random bytes.
std::string random_infohash();
// The free-for-all id of a torrent: |first 8 bytes as a signed big-endian integer|; the
// smallest 64-bit value, whose magnitude does not fit, maps to the largest.
std::int64_t infohash_to_id(std::string_view infohash);

std::string to_hex(std::string_view bytes);
// Nothing when `text` is not hexadecimal of even length.
std::optional<std::string> from_hex(std::string_view text);

}  // namespace corvane::metadata
