// What the metadata, channel and search endpoints share: the store, the hooks to other
// components, and the common query parameters of listing routes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/components/metadata_store/db/store.hpp"
#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

// Reaches into the components the endpoints use when they are present; an unset hook means
// the component is absent.
struct MetadataEndpointHooks {
  // The bencoded metainfo of a torrent (raw 20-byte infohash), fetched through the download
  // manager; nothing when it does not arrive in time.
  std::function<common::awaitable<std::optional<std::string>>(std::string infohash, std::string magnet)> fetch_metainfo;
  // The body of an HTTP(S) address.
  std::function<common::awaitable<std::string>(std::string url)> fetch_url;
  // Progress (0..1) of the download of this infohash, when there is one.
  std::function<std::optional<double>(const std::string& infohash)> download_progress;
  // A download exists for this infohash and no metainfo request is pending for it.
  std::function<bool(const std::string& infohash)> is_downloading;
  // Starts a health check of a torrent with a time-out in seconds (the torrent checker).
  std::function<void(const std::string& infohash, int timeout)> check_health;

  // The knowledge database, off the event loop: the shown statements of torrents by lower-case
  // hex infohash, each a list of {"subject_type", "subject", "predicate", "object"}.
  std::function<common::awaitable<std::map<std::string, nlohmann::json>>(std::vector<std::string> infohashes)>
      knowledge_statements;
  // The raw infohashes of the torrents that carry every one of the tags (case-insensitive).
  std::function<common::awaitable<std::vector<std::string>>(std::vector<std::string> tags)> torrents_with_tags;
  // Works off the queue of the knowledge rules, so that fresh torrents already show their tags.
  std::function<common::awaitable<void>()> process_rules_queue;
  // A channel node's contents from the peers that hold the channel (the remote-query form of
  // the listing's query); nothing when no peer answers.
  std::function<common::awaitable<std::optional<nlohmann::json>>(nlohmann::json query)> remote_channel_contents;
  // Seeds a freshly committed own channel (the channel manager).
  std::function<common::awaitable<void>(metadata::MetadataStore::ChannelTorrent torrent)> seed_channel_torrent;
};

// The common query parameters of the listing routes, made safe for the store.
struct SanitizedParameters {
  metadata::EntriesQuery query;
  std::optional<std::string> sort_by;  // the mapped column name echoed in answers
  bool include_total = false;
  bool remote = false;
  std::vector<std::string> tags;
};

class MetadataEndpointBase : public RESTEndpoint {
 public:
  MetadataEndpointBase(common::Executor executor, metadata::MetadataStore& mds, MetadataEndpointHooks hooks,
                       std::string class_name);

  // first, last, sort_by, sort_desc, txt_filter, hide_xxx, category, exclude_deleted, tags,
  // remote, metadata_type, include_total. Throws std::invalid_argument on a value that
  // cannot be parsed.
  static SanitizedParameters sanitize_parameters(const RESTRequest& request);

  // The sort_by parameter of a request mapped to a column, or nothing.
  static std::optional<std::string> map_sort_by(const std::string& json_name);

  // An entry id from a path: a whole decimal number and nothing else.
  static std::optional<std::int64_t> parse_id(const std::string& text);

 protected:
  // Entry dictionaries of `entries` (on a worker thread).
  nlohmann::json entry_list(const std::vector<metadata::ChannelNode>& entries);
  // Adds the download progress of torrents being downloaded (on the event loop, which owns the
  // download engine).
  void add_download_progress(nlohmann::json& results);
  // Adds "statements" to the torrents of `results` when the knowledge database is present;
  // `hide_xxx` leaves out statements whose object is adult.
  common::awaitable<void> add_statements(nlohmann::json& results, bool hide_xxx = false);
  // The knowledge rules' queue, worked off before torrents are listed.
  common::awaitable<void> process_rules_queue();
  // The raw key of a path's {channel_pk}: "mychannel" is the own key. Nothing for bad hex.
  std::optional<std::string> channel_key(const std::string& text) const;

  metadata::MetadataStore& mds_;
  MetadataEndpointHooks hooks_;
  std::string class_name_;
};

}  // namespace corvane
