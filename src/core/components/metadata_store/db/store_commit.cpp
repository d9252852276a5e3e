// Committing the own channels into files: the entries that changed since the last commit are
// packed into new blobs appended to the channel's folder, the folder is republished as a new
// torrent and the channel entry is re-signed with the torrent's infohash and the new version.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

#include "common/files.hpp"
#include "core/components/metadata_store/db/store.hpp"

namespace corvane::metadata {

namespace {

using db::Transaction;
using db::TransactionMode;
namespace fs = std::filesystem;

// A name passes only when the text before the first ".mdblob" is a non-empty run of decimal digits
// and the rest is exactly ".mdblob" or ".mdblob.lz4". "000000000042.mdblob.lz4" passes. ".mdblob"
// fails because the marker sits at 0. "4x.mdblob" fails the digit check. "12.mdblob.mdblob" fails
// because its tail is not one of the two allowed endings.
bool is_blob_name(const std::string& name) {
  const auto marker = name.find(".mdblob");
  if (marker == std::string::npos || marker == 0) return false;
  const auto tail = name.substr(marker);
  return (tail == ".mdblob" || tail == ".mdblob.lz4") &&
         name.substr(0, marker).find_first_not_of("0123456789") == std::string::npos;
}

// A torrent of the channel's folder, with paths relative to the channels folder, so that its
// name is the folder's name even when it holds a single blob.
MetadataStore::ChannelTorrent make_channel_torrent(const fs::path& channels_dir, const std::string& name) {
  // The filter passes directories so that add_files descends into them, rejects symlinks before
  // anything else, and keeps only files whose names pass is_blob_name. Any other file in the
  // folder stays out of the published torrent.
  const auto directory = channels_dir / name;
  lt::file_storage storage;
  lt::add_files(storage, directory.string(), [](const std::string& path) {
    std::error_code error;
    const fs::path file(path);
    if (fs::is_symlink(file, error)) return false;
    return fs::is_directory(file, error) || is_blob_name(file.filename().string());
  });
  // An empty file storage cannot become a torrent. Throwing filesystem_error lets
  // commit_channel_torrent log the problem and return nullopt.
  if (storage.num_files() == 0) throw fs::filesystem_error("No blobs to publish", directory, std::make_error_code(std::errc::no_such_file_or_directory));
  // A piece size of 0 leaves the choice of size to libtorrent. v1_only makes the v1 info hash read
  // below the torrent's only hash.
  lt::create_torrent torrent(storage, 0, lt::create_torrent::v1_only);
  lt::error_code error;
  // Hashing is rooted at channels_dir, not at the channel folder, because the stored file paths
  // begin with the folder's own name.
  lt::set_piece_hashes(torrent, channels_dir.string(), error);
  if (error) throw fs::filesystem_error("Hashing the channel's blobs failed", directory, error);
  const auto generated = torrent.generate();
  std::string metainfo;
  lt::bencode(std::back_inserter(metainfo), generated);
  // The bencoded metainfo is parsed again so that the infohash and creation date come out exactly
  // as any reader of the .torrent file would see them.
  const lt::torrent_info info(lt::span<const char>(metainfo.data(), static_cast<std::ptrdiff_t>(metainfo.size())), lt::from_span);

  MetadataStore::ChannelTorrent result;
  result.name = name;
  result.metainfo = std::move(metainfo);
  // to_string yields the raw hash bytes, not hex, which is the form the channel entry's infohash
  // column stores.
  result.infohash = info.info_hashes().v1.to_string();
  result.creation_date = info.creation_date();
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Finding what to commit

void MetadataStore::collapse_deleted_subtrees() {
  // Every deleted own collection lies on a chain from the top down, so find_if always succeeds:
  // the collection itself is the chain's last node and is TODELETE. The set merges deleted
  // collections that share one deleted top, so each subtree is cleared only once.
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  const auto deleted = channel_node_table().select(
      connection, "public_key = ? AND metadata_type = ? AND status = ?",
      {db::Blob{my_public_key_}, std::int64_t{COLLECTION_NODE}, std::int64_t{TODELETE}});
  std::set<std::int64_t> tops;
  for (const auto& collection : deleted) {
    const auto chain = get_parent_nodes(collection);
    // The highest deleted node of the chain; the chain runs from the top down to the node.
    auto top = std::find_if(chain.begin(), chain.end(), [](const ChannelNode& node) { return node.status == TODELETE; });
    tops.insert(top->rowid);
  }
  // The top nodes stay, so that their deletion records are published.
  for (const auto rowid : tops) delete_channel_contents(get_entry(rowid));
  transaction.commit();
}

// Builds one queue per top-level own node that has a dirty entry somewhere below it. Each queue is
// in post order: children come before their parent and the top node comes last, which later steps
// rely on. Before anything is read, deleted subtrees are collapsed so their contents are never
// queued.
std::vector<std::vector<ChannelNode>> MetadataStore::get_commit_queues() {
  collapse_deleted_subtrees();
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  const db::Blob key{my_public_key_};

  std::map<std::int64_t, ChannelNode> collections;  // own collections and channels by id
  for (auto& node : channel_node_table().select(connection, "public_key = ? AND metadata_type IN (220, 400)", {key}))
    collections.emplace(node.id_, std::move(node));
  // Ordering by rowid makes siblings enter their parent's list in insertion order, and that order
  // survives into the post-order queues.
  const auto dirty = channel_node_table().select(connection, "public_key = ? AND status IN (0, 1, 6)", {key},
                                                 "ORDER BY rowid");

  std::map<std::int64_t, std::vector<ChannelNode>> children;  // parent id -> registered nodes
  std::set<std::int64_t> registered;                          // ids of registered nodes
  std::set<std::int64_t> dead_parents;
  // Each dirty entry is registered under its parent, and then its ancestors are walked upward.
  // Each ancestor collection not yet registered joins its own parent's list, even when that
  // ancestor is not dirty. The walk stops at the top (origin 0), at an already registered
  // ancestor, or at a parent missing from the map, which is then recorded as dead. Example: dirty
  // torrent T in collection C in channel H gives children[C]={T}, children[H]={C} and
  // children[0]={H}.
  for (const auto& entry : dirty) {
    if (registered.count(entry.id_)) continue;
    registered.insert(entry.id_);
    children[entry.origin_id].push_back(entry);
    auto current = entry;
    while (current.origin_id != 0) {
      const auto parent = collections.find(current.origin_id);
      if (parent == collections.end()) {
        dead_parents.insert(current.origin_id);
        break;
      }
      if (registered.count(parent->second.id_)) break;
      registered.insert(parent->second.id_);
      children[parent->second.origin_id].push_back(parent->second);
      current = parent->second;
    }
  }

  // Entries whose parent is gone can never be published: they are dropped.
  for (const auto dead : dead_parents) {
    // Only the orphans registered directly under the dead id are found here. For collections,
    // their whole subtree goes as well through delete_channel_contents.
    for (const auto& orphan : children[dead]) {
      if (is_collection(orphan.metadata_type)) delete_channel_contents(orphan);
      delete_entry(orphan);
    }
    children.erase(dead);
  }
  // The orphan deletions are committed before the queues are built; the queues use only the
  // in-memory map.
  transaction.commit();

  std::vector<std::vector<ChannelNode>> queues;
  std::function<void(const ChannelNode&, std::vector<ChannelNode>&)> post_order =
      [&](const ChannelNode& node, std::vector<ChannelNode>& queue) {
        if (is_collection(node.metadata_type)) {
          if (auto found = children.find(node.id_); found != children.end())
            for (const auto& child : found->second) post_order(child, queue);
        }
        queue.push_back(node);
      };
  // Only nodes with origin 0 start a queue. Every queue holds at least its top node, because
  // post_order always pushes the node it was called on.
  for (const auto& top : children[0]) {
    std::vector<ChannelNode> queue;
    post_order(top, queue);
    queues.push_back(std::move(queue));
  }
  return queues;
}

// Counts are recomputed in queue order, so a child collection's new count is already stored when
// its parent's SELECT sums it. Every live collection in the queue gets a fresh timestamp and
// signature, even when its count is unchanged.
std::vector<ChannelNode> MetadataStore::prepare_commit_queue_for_channel(std::vector<ChannelNode> queue) {
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  // Children come before their parents, so every count below sees its sub-collections' new counts.
  for (auto& node : queue) {
    if (!is_collection(node.metadata_type) || node.status == TODELETE) continue;
    // Torrents count one each and sub-collections their own counts; descriptions and
    // thumbnails are not torrents.
    const auto count = connection.query_value(
        "SELECT coalesce(sum(CASE WHEN metadata_type = 220 THEN num_entries WHEN metadata_type = 300 THEN 1 "
        "ELSE 0 END), 0) FROM ChannelNode WHERE public_key = ? AND origin_id = ? AND rowid != ? AND status != ?",
        {db::Blob{node.public_key}, node.id_, node.rowid, std::int64_t{TODELETE}});
    // An empty result or a non-integer value from the query counts as zero.
    node.num_entries = count && std::holds_alternative<std::int64_t>(*count) ? std::get<std::int64_t>(*count) : 0;
    node.timestamp = clock().tick();
    sign_node(node, *options_.my_key);
    channel_node_table().update(connection, node);
  }
  transaction.commit();
  // The post order puts the top node last, so popping the back removes the channel. What remains
  // is exactly the set of entries to pack into blobs.
  if (!queue.empty()) queue.pop_back();  // the channel itself
  // Live entries come before deletions, and each group is ordered by ascending timestamp. Ties
  // keep the post order because the sort is stable.
  std::stable_sort(queue.begin(), queue.end(), [](const ChannelNode& a, const ChannelNode& b) {
    const bool a_deleted = a.status == TODELETE, b_deleted = b.status == TODELETE;
    if (a_deleted != b_deleted) return !a_deleted;
    return a.timestamp < b.timestamp;
  });
  return queue;
}

// ---------------------------------------------------------------------------------------
// Writing a commit

std::int64_t MetadataStore::update_channel_torrent(const ChannelNode& channel, std::vector<ChannelNode>& entries) {
  const auto directory = get_channel_dir_path(channel);
  fs::create_directories(directory);
  const auto existing = get_list_of_channel_blobs_to_process(directory, 0);
  std::int64_t highest = existing.empty() ? 0 : existing.back().number;
  const auto write_blob = [&](std::int64_t number, const std::string& chunk) {
    if (number <= highest)
      throw std::runtime_error(fmt::format("Channel blob number {} is not above the last one, {}", number, highest));
    // Twelve zero-padded digits give names that is_blob_name accepts, for example 42 becomes
    // "000000000042.mdblob.lz4".
    const auto file = directory / fmt::format("{:012d}.mdblob.lz4", number);
    if (fs::exists(file)) throw std::runtime_error("Channel blob " + file.string() + " already exists");
    common::write_file_atomically(file, chunk);
    highest = number;
  };
  if (entries.empty()) {
    // A commit that only changes the channel entry still gets a blob of its own, so that the
    // channel's version names a blob that subscribers can process.
    write_blob(clock().tick(), lz4_empty_archive());
    return highest;
  }
  std::size_t index = 0;
  while (index < entries.size()) {
    // entries_to_chunk packs entries from index onward into at most CHANNEL_BLOB_SIZE and returns
    // the chunk with the index of the first entry not packed.
    auto [chunk, next] = entries_to_chunk(entries, CHANNEL_BLOB_SIZE, index, false);
    const auto& last = entries[next - 1];
    // A blob is numbered after its last entry's timestamp. If that entry is a deletion, or the
    // chunk is the final one, a fresh tick is used instead. The final blob's number therefore
    // always comes from a fresh tick. Example: two chunks, the first ending with an entry stamped
    // 230, are written as 230 and then as the current tick.
    std::int64_t number = last.status == TODELETE ? clock().tick() : last.timestamp;
    if (next == entries.size()) number = clock().tick();
    write_blob(number, chunk);
    index = next;
  }
  return highest;
}

// The entries come either from a prepared queue or from the commit queue whose last node is this
// channel. allow_empty lets a channel with no changed entries still get a new version.
std::optional<MetadataStore::ChannelTorrent> MetadataStore::commit_channel_torrent(
    ChannelNode channel, std::optional<std::vector<ChannelNode>> prepared, std::optional<std::int64_t> new_start_timestamp,
    bool allow_empty) {
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  std::vector<ChannelNode> entries;
  if (prepared) {
    entries = std::move(*prepared);
  } else {
    for (auto& queue : get_commit_queues()) {
      if (!queue.empty() && queue.back().rowid == channel.rowid) entries = prepare_commit_queue_for_channel(std::move(queue));
    }
  }
  if (entries.empty() && !allow_empty) return std::nullopt;
  // The channel row is read again because preparing the queue may have rewritten it with a new
  // count, timestamp and signature.
  if (auto fresh = channel_node_table().get(connection, channel.rowid)) channel = *fresh;

  const auto name = dirname(channel);
  std::int64_t last_blob = 0;
  ChannelTorrent torrent;
  std::int64_t flags = 0;
  // Filesystem and system errors while writing blobs or the torrent end the commit with nullopt,
  // before any database row has been changed here.
  try {
    last_blob = update_channel_torrent(channel, entries);
    const auto has_child = [&](std::int64_t kind) {
      return connection
          .query_value("SELECT 1 FROM ChannelNode WHERE public_key = ? AND origin_id = ? AND metadata_type = ? "
                       "AND status != ? LIMIT 1",
                       {db::Blob{channel.public_key}, channel.id_, kind, std::int64_t{TODELETE}})
          .has_value();
    };
    if (has_child(CHANNEL_THUMBNAIL)) flags |= CHANNEL_THUMBNAIL_FLAG;
    if (has_child(CHANNEL_DESCRIPTION)) flags |= CHANNEL_DESCRIPTION_FLAG;
    // The torrent is made only after the new blobs are on disk, so its hashes cover them.
    torrent = make_channel_torrent(options_.channels_dir, name);
    torrent.torrent_file = options_.channels_dir / (name + ".torrent");
    common::write_file_atomically(torrent.torrent_file, torrent.metainfo);
  } catch (const fs::filesystem_error& error) {
    logger_->error("Error during channel torrent commit, not going to garbage collect the channel. Channel {}: {}",
                   to_hex(channel.public_key), error.what());
    return std::nullopt;
  } catch (const std::system_error& error) {
    logger_->error("Error during channel torrent commit, not going to garbage collect the channel. Channel {}: {}",
                   to_hex(channel.public_key), error.what());
    return std::nullopt;
  }

  // The channel's version is the last blob number. Setting local_version to the same value marks
  // every published blob as already processed locally.
  channel.infohash = torrent.infohash;
  channel.timestamp = last_blob;
  channel.torrent_date = torrent.creation_date;
  channel.reserved_flags = flags;
  if (new_start_timestamp) channel.start_timestamp = *new_start_timestamp;
  channel.local_version = channel.timestamp;
  channel.status = COMMITTED;
  sign_node(channel, *options_.my_key);
  channel_node_table().update(connection, channel);
  // Deleted entries are removed only now that their deletion records are in a blob. New and
  // updated entries become committed, and other statuses are left as they are.
  for (const auto& entry : entries) {
    if (entry.status == TODELETE) {
      channel_node_table().remove(connection, entry.rowid);
    } else if (entry.status == NEW || entry.status == UPDATED) {
      connection.execute("UPDATE ChannelNode SET status = ? WHERE rowid = ?", {std::int64_t{COMMITTED}, entry.rowid});
    }
  }
  try {
    // The signed channel entry is written as "<dirname>.mdblob" beside the folder. If this fails,
    // the function returns before committing the transaction.
    to_file(channel, options_.channels_dir / (name + ".mdblob"));
  } catch (const std::exception& error) {
    logger_->error("Error during channel torrent commit, not going to garbage collect the channel. Channel {}: {}",
                   to_hex(channel.public_key), error.what());
    return std::nullopt;
  }
  transaction.commit();
  torrent.timestamp = channel.timestamp;
  logger_->info("Channel {} committed with {} new entries. New version is {}", to_hex(channel.public_key),
                entries.size(), channel.timestamp);
  return torrent;
}

// Each queue is handled in its own transaction, so a failure in one channel does not hold back the
// others.
std::vector<MetadataStore::ChannelTorrent> MetadataStore::commit_all_channels() {
  std::vector<ChannelTorrent> torrents;
  for (auto& queue : get_commit_queues()) {
    Transaction transaction(*database_, TransactionMode::Write);
    auto& connection = transaction.connection();
    const auto top = queue.back();
    // A queue of one holds only the channel itself. allow_empty then lets a change made only to
    // the channel entry still be committed.
    const bool lone = queue.size() == 1;
    if (top.metadata_type == CHANNEL_TORRENT && top.status != TODELETE) {
      auto prepared = prepare_commit_queue_for_channel(std::move(queue));
      auto torrent = commit_channel_torrent(top, std::move(prepared), std::nullopt, lone);
      if (!torrent) continue;  // rolls this channel back
      torrents.push_back(std::move(*torrent));
    } else {
      // A deleted channel, or a top-level plain collection: only the statuses settle.
      for (const auto& node : queue) {
        if (node.status == TODELETE) {
          if (is_collection(node.metadata_type)) delete_channel_contents(node);
          channel_node_table().remove(connection, node.rowid);
        } else if (is_dirty_status(node.status)) {
          connection.execute("UPDATE ChannelNode SET status = ? WHERE rowid = ?", {std::int64_t{COMMITTED}, node.rowid});
        }
      }
    }
    transaction.commit();
  }
  return torrents;
}

// Rebuilds a channel from scratch. Pending deletions are dropped, every blob is removed, the whole
// subtree is marked updated with new timestamps, and one commit writes everything again. The
// channel's start_timestamp becomes a tick taken before the new blobs are numbered. If any step
// returns nullopt, the outer transaction is left uncommitted.
std::optional<MetadataStore::ChannelTorrent> MetadataStore::consolidate_channel_torrent(ChannelNode channel) {
  collapse_deleted_subtrees();
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  // Every blob is rewritten, so deleted entries simply go: no deletion records are needed.
  for (auto& queue : get_commit_queues()) {
    if (queue.empty() || queue.back().rowid != channel.rowid) continue;
    for (const auto& node : queue) {
      if (node.status != TODELETE || node.rowid == channel.rowid) continue;
      if (is_collection(node.metadata_type)) delete_channel_contents(node);
      channel_node_table().remove(connection, node.rowid);
    }
  }
  const auto directory = get_channel_dir_path(channel);
  try {
    fs::create_directories(directory);
    // The start value -1 is what this call passes so that every blob in the folder is listed for
    // removal.
    for (const auto& blob : get_list_of_channel_blobs_to_process(directory, -1)) fs::remove(blob.file);
  } catch (const fs::filesystem_error& error) {
    logger_->error("Error during channel torrent commit, not going to garbage collect the channel. Channel {}: {}",
                   to_hex(channel.public_key), error.what());
    return std::nullopt;
  }
  const auto start_timestamp = clock().tick();

  // Children before parents, each with a fresh version.
  std::function<void(const ChannelNode&)> refresh = [&](const ChannelNode& node) {
    // Children are refreshed before their parent, so a parent's new timestamp is larger than any
    // of its children's. Nodes with other statuses are walked through but not changed.
    if (is_collection(node.metadata_type)) {
      for (const auto& child : channel_node_table().select(connection, "public_key = ? AND origin_id = ? AND rowid != ?",
                                                           {db::Blob{node.public_key}, node.id_, node.rowid}, "ORDER BY rowid"))
        refresh(child);
    }
    if (node.status != COMMITTED && node.status != UPDATED && node.status != NEW) return;
    auto updated = node;
    updated.status = UPDATED;
    updated.timestamp = clock().tick();
    sign_node(updated, *options_.my_key);
    channel_node_table().update(connection, updated);
  };
  refresh(channel);

  std::optional<ChannelTorrent> torrent;
  for (auto& queue : get_commit_queues()) {
    if (queue.empty() || queue.back().rowid != channel.rowid) continue;
    auto prepared = prepare_commit_queue_for_channel(std::move(queue));
    torrent = commit_channel_torrent(channel, std::move(prepared), start_timestamp, true);
  }
  if (!torrent) return std::nullopt;
  transaction.commit();
  return torrent;
}

// In the query, ?1 is the public key and ?2 the collection's id. The collection row itself is
// kept; only its descendants are removed.
void MetadataStore::delete_channel_contents(const ChannelNode& collection) {
  Transaction transaction(*database_, TransactionMode::Write);
  // Every entry below the node, at any depth; UNION keeps a malformed tree from looping.
  transaction->execute(
      "WITH RECURSIVE below(id) AS ("
      " SELECT id_ FROM ChannelNode WHERE public_key = ?1 AND origin_id = ?2 AND id_ != ?2"
      " UNION SELECT c.id_ FROM ChannelNode c JOIN below b ON c.origin_id = b.id WHERE c.public_key = ?1)"
      " DELETE FROM ChannelNode WHERE public_key = ?1 AND id_ IN below AND id_ != ?2",
      {db::Blob{collection.public_key}, collection.id_});
  transaction.commit();
}

}  // namespace corvane::metadata
