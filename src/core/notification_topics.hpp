// Every notification topic of the core, with its parameters. `forwarded` topics go to the GUI
// over the event stream; `named` ones are published with named arguments (they appear in
// "kwargs" there), the others positionally (in "args").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/notifier.hpp"

namespace corvane::topics {

using Json = nlohmann::json;
using Bytes = std::string;  // raw bytes

// Gives each topic struct its name constant, its named and forwarded flags and the topic_name
// override. It also declares write_arguments and the static from_arguments that the Topic concept
// in notifier.hpp requires. The macro ends without a semicolon, so the semicolon written after
// each use closes the from_arguments declaration. It is undefined again after the last topic, so
// it stays local to this header.
#define CORVANE_TOPIC(Type, name_text, is_named, is_forwarded)                              \
  static constexpr std::string_view topic = name_text;                                       \
  static constexpr bool named = is_named;                                                    \
  static constexpr bool forwarded = is_forwarded;                                            \
  std::string_view topic_name() const override { return topic; }                             \
  void write_arguments(Json& args, Json& kwargs) const override;                             \
  static Type from_arguments(const Json& args, const Json& kwargs)

// Named and forwarded: the GUI gets infohash, name and hidden with the named arguments in
// "kwargs".
struct TorrentFinished final : Notification {
  CORVANE_TOPIC(TorrentFinished, "torrent_finished", true, true);
  TorrentFinished(std::string infohash, std::string name, bool hidden)
      : infohash(std::move(infohash)), name(std::move(name)), hidden(hidden) {}
  // Text, unlike the Bytes infohash fields of CorvaneTorrentPeerUpdate and
  // NewTorrentMetadataCreated, which hold raw bytes.
  std::string infohash;  // 40 hexadecimal digits
  std::string name;
  bool hidden;
};

// Positional and forwarded, so the state reaches the GUI in "args".
struct CorvaneShutdownState final : Notification {
  CORVANE_TOPIC(CorvaneShutdownState, "corvane_shutdown_state", false, true);
  explicit CorvaneShutdownState(std::string state) : state(std::move(state)) {}
  std::string state;
};

// The version is carried as plain text; nothing here checks its format.
struct CorvaneNewVersion final : Notification {
  CORVANE_TOPIC(CorvaneNewVersion, "corvane_new_version", false, true);
  explicit CorvaneNewVersion(std::string version) : version(std::move(version)) {}
  std::string version;
};

// Positional: the whole JSON object is one argument, so it travels in "args", not "kwargs".
struct ChannelDiscovered final : Notification {
  CORVANE_TOPIC(ChannelDiscovered, "channel_discovered", false, true);
  explicit ChannelDiscovered(Json data) : data(std::move(data)) {}
  Json data;  // {"results": [...], "uuid": ...}
};

struct RemoteQueryResults final : Notification {
  CORVANE_TOPIC(RemoteQueryResults, "remote_query_results", false, true);
  explicit RemoteQueryResults(Json data) : data(std::move(data)) {}
  Json data;  // {"results": [...], "uuid": ..., "peer": ...}
};

// What the tunnel overlay tells about a circuit, relay or exit socket it removed.
struct CircuitSummary {
  // All four values start at zero, so a default CircuitSummary reports circuit 0 with no traffic
  // and no uptime.
  std::int64_t circuit_id = 0;
  std::int64_t bytes_up = 0;
  std::int64_t bytes_down = 0;
  double uptime = 0;  // seconds
};

// Neither named nor forwarded, so only observers inside the core see it; the summary stays one
// struct here, while TunnelRemoved holds the same four values as separate fields.
struct CircuitRemoved final : Notification {
  CORVANE_TOPIC(CircuitRemoved, "circuit_removed", false, false);
  CircuitRemoved(CircuitSummary circuit, std::string additional_info)
      : circuit(circuit), additional_info(std::move(additional_info)) {}
  CircuitSummary circuit;
  std::string additional_info;
};

// Named and forwarded: unlike CircuitRemoved it goes to the GUI, with its arguments in "kwargs".
struct TunnelRemoved final : Notification {
  CORVANE_TOPIC(TunnelRemoved, "tunnel_removed", true, true);
  // additional_info defaults to empty, so the four numbers alone make a complete notification.
  TunnelRemoved(std::int64_t circuit_id, std::int64_t bytes_up, std::int64_t bytes_down, double uptime,
                std::string additional_info = "")
      : circuit_id(circuit_id), bytes_up(bytes_up), bytes_down(bytes_down), uptime(uptime),
        additional_info(std::move(additional_info)) {}
  std::int64_t circuit_id;
  std::int64_t bytes_up;
  std::int64_t bytes_down;
  double uptime;
  std::string additional_info;
};

struct WatchFolderCorruptFile final : Notification {
  CORVANE_TOPIC(WatchFolderCorruptFile, "watch_folder_corrupt_file", false, true);
  explicit WatchFolderCorruptFile(std::string file_name) : file_name(std::move(file_name)) {}
  std::string file_name;
};

struct ChannelEntityUpdated final : Notification {
  CORVANE_TOPIC(ChannelEntityUpdated, "channel_entity_updated", false, true);
  explicit ChannelEntityUpdated(Json channel_update_dict) : channel_update_dict(std::move(channel_update_dict)) {}
  Json channel_update_dict;
};

struct LowSpace final : Notification {
  CORVANE_TOPIC(LowSpace, "low_space", false, true);
  explicit LowSpace(Json disk_usage_data) : disk_usage_data(std::move(disk_usage_data)) {}
  Json disk_usage_data;  // {"time", "total", "used", "free", "percent"}
};

struct ReportConfigError final : Notification {
  CORVANE_TOPIC(ReportConfigError, "report_config_error", false, true);
  explicit ReportConfigError(std::string error) : error(std::move(error)) {}
  std::string error;
};

// Not forwarded: the raw peer id is seen only by observers inside the core.
struct PeerDisconnected final : Notification {
  CORVANE_TOPIC(PeerDisconnected, "peer_disconnected", false, false);
  explicit PeerDisconnected(Bytes peer_id) : peer_id(std::move(peer_id)) {}
  Bytes peer_id;
};

// Not forwarded; both ids are raw bytes and balance is a signed 64-bit count.
struct CorvaneTorrentPeerUpdate final : Notification {
  CORVANE_TOPIC(CorvaneTorrentPeerUpdate, "corvane_torrent_peer_update", false, false);
  CorvaneTorrentPeerUpdate(Bytes peer_id, Bytes infohash, std::int64_t balance)
      : peer_id(std::move(peer_id)), infohash(std::move(infohash)), balance(balance) {}
  Bytes peer_id;
  Bytes infohash;
  std::int64_t balance;  // bytes received from that peer
};

struct TorrentMetadataAdded final : Notification {
  CORVANE_TOPIC(TorrentMetadataAdded, "torrent_metadata_added", false, false);
  explicit TorrentMetadataAdded(Json metadata) : metadata(std::move(metadata)) {}
  Json metadata;
};

// Named but not forwarded. Both arguments are optional and default to empty, so
// NewTorrentMetadataCreated{} is a valid notification with neither infohash nor title.
struct NewTorrentMetadataCreated final : Notification {
  CORVANE_TOPIC(NewTorrentMetadataCreated, "new_torrent_metadata_created", true, false);
  NewTorrentMetadataCreated(std::optional<Bytes> infohash = {}, std::optional<std::string> title = {})
      : infohash(std::move(infohash)), title(std::move(title)) {}
  std::optional<Bytes> infohash;
  std::optional<std::string> title;
};

#undef CORVANE_TOPIC

// True when `name` is a topic that the event stream forwards to the GUI.
bool is_forwarded(std::string_view name);

}  // namespace corvane::topics
