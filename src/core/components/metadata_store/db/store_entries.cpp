// Entries of the store: construction with its signature rules, edits of own entries, copies,
// moves, collections and channels, free-for-all torrents and the entry dictionary.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "core/components/metadata_store/category_filter/category.hpp"
#include "core/components/metadata_store/category_filter/family_filter.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/db/torrent_description.hpp"
#include "core/components/metadata_store/db/tracker_url.hpp"
#include "core/errors.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"

namespace corvane::metadata {
namespace {

using db::Transaction;
using db::TransactionMode;
namespace fs = std::filesystem;

// The depth in make_copy at which a copied collection gets no contents copied into it.
constexpr int MAX_COPY_DEPTH = 15;
// The title and tag limits count UTF-8 characters, not bytes, as cut_characters does.
constexpr std::size_t TITLE_LIMIT = 300;
constexpr std::size_t TAGS_LIMIT = 200;
// The number of torrent files that add_torrents_from_dir adds inside one write transaction.
constexpr std::size_t DIRECTORY_BATCH = 100;

// The first `limit` characters of UTF-8 text.
std::string cut_characters(const std::string& text, std::size_t limit) {
  // Each byte that is not a UTF-8 continuation byte (10xxxxxx) starts a character. The text is cut
  // at the start of character limit+1, so no multi-byte character is split. Example: "héllo" with
  // a limit of 2 counts 'h' and 'é'. At byte 3, 'l', the count is already 2, so the result is the
  // first three bytes, "hé".
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (characters == limit) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

Payload signing_payload(const ChannelNode& node) {
  auto payload = entry_to_payload(node);
  // Entries with an empty key are signed and verified with null_key in the payload, so that
  // unsigned free-for-all entries still serialize with a fixed-size key.
  payload.public_key = node.public_key.empty() ? null_key() : node.public_key;
  return payload;
}

// Attributes that identify an entry or link it, and cannot be set by a change.
bool is_fixed_attribute(std::string_view name) {
  return name == "rowid" || name == "metadata_type" || name == "public_key" || name == "id_" || name == "signature" ||
         name == "health";
}

// A JSON value in the column's type; std::invalid_argument when it does not fit.
void assign_attribute(ChannelNode& node, const db::ColumnDef<ChannelNode>& column, const nlohmann::json& value) {
  // Each branch accepts only the JSON type that matches the member's type and otherwise throws
  // through fail. Integer columns reject 1.5. Booleans also accept integers, with nonzero meaning
  // true. Blob string columns and the remaining optional byte member expect hex text. Plain string
  // columns must hold valid UTF-8.
  const std::string name(column.name);
  auto fail = [&] { throw std::invalid_argument(fmt::format("Invalid value for attribute {}: {}", name, value.dump())); };
  std::visit(
      [&](auto pointer) {
        auto& field = node.*pointer;
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          if (!value.is_number_integer()) fail();
          field = value.get<std::int64_t>();
        } else if constexpr (std::is_same_v<T, double>) {
          if (!value.is_number()) fail();
          field = value.get<double>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (value.is_boolean()) field = value.get<bool>();
          else if (value.is_number_integer()) field = value.get<std::int64_t>() != 0;
          else fail();
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) fail();
          if (column.type == db::ColumnType::Blob) {
            auto bytes = from_hex(value.get<std::string>());
            if (!bytes) fail();
            field = *bytes;
          } else {
            field = value.get<std::string>();
            if (!is_valid_utf8(field)) fail();
          }
        } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
          if (value.is_null()) field.reset();
          else if (value.is_number_integer()) field = value.get<std::int64_t>();
          else fail();
        } else {
          if (value.is_null()) field.reset();
          else if (auto bytes = value.is_string() ? from_hex(value.get<std::string>()) : std::nullopt) field = *bytes;
          else fail();
        }
      },
      column.member);
}

// The name cache is shared by every store in the process, keyed by infohash and guarded by this
// mutex. The shown code never empties it.
std::mutex channel_name_mutex;
std::map<std::string, std::string> channel_name_cache;

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and basic operations

ChannelNode MetadataStore::create_entry(EntryInit init) { return insert_entry(std::move(init), nullptr); }

