// What the download engine keeps of one libtorrent alert. Alert objects die at the next pop,
// so the manager copies the fields the downloads need into this record; synthetic alerts
// (posted by the downloads themselves) use the same record. Internal to the engine library:
// it includes libtorrent headers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/libtorrent/download_state.hpp"

namespace lt = libtorrent;

namespace corvane {

struct EngineAlert {
  std::string type;      // "add_torrent_alert", ...
  int category = 0;      // the engine's category bits; 0 for synthetic alerts
  std::string message;   // the engine's description
  lt::torrent_handle handle;
  std::string info_hash;  // 20 bytes, or empty
  lt::error_code error;
  std::string error_message;

  // Type-specific fields.
  int state = -1;                          // state_changed_alert
  std::string tracker_url;                 // tracker alerts
  int num_peers = 0;                       // tracker_reply_alert
  int status_code = -1;                    // tracker_error_alert: HTTP status, 0 without one
  std::optional<BencodeValue> resume_data; // save_resume_data_alert
  std::string storage_path;                // storage_moved_alert
  int listen_port = 0;                     // listen_succeeded_alert
  bool listen_tcp = false;
  std::string peer_id;                     // peer_disconnected_alert
  std::map<std::string, std::int64_t> counters;  // session_stats_alert
  std::vector<TorrentStatus> statuses;     // state_update_alert
};

// Copies what the engine library needs out of `alert`.
EngineAlert make_engine_alert(const lt::alert& alert);

// The engine's status record as a TorrentStatus.
TorrentStatus make_torrent_status(const lt::torrent_status& status);

}  // namespace corvane
