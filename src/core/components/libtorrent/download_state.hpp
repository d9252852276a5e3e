// The download status enumeration and DownloadState, an immutable snapshot of one download's
// progress from which every figure shown to the user is computed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

class Download;

enum class DownloadStatus {
  ALLOCATING_DISKSPACE = 0,
  WAITING_FOR_HASHCHECK = 1,
  HASHCHECKING = 2,
  DOWNLOADING = 3,
  SEEDING = 4,
  STOPPED = 5,
  STOPPED_ON_ERROR = 6,
  METADATA = 7,
  CIRCUITS = 8,
  EXIT_NODES = 9,
};

// "DOWNLOADING" for DownloadStatus::DOWNLOADING.
std::string_view status_name(DownloadStatus status);

inline constexpr std::string_view UPLOAD = "up";
inline constexpr std::string_view DOWNLOAD = "down";

// What the engine reports about one torrent, copied out of its status record.
struct TorrentStatus {
  std::string info_hash;  // 20 bytes
  bool paused = false;
  int state = 0;  // the engine's torrent state number, 0..7
  double progress = 0;
  std::string error;
  std::int64_t download_rate = 0;
  std::int64_t upload_rate = 0;
  std::int64_t download_payload_rate = 0;
  std::int64_t upload_payload_rate = 0;
  std::int64_t total_upload = 0;
  std::int64_t total_download = 0;
  std::int64_t total_payload_download = 0;
  std::int64_t all_time_upload = 0;
  std::int64_t all_time_download = 0;
  std::int64_t total_done = 0;
  std::int64_t total_wanted = 0;
  std::int64_t finished_seconds = 0;
  std::int64_t seeding_seconds = 0;
  int list_seeds = 0;
  int list_peers = 0;
  int num_pieces = 0;
  std::vector<bool> pieces;
  bool has_metadata = false;
  bool need_save_resume = false;
};

// One connected peer, copied out of the engine's peer record.
struct PeerInfo {
  std::string id;                // 20 bytes
  std::string extended_version;  // client name from the extension handshake, raw bytes
  std::string ip;
  int port = 0;
  bool optimistic = false;
  std::string direction;  // "L" or "R"
  std::int64_t uprate = 0;
  bool uinterested = false;
  bool uchoked = false;
  bool uhasqueries = false;
  bool uflushed = false;
  std::int64_t downrate = 0;
  bool dinterested = false;
  bool dchoked = false;
  bool snubbed = false;
  std::int64_t utotal = 0;
  std::int64_t dtotal = 0;
  double completed = 0;
  std::vector<bool> have;
  std::int64_t speed = 0;
  int connection_type = 0;
  bool seed = false;
  bool upload_only = false;
  bool from_dht = false;
  bool from_pex = false;
};

// Copies of the number of complete copies among the peers, the rarest piece's count and the
// share of pieces above it.
double compute_availability(const std::vector<PeerInfo>& peers, int num_pieces);

class DownloadState {
 public:
  DownloadState(std::shared_ptr<Download> download, std::optional<TorrentStatus> status,
                std::optional<std::string> error = {});

  const std::shared_ptr<Download>& get_download() const { return download_; }
  const std::optional<TorrentStatus>& get_lt_status() const { return status_; }
  std::optional<std::string> get_error() const;
  DownloadStatus get_status() const;
  double get_progress() const;
  std::int64_t get_current_speed(std::string_view direction) const;
  std::int64_t get_current_payload_speed(std::string_view direction) const;
  std::int64_t get_total_transferred(std::string_view direction) const;
  double get_seeding_ratio() const;
  std::int64_t get_seeding_time() const;
  double get_eta() const;
  std::pair<int, int> get_num_seeds_peers() const;
  std::vector<bool> get_pieces_complete() const;
  std::pair<int, int> get_pieces_total_complete() const;
  // (path, completion 0..1) per file; empty unless the engine can tell.
  std::vector<std::pair<std::string, double>> get_files_completion() const;
  std::optional<std::vector<std::int64_t>> get_selected_files() const;
  double get_availability() const;
  std::vector<PeerInfo> get_peerlist() const;

 private:
  std::shared_ptr<Download> download_;
  std::optional<TorrentStatus> status_;
  std::optional<std::string> error_;
};

}  // namespace corvane