// Choosing the signer is the core of this method. An explicit key signs and sets the public key.
// An explicitly empty key with no signer makes an unsigned free-for-all entry, which requires an
// id. Otherwise a missing key defaults to the own key. The signature is applied after every field,
// including health and the xxx score, has been set, because it covers the payload. The
// notification is sent only after the commit.
ChannelNode MetadataStore::insert_entry(EntryInit init, IngestLookups* lookups) {
  auto& node = init.values;
  const auto class_name = entity_class_name(node.metadata_type);
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();

  const MetadataKey* signer = init.sign_with;
  const bool free_for_all = !signer && init.public_key_given && node.public_key.empty();
  if (signer) {
    node.public_key = signer->record_public_key();
  } else if (free_for_all) {
    if (!init.id_given)
      throw InvalidChannelNodeException(
          fmt::format("Attempted to create {} free-for-all (unsigned) object without specifying id_ : ", class_name));
    node.signature.reset();
  }
  if (!init.timestamp_given) node.timestamp = clock().tick();
  if (!init.id_given) node.id_ = random_entry_id();
  if (node.added_on == 0) node.added_on = unix_now();
  if (!init.public_key_given && !signer) node.public_key = my_public_key_;
  // Torrent dates are clamped to the range 0 to the uint32 maximum, since that is the range the
  // payload can carry.
  node.torrent_date = std::clamp<std::int64_t>(node.torrent_date, 0, std::numeric_limits<std::uint32_t>::max());

  if (!signer && !free_for_all && !init.skip_key_check) {
    // With the own key and no signature, the entry is signed with the own key. With a given
    // signature, verification runs unless verified_record equals this node's unsigned
    // serialization, meaning those exact bytes were checked before.
    if (!init.signature_given && node.public_key == my_public_key_) signer = options_.my_key.get();
    else if (init.signature_given) {
      if (!init.verified_record || serialize_unsigned(signing_payload(node)) != *init.verified_record) verify_node(node);
    }
    else node.signature.reset();  // another user's key without a signature: an unsigned entry
  }

  if (is_torrent(node.metadata_type)) {
    if (!init.health_given) node.health = health_rowid(node.infohash, lookups);
    if (!init.xxx_given)
      node.xxx = FamilyFilter::instance().is_xxx_torrent_metadata(node.title, node.tags) ? 1.0 : 0.0;
    if (options_.notifier) node.tag_processor_version = options_.tag_processor_version;
  }
  if (signer) sign_node(node, *signer);
  channel_node_table().insert(connection, node);
  if (is_torrent(node.metadata_type) && !node.tracker_info.empty()) link_tracker(node, node.tracker_info, lookups);
  transaction.commit();

  if (is_torrent(node.metadata_type) && options_.notifier)
    options_.notifier->notify(topics::NewTorrentMetadataCreated(node.infohash, node.title));
  return node;
}

// An empty public key is filled with the signer's key first, so that the signed payload and the
// stored entry carry the same key.
void MetadataStore::sign_node(ChannelNode& node, const MetadataKey& key) {
  const auto key_bytes = key.record_public_key();
  if (node.public_key.empty()) node.public_key = key_bytes;
  auto payload = signing_payload(node);
  sign_payload(payload, key);  // KeysMismatchException for another author's entry
  node.signature = payload.signature;
}

void MetadataStore::verify_node(const ChannelNode& node) {
  auto payload = signing_payload(node);
  payload.signature = node.signature.value_or("");
  try {
    verify_payload(payload);
  } catch (const InvalidSignatureException&) {
    const auto class_name = entity_class_name(node.metadata_type);
    // The signature and key are shown in hex, or marked empty, to make the message usable.
    throw InvalidSignatureException(
        fmt::format("Attempted to create {} object with invalid signature/PK: {} / {}", class_name,
                    node.signature && !node.signature->empty() ? to_hex(*node.signature) : "empty signature ",
                    node.public_key.empty() ? " empty PK" : to_hex(node.public_key)));
  }
}

// A rowid with no row throws out_of_range. The health row is attached so that callers need no
// second read.
ChannelNode MetadataStore::get_entry(std::int64_t rowid) {
  Transaction transaction(*database_);
  auto node = channel_node_table().get(transaction.connection(), rowid);
  if (!node) throw std::out_of_range(fmt::format("Entry {} not found", rowid));
  if (node->health) node->health_row = torrent_state_table().get(transaction.connection(), *node->health);
  return *node;
}

std::optional<ChannelNode> MetadataStore::find_entry(const std::string& public_key, std::int64_t id) {
  Transaction transaction(*database_);
  auto node = channel_node_table().select_one(transaction.connection(), "public_key = ? AND id_ = ?",
                                              {db::Blob{public_key}, id});
  if (node && node->health) node->health_row = torrent_state_table().get(transaction.connection(), *node->health);
  return node;
}

void MetadataStore::save_entry(const ChannelNode& node) {
  Transaction transaction(*database_, TransactionMode::Write);
  channel_node_table().update(transaction.connection(), node);
  transaction.commit();
}

void MetadataStore::delete_entry(const ChannelNode& node) {
  Transaction transaction(*database_, TransactionMode::Write);
  channel_node_table().remove(transaction.connection(), node.rowid);
  transaction.commit();
}

// With a key, the entry is re-signed and saved before it is serialized, so the bytes returned
// match the stored row.
std::string MetadataStore::serialized(ChannelNode& node, const MetadataKey* key) {
  if (key) {
    sign_node(node, *key);
    save_entry(node);
  }
  return metadata::serialized(entry_to_payload(node));
}

std::string MetadataStore::serialized_delete(const ChannelNode& node) {
  Payload deletion;
  deletion.metadata_type = DELETED;
  deletion.reserved_flags = static_cast<std::uint16_t>(node.reserved_flags);
  deletion.public_key = node.public_key.empty() ? null_key() : node.public_key;
  // The deletion record names the deleted entry by its signature and is itself signed with the own
  // key.
  deletion.delete_signature = node.signature.value_or(null_signature());
  sign_payload(deletion, *options_.my_key);
  return metadata::serialized(deletion);
}

std::string MetadataStore::serialized_health(const ChannelNode& node) {
  // ";" is the health text used for non-torrents, for entries without a health link and for a link
  // whose row is missing.
  if (!is_torrent(node.metadata_type) || !node.health) return ";";
  auto health = node.health_row;
  if (!health) {
    Transaction transaction(*database_);
    health = torrent_state_table().get(transaction.connection(), *node.health);
  }
  if (!health) return ";";
  return health_item_text({health->seeders, health->leechers, health->last_check});
}

void MetadataStore::to_file(ChannelNode& node, const fs::path& file) {
  common::write_file_atomically(file, serialized(node));
}

void MetadataStore::sign(ChannelNode& node, const MetadataKey* key) {
  const MetadataKey& signer = key ? *key : *options_.my_key;
  node.public_key = signer.record_public_key();
  sign_node(node, signer);
  save_entry(node);
}

void MetadataStore::soft_delete(ChannelNode& node) {
  // A NEW entry was never published, so it is removed outright together with any subtree. Other
  // entries are only marked TODELETE, which lets the next commit publish their deletion records.
  if (node.status == NEW) {
    if (is_collection(node.metadata_type)) delete_collection(node, true);
    else delete_entry(node);
    return;
  }
  node.status = TODELETE;
  Transaction transaction(*database_, TransactionMode::Write);
  transaction->execute("UPDATE ChannelNode SET status = ? WHERE rowid = ?", {std::int64_t{TODELETE}, node.rowid});
  transaction.commit();
}

// The walk follows origin_id through collections and channels that have the starting node's public
// key. It stops at the top, at a missing parent, or at a parent already visited, which keeps a
// cycle from looping. After the reverse, the chain runs from the top down to the node. Example:
// torrent T in C in channel H gives [H, C, T].
std::vector<ChannelNode> MetadataStore::get_parent_nodes(const ChannelNode& node) {
  Transaction transaction(*database_);
  auto& connection = transaction.connection();
  std::vector<ChannelNode> chain{node};
  std::set<std::int64_t> visited{node.rowid};
  auto current = node;
  while (current.origin_id != 0) {
    auto parent = channel_node_table().select_one(connection,
                                                  "public_key = ? AND id_ = ? AND metadata_type IN (220, 400)",
                                                  {db::Blob{node.public_key}, current.origin_id});
    if (!parent || visited.count(parent->rowid)) break;
    visited.insert(parent->rowid);
    chain.push_back(*parent);
    current = *parent;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// The changes are applied to a copy. The copy is re-signed, with a new timestamp and UPDATED
// status unless the entry is still NEW, only when some signed attribute's value really changed.
// After saving, a collection moved to the top becomes a channel, and a channel moved under a
// parent becomes a collection, both through recreate_as.
ChannelNode MetadataStore::update_properties(ChannelNode node, const nlohmann::json& changes) {
  if (!changes.is_object()) throw std::invalid_argument("The changes must be a JSON object");
  Transaction transaction(*database_, TransactionMode::Write);
  auto updated = node;
  bool signed_changed = false;
  for (const auto& [name, value] : changes.items()) {
    const auto* column = find_entry_attribute(name);
    if (!column || is_fixed_attribute(name)) throw std::invalid_argument("Unknown or fixed attribute: " + name);
    assign_attribute(updated, *column, value);
    if (!(column->get(updated) == column->get(node)) && is_signed_attribute(node.metadata_type, name))
      signed_changed = true;
  }
  if (updated.status != node.status && !is_known_status(updated.status))
    throw std::invalid_argument(fmt::format("Invalid status {}", updated.status));

  // Moving a collection: the target must be an own collection outside its subtree, in a
  // hierarchy that reaches the top level.
  if (node.metadata_type == COLLECTION_NODE && updated.origin_id != node.origin_id && updated.origin_id != 0) {
    auto target = channel_node_table().select_one(transaction.connection(),
                                                  "public_key = ? AND id_ = ? AND metadata_type IN (220, 400)",
                                                  {db::Blob{my_public_key_}, updated.origin_id});
    if (!target) throw std::invalid_argument("Target collection does not exists");
    const auto chain = get_parent_nodes(*target);
    if (target->rowid == node.rowid ||
        std::any_of(chain.begin(), chain.end(), [&](const ChannelNode& n) { return n.rowid == node.rowid; }))
      throw std::invalid_argument("Can't move collection into itself or its descendants!");
    // The chain's first node is the top of the target's hierarchy. A non-zero origin there means
    // the upward walk broke at a missing or repeated parent.
    if (chain.front().origin_id != 0) throw std::invalid_argument("Tried to move collection into an orphaned hierarchy!");
  }

  if (signed_changed) {
    if (updated.status != NEW) updated.status = UPDATED;
    updated.timestamp = clock().tick();
    if (is_torrent(updated.metadata_type) && !updated.tracker_info.empty()) add_tracker(updated, updated.tracker_info);
    sign_node(updated, *options_.my_key);
  }
  channel_node_table().update(transaction.connection(), updated);

  if (updated.metadata_type == COLLECTION_NODE && updated.origin_id == 0)
    updated = recreate_as(updated, CHANNEL_TORRENT, true);
  else if (updated.metadata_type == CHANNEL_TORRENT && updated.origin_id != 0)
    updated = recreate_as(updated, COLLECTION_NODE, false);
  transaction.commit();
  if (updated.health) updated.health_row = get_health(updated.infohash);
  return updated;
}

// The row is removed and then inserted again under the same id_ with the new type and a fresh own
// signature. A new channel gets a random infohash, no health link and a date if it had none. A new
// collection keeps its timestamp and health link.
ChannelNode MetadataStore::recreate_as(const ChannelNode& node, std::int64_t kind, bool to_channel) {
  Transaction transaction(*database_, TransactionMode::Write);
  channel_node_table().remove(transaction.connection(), node.rowid);
  EntryInit init;
  init.values = node;
  init.values.rowid = 0;
  init.values.metadata_type = kind;
  init.values.signature.reset();
  init.values.health_row.reset();
  init.id_given = true;
  init.sign_with = options_.my_key.get();
  if (to_channel) {
    init.values.infohash = random_infohash();
    init.values.health.reset();
    if (init.values.torrent_date == 0) init.values.torrent_date = unix_now();
  } else {
    init.timestamp_given = true;
    init.health_given = true;
  }
  auto created = create_entry(std::move(init));
  transaction.commit();
  return created;
}

// Only the fields that matter for each type are copied, so ids, signatures and statuses are never
// copied from the source. The overrides apply only to the top copy; descendants get an empty
// object. Children come from actual_contents, so deleted entries are not copied. A collection
// created at depth 15 gets no children, because only depths 0 to 14 recurse.
ChannelNode MetadataStore::make_copy(const ChannelNode& node, std::int64_t target_parent_id,
                                     const nlohmann::json& overrides) {
  Transaction transaction(*database_, TransactionMode::Write);
  // Copies go depth-first; a collection this deep below the copied node keeps no contents.
  std::function<ChannelNode(const ChannelNode&, std::int64_t, const nlohmann::json&, int)> copy =
      [&](const ChannelNode& source, std::int64_t parent, const nlohmann::json& extra, int depth) {
        EntryInit init;
        auto& values = init.values;
        values.metadata_type = source.metadata_type;
        if (is_metadata_node(source.metadata_type)) {
          values.title = source.title;
          values.tags = source.tags;
        }
        if (is_collection(source.metadata_type)) values.num_entries = source.num_entries;
        if (is_torrent(source.metadata_type)) {
          // A copied channel gets its own random infohash instead of sharing the source's.
          values.infohash = source.metadata_type == CHANNEL_TORRENT ? random_infohash() : source.infohash;
          values.size = source.size;
          values.torrent_date = source.torrent_date;
          values.tracker_info = source.tracker_info;
        }
        if (is_json_node(source.metadata_type)) values.json_text = source.json_text;
        if (is_binary_node(source.metadata_type)) {
          values.binary_data = source.binary_data;
          values.data_type = source.data_type;
        }
        for (const auto& [name, value] : extra.items()) {
          const auto* column = find_entry_attribute(name);
          if (!column || is_fixed_attribute(name)) throw std::invalid_argument("Unknown or fixed attribute: " + name);
          assign_attribute(values, *column, value);
        }
        values.origin_id = parent;
        values.status = NEW;
        init.sign_with = options_.my_key.get();
        auto created = create_entry(std::move(init));
        if (is_collection(source.metadata_type) && depth < MAX_COPY_DEPTH) {
          for (const auto& child : actual_contents(source)) copy(child, created.id_, nlohmann::json::object(), depth + 1);
        }
        return created;
      };
  auto created = copy(node, target_parent_id, overrides, 0);
  transaction.commit();
  return created;
}

// ---------------------------------------------------------------------------------------
// Collections

std::vector<ChannelNode> MetadataStore::contents(const ChannelNode& collection) {
  Transaction transaction(*database_);
  // The condition rowid != collection.rowid keeps out a node whose origin_id equals its own id_.
  return channel_node_table().select(transaction.connection(), "public_key = ? AND origin_id = ? AND rowid != ?",
                                     {db::Blob{collection.public_key}, collection.id_, collection.rowid});
}

std::vector<ChannelNode> MetadataStore::actual_contents(const ChannelNode& collection) {
  Transaction transaction(*database_);
  return channel_node_table().select(transaction.connection(),
                                     "public_key = ? AND origin_id = ? AND rowid != ? AND status != ?",
                                     {db::Blob{collection.public_key}, collection.id_, collection.rowid,
                                      std::int64_t{TODELETE}});
}

bool MetadataStore::dirty(const ChannelNode& collection) {
  Transaction transaction(*database_);
  return transaction
      ->query_value("SELECT 1 FROM ChannelNode WHERE public_key = ? AND origin_id = ? AND rowid != ? "
                    "AND status IN (0, 1, 6) LIMIT 1",
                    {db::Blob{collection.public_key}, collection.id_, collection.rowid})
      .has_value();
}

void MetadataStore::delete_collection(const ChannelNode& collection, bool recursive) {
  Transaction transaction(*database_, TransactionMode::Write);
  if (recursive) {
    // In recursive mode, sub-collections are removed depth-first before their parent. Without it,
    // only the collection row goes.
    for (const auto& child : contents(collection)) {
      if (is_collection(child.metadata_type)) delete_collection(child, true);
      else channel_node_table().remove(transaction.connection(), child.rowid);
    }
  }
  channel_node_table().remove(transaction.connection(), collection.rowid);
  transaction.commit();
}

std::optional<ChannelNode> MetadataStore::copy_torrent_from_infohash(const ChannelNode& collection,
                                                                     const std::string& infohash) {
  Transaction transaction(*database_, TransactionMode::Write);
  // The source may be a regular torrent from any author. Its copy becomes a new own entry in the
  // collection.
  auto source = channel_node_table().select_one(transaction.connection(), "infohash = ? AND metadata_type = ?",
                                                {db::Blob{infohash}, std::int64_t{REGULAR_TORRENT}});
  if (!source) return std::nullopt;
  EntryInit init;
  auto& values = init.values;
  values.metadata_type = REGULAR_TORRENT;
  values.infohash = source->infohash;
  values.title = source->title;
  values.tags = source->tags;
  values.size = source->size;
  values.torrent_date = source->torrent_date;
  values.tracker_info = source->tracker_info;
  values.origin_id = collection.id_;
  values.status = NEW;
  init.sign_with = options_.my_key.get();
  auto created = create_entry(std::move(init));
  transaction.commit();
  return created;
}

// Tags hold the computed category when the name is decodable, and "Unknown" otherwise. Creation
// dates outside the uint32 range become 0. Title and tags are cut to character limits, and a
// tracker URL that cannot be made uniform becomes "".
nlohmann::json MetadataStore::torrent_description_to_dict(const TorrentDescription& torrent) {
  std::string tags = "Unknown";
  if (torrent.name_decodable) {
    TorrentForCategory input{torrent.name, torrent.info_announce, torrent.files};
    tags = Category::instance().calculate_category(input, torrent.name);
  }
  std::int64_t date = torrent.creation_date.value_or(0);
  if (date < 0 || date > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) date = 0;
  return {{"infohash", to_hex(torrent.infohash)},
          {"title", cut_characters(torrent.name, TITLE_LIMIT)},
          {"tags", cut_characters(tags, TAGS_LIMIT)},
          {"size", torrent.total_size},
          {"torrent_date", date},
          {"tracker_info", get_uniformed_tracker_url(torrent.announce).value_or("")}};
}

namespace {

// The torrent columns of a torrent dictionary.
void apply_torrent_dict(ChannelNode& values, const nlohmann::json& torrent) {
  // "infohash" is required, and at() throws when it is missing. It must decode from hex to exactly
  // INFOHASH_SIZE bytes. The other fields default to empty or zero.
  auto infohash = from_hex(torrent.at("infohash").get<std::string>());
  if (!infohash || infohash->size() != INFOHASH_SIZE) throw std::invalid_argument("Invalid infohash");
  values.infohash = *infohash;
  values.title = torrent.value("title", "");
  values.tags = torrent.value("tags", "");
  values.size = torrent.value("size", std::int64_t{0});
  values.torrent_date = torrent.value("torrent_date", std::int64_t{0});
  values.tracker_info = torrent.value("tracker_info", "");
}

}  // namespace

ChannelNode MetadataStore::add_torrent_to_channel(const ChannelNode& collection, const TorrentDescription& torrent,
                                                  const nlohmann::json& extra) {
  auto dict = torrent_description_to_dict(torrent);
  // A string "description" in the extras replaces the computed tags.
  if (extra.is_object() && extra.contains("description") && extra["description"].is_string())
    dict["tags"] = extra["description"];
  Transaction transaction(*database_, TransactionMode::Write);
  // "+" keeps the author's index out: it would walk every entry of the own channel, one infohash
  // index step finds the few entries of this torrent.
  auto existing = channel_node_table().select_one(transaction.connection(),
                                                  "+public_key = ? AND infohash = ? AND metadata_type = ?",
                                                  {db::Blob{my_public_key_}, db::Blob{torrent.infohash},
                                                   std::int64_t{REGULAR_TORRENT}});
  ChannelNode result;
  // An own torrent with this infohash is reused. If it is marked for deletion, it is revived:
  // refreshed from the dictionary, moved into this collection, marked UPDATED and re-signed.
  // Otherwise it is returned unchanged, even when it sits in another collection.
  if (existing) {
    if (existing->status == TODELETE) {
      apply_torrent_dict(*existing, dict);
      existing->timestamp = clock().tick();
      existing->origin_id = collection.id_;
      existing->status = UPDATED;
      if (!existing->tracker_info.empty()) add_tracker(*existing, existing->tracker_info);
      sign_node(*existing, *options_.my_key);
      channel_node_table().update(transaction.connection(), *existing);
    }
    result = *existing;
  } else {
    EntryInit init;
    init.values.metadata_type = REGULAR_TORRENT;
    apply_torrent_dict(init.values, dict);
    init.values.origin_id = collection.id_;
    init.values.status = NEW;
    init.sign_with = options_.my_key.get();
    result = create_entry(std::move(init));
  }
  transaction.commit();
  return result;
}

// Returns every .torrent file found together with those that could not be added. Files are sorted
// and added in batches, one transaction per batch. A failing file is logged and listed, but a
// corrupted database is rethrown and ends the whole run. Errors from the directory iteration
// itself are not caught.
std::pair<std::vector<fs::path>, std::vector<fs::path>> MetadataStore::add_torrents_from_dir(
    const ChannelNode& collection, const fs::path& directory, bool recursive) {
  std::vector<fs::path> found;
  auto consider = [&](const fs::directory_entry& entry) {
    std::error_code error;
    if (entry.is_regular_file(error) && entry.path().extension() == ".torrent") found.push_back(entry.path());
  };
  if (recursive) {
    for (const auto& entry : fs::recursive_directory_iterator(directory, fs::directory_options::skip_permission_denied))
      consider(entry);
  } else {
    for (const auto& entry : fs::directory_iterator(directory)) consider(entry);
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> failed;
  for (std::size_t start = 0; start < found.size(); start += DIRECTORY_BATCH) {
    Transaction transaction(*database_, TransactionMode::Write);
    for (std::size_t i = start; i < std::min(found.size(), start + DIRECTORY_BATCH); ++i) {
      try {
        add_torrent_to_channel(collection, load_torrent_file(found[i]));
      } catch (const DatabaseIsCorrupted&) {
        throw;
      } catch (const std::exception& error) {
        logger_->warn("Cannot add {} to the channel: {}", found[i].string(), error.what());
        failed.push_back(found[i]);
      }
    }
    transaction.commit();
  }
  return {found, failed};
}

ChannelNode MetadataStore::create_collection(const std::string& title, std::int64_t origin_id) {
  EntryInit init;
  init.values.metadata_type = COLLECTION_NODE;
  init.values.title = title;
  init.values.origin_id = origin_id;
  init.values.status = NEW;
  init.sign_with = options_.my_key.get();
  return create_entry(std::move(init));
}

// ---------------------------------------------------------------------------------------
// Channels

ChannelNode MetadataStore::create_channel(const std::string& title, const std::string& description,
                                          std::int64_t origin_id) {
  // The channel starts subscribed and shared. The random infohash holds its place until the first
  // commit replaces it with the published torrent's infohash.
  EntryInit init;
  auto& values = init.values;
  values.metadata_type = CHANNEL_TORRENT;
  values.title = title;
  values.tags = description;
  values.origin_id = origin_id;
  values.subscribed = true;
  values.share = true;
  values.status = NEW;
  values.infohash = random_infohash();
  values.torrent_date = unix_now();
  init.sign_with = options_.my_key.get();
  return create_entry(std::move(init));
}

std::vector<ChannelNode> MetadataStore::get_my_channels() {
  Transaction transaction(*database_);
  // origin_id 0 keeps channels that were moved under a parent out of this list.
  return channel_node_table().select(transaction.connection(), "metadata_type = ? AND origin_id = 0 AND public_key = ?",
                                     {std::int64_t{CHANNEL_TORRENT}, db::Blob{my_public_key_}}, "ORDER BY rowid");
}

std::optional<ChannelNode> MetadataStore::get_channel_with_infohash(const std::string& infohash) {
  Transaction transaction(*database_);
  return channel_node_table().select_one(transaction.connection(), "infohash = ? AND metadata_type = ?",
                                         {db::Blob{infohash}, std::int64_t{CHANNEL_TORRENT}});
}

std::string MetadataStore::dirname(const ChannelNode& channel) {
  // The folder name is the first 32 hex digits of the key followed by the id as 16 hex digits,
  // read as unsigned, 48 characters in all. Example: id 255 gives "00000000000000ff".
  return to_hex(channel.public_key).substr(0, 32) + fmt::format("{:016x}", static_cast<std::uint64_t>(channel.id_));
}

std::optional<ChannelNode> MetadataStore::get_channel_with_dirname(const std::string& name) {
  // The key prefix selects a range of keys. Its lower bound is the prefix padded with zeros, and
  // its upper bound is the prefix plus one at the same width. Keys that start with the prefix
  // compare bytewise inside that range. Example: a prefix ending in "3f" has the bound "…40", and
  // one ending in "9" steps to "…a".
  if (name.size() != 48) return std::nullopt;
  const auto key_part = name.substr(0, 32);
  const auto id_part = name.substr(32);
  if (!from_hex(key_part) || !from_hex(id_part)) return std::nullopt;
  const auto id = static_cast<std::int64_t>(std::stoull(id_part, nullptr, 16));
  auto low = from_hex(key_part + std::string(96, '0'));
  // key part + 1, same width: the exclusive upper bound (none when the key part is all "f").
  std::string next = key_part;
  int i = static_cast<int>(next.size()) - 1;
  for (; i >= 0; --i) {
    char& c = next[static_cast<std::size_t>(i)];
    const char lowered = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == 'f') {
      c = '0';
      continue;
    }
    c = lowered == '9' ? 'a' : static_cast<char>(lowered + 1);
    break;
  }
  Transaction transaction(*database_);
  // When every digit was "f", no higher prefix exists, so only the lower bound applies.
  if (i < 0)
    return channel_node_table().select_one(transaction.connection(), "metadata_type = ? AND id_ = ? AND public_key >= ?",
                                           {std::int64_t{CHANNEL_TORRENT}, id, db::Blob{*low}});
  auto high = from_hex(next + std::string(96, '0'));
  return channel_node_table().select_one(transaction.connection(),
                                         "metadata_type = ? AND id_ = ? AND public_key >= ? AND public_key < ?",
                                         {std::int64_t{CHANNEL_TORRENT}, id, db::Blob{*low}, db::Blob{*high}});
}

std::vector<ChannelNode> MetadataStore::get_updated_channels() {
  Transaction transaction(*database_);
  // The result is channels from other authors that the user is subscribed to, whose local version
  // is behind the published timestamp, excluding legacy entries.
  return channel_node_table().select(
      transaction.connection(),
      "metadata_type = ? AND subscribed = 1 AND status != ? AND local_version < timestamp AND public_key != ?",
      {std::int64_t{CHANNEL_TORRENT}, std::int64_t{LEGACY_ENTRY}, db::Blob{my_public_key_}});
}

std::string MetadataStore::get_channel_name(const std::string& download_name, const std::string& infohash) {
  // A current channel gives its title. A download named like a channel folder gives "OLD:" plus
  // that channel's title. Any other download keeps its name.
  if (auto channel = get_channel_with_infohash(infohash)) return channel->title;
  if (is_valid_utf8(download_name)) {
    if (auto channel = get_channel_with_dirname(download_name)) return "OLD:" + channel->title;
  }
  return download_name;
}

// The lookup runs outside the lock, so two threads missing the cache at once may both query. The
// last one to finish writes its result to the cache.
std::string MetadataStore::get_channel_name_cached(const std::string& download_name, const std::string& infohash) {
  {
    std::lock_guard lock(channel_name_mutex);
    if (auto found = channel_name_cache.find(infohash); found != channel_name_cache.end()) return found->second;
  }
  auto name = get_channel_name(download_name, infohash);
  std::lock_guard lock(channel_name_mutex);
  channel_name_cache[infohash] = name;
  return name;
}

std::string MetadataStore::channel_state(const ChannelNode& node) {
  if (is_personal(node)) return "Personal";
  if (node.metadata_type == CHANNEL_TORRENT) {
    if (node.status == LEGACY_ENTRY) return "Legacy";
    if (node.local_version == node.timestamp) return "Complete";
    if (node.local_version > 0) return "Updating";
    if (node.subscribed) return "Searching for metainfo";
    return "Preview";
  }
  // For entries inside a channel, the state depends only on whether the top node is a channel
  // whose published version has been fully processed.
  const auto chain = get_parent_nodes(node);
  const auto& top = chain.front();
  if (top.metadata_type == CHANNEL_TORRENT && top.local_version == top.timestamp) return "Complete";
  return "Preview";
}

fs::path MetadataStore::get_channel_dir_path(const ChannelNode& channel) const {
  return options_.channels_dir / dirname(channel);
}

// Returns the share of blob bytes, among blobs listed from start_timestamp, whose number is at or
// below local_version. Example: blobs of 100, 200 and 700 bytes, with local_version covering the
// first two, give 0.3. A folder with no listed bytes throws.
double MetadataStore::compute_channel_update_progress(const ChannelNode& channel) const {
  const auto directory = get_channel_dir_path(channel);
  std::int64_t total = 0, processed = 0;
  for (const auto& blob : get_list_of_channel_blobs_to_process(directory, channel.start_timestamp)) {
    total += blob.size;
    if (blob.number <= channel.local_version) processed += blob.size;
  }
  if (total == 0) throw std::runtime_error("No channel blobs in " + directory.string());
  return static_cast<double>(processed) / static_cast<double>(total);
}

bool MetadataStore::has_dirty_entries(const std::string& public_key) {
  Transaction transaction(*database_);
  return transaction
      ->query_value("SELECT 1 FROM ChannelNode WHERE public_key = ? AND metadata_type IN (210, 220, 300, 400) "
                    "AND status IN (0, 1, 6) LIMIT 1",
                    {db::Blob{public_key}})
      .has_value();
}

// ---------------------------------------------------------------------------------------
// Torrents

std::optional<ChannelNode> MetadataStore::get_with_infohash(const std::string& infohash) {
  Transaction transaction(*database_);
  return channel_node_table().select_one(transaction.connection(), "infohash = ? AND metadata_type IN (300, 400)",
                                         {db::Blob{infohash}});
}

std::optional<std::string> MetadataStore::get_torrent_title(const std::string& infohash) {
  if (auto torrent = get_with_infohash(infohash)) return torrent->title;
  return std::nullopt;
}

// Adds an unsigned entry with an empty key and an id derived from the infohash, stored directly as
// COMMITTED. It returns nullopt when an entry of those types with this infohash exists, or an
// unsigned entry with this id exists. Texts must be UTF-8 because nothing verifies them later.
std::optional<ChannelNode> MetadataStore::add_ffa_from_dict(const nlohmann::json& torrent) {
  ChannelNode values;
  values.metadata_type = REGULAR_TORRENT;
  apply_torrent_dict(values, torrent);
  if (!is_valid_utf8(values.title) || !is_valid_utf8(values.tags) || !is_valid_utf8(values.tracker_info))
    throw std::invalid_argument("Torrent texts must be UTF-8");
  const auto id = infohash_to_id(values.infohash);
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  const bool known =
      connection.query_value("SELECT 1 FROM ChannelNode WHERE infohash = ? AND metadata_type IN (300, 400) LIMIT 1",
                             {db::Blob{values.infohash}})
          .has_value() ||
      connection.query_value("SELECT 1 FROM ChannelNode WHERE id_ = ? AND public_key = x'' LIMIT 1", {id}).has_value();
  if (known) return std::nullopt;
  EntryInit init;
  init.values = values;
  init.values.public_key.clear();
  init.values.id_ = id;
  init.values.status = COMMITTED;
  // Giving an empty key explicitly, with no signer, is what makes insert_entry take its
  // free-for-all branch.
  init.public_key_given = true;
  init.id_given = true;
  auto created = create_entry(std::move(init));
  transaction.commit();
  return created;
}

void MetadataStore::add_tracker(ChannelNode& torrent, const std::string& url) { link_tracker(torrent, url, nullptr); }

// ---------------------------------------------------------------------------------------
// Entry dictionary

nlohmann::json MetadataStore::to_simple_dict(const ChannelNode& node) {
  // Fields are added by type, so one entry can gain several groups. A torrent's health comes from
  // the attached row, or from the table when no row is attached. Votes are divided by the store's
  // scaling and are 0 when it is not positive. "dirty" is computed only for personal channels.
  nlohmann::json dict = {{"type", node.metadata_type},
                         {"id", node.id_},
                         {"origin_id", node.origin_id},
                         {"public_key", to_hex(node.public_key)},
                         {"status", node.status}};
  if (is_metadata_node(node.metadata_type)) {
    dict["name"] = node.title;
    dict["category"] = node.tags;
  }
  if (is_collection(node.metadata_type)) {
    dict["torrents"] = node.num_entries;
    dict["state"] = channel_state(node);
    dict["description_flag"] = node.description_flag();
    dict["thumbnail_flag"] = node.thumbnail_flag();
  }
  if (is_torrent(node.metadata_type)) {
    auto health = node.health_row;
    if (!health && node.health) {
      Transaction transaction(*database_);
      health = torrent_state_table().get(transaction.connection(), *node.health);
    }
    dict["infohash"] = to_hex(node.infohash);
    dict["size"] = node.size;
    dict["num_seeders"] = health ? health->seeders : 0;
    dict["num_leechers"] = health ? health->leechers : 0;
    dict["last_tracker_check"] = health ? health->last_check : 0;
    dict["created"] = node.torrent_date;
    dict["tag_processor_version"] = node.tag_processor_version;
  }
  if (node.metadata_type == CHANNEL_TORRENT) {
    dict["subscribed"] = node.subscribed;
    const double scaling = votes_scaling_;
    dict["votes"] = scaling > 0 ? node.votes / scaling : 0.0;
    dict["dirty"] = is_personal(node) ? dirty(node) : false;
  }
  if (is_json_node(node.metadata_type)) dict["json_text"] = node.json_text;
  return dict;
}

}  // namespace corvane::metadata
