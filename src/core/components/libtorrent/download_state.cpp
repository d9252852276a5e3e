// Progress figures of one download, computed from the engine's status record.
#include "core/components/libtorrent/download_state.hpp"

#include <algorithm>

#include "core/components/libtorrent/download.hpp"

namespace corvane {

// Each enumerator maps to its own spelling; the fallback after the switch is reached only for a
// value outside the listed enumerators, such as one cast from an integer.
std::string_view status_name(DownloadStatus status) {
  switch (status) {
    case DownloadStatus::ALLOCATING_DISKSPACE: return "ALLOCATING_DISKSPACE";
    case DownloadStatus::WAITING_FOR_HASHCHECK: return "WAITING_FOR_HASHCHECK";
    case DownloadStatus::HASHCHECKING: return "HASHCHECKING";
    case DownloadStatus::DOWNLOADING: return "DOWNLOADING";
    case DownloadStatus::SEEDING: return "SEEDING";
    case DownloadStatus::STOPPED: return "STOPPED";
    case DownloadStatus::STOPPED_ON_ERROR: return "STOPPED_ON_ERROR";
    case DownloadStatus::METADATA: return "METADATA";
    case DownloadStatus::CIRCUITS: return "CIRCUITS";
    case DownloadStatus::EXIT_NODES: return "EXIT_NODES";
  }
  return "UNKNOWN";
}

// Whole copies come first: a peer with completed at 1.0 or with every bit of its have list set
// adds one. Any other peer counts only when its have list has exactly num_pieces entries, and then
// adds one per piece it holds. The result is the whole copies, plus the count of the rarest piece,
// plus the share of pieces held more often than that. For example, three pieces, one complete peer
// and partial peers [1,0,1] and [1,1,0] give counts [2,1,1], so 1 + 1 + 1/3 ≈ 2.33.
double compute_availability(const std::vector<PeerInfo>& peers, int num_pieces) {
  int complete_copies = 0;
  std::vector<int> counts(static_cast<std::size_t>(std::max(num_pieces, 0)), 0);
  for (const auto& peer : peers) {
    const bool has_all = !peer.have.empty() && std::all_of(peer.have.begin(), peer.have.end(), [](bool b) { return b; });
    if (peer.completed >= 1.0 || has_all) {
      ++complete_copies;
      continue;
    }
    if (static_cast<int>(peer.have.size()) != num_pieces) continue;
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += peer.have[i] ? 1 : 0;
  }
  // With no pieces to count, only the complete peers make up the figure.
  if (counts.empty()) return complete_copies;
  const int minimum = *std::min_element(counts.begin(), counts.end());
  const auto above = std::count_if(counts.begin(), counts.end(), [minimum](int count) { return count > minimum; });
  return complete_copies + minimum + static_cast<double>(above) / static_cast<double>(counts.size());
}

DownloadState::DownloadState(std::shared_ptr<Download> download, std::optional<TorrentStatus> status,
                             std::optional<std::string> error)
    : download_(std::move(download)), status_(std::move(status)), error_(std::move(error)) {}

std::optional<std::string> DownloadState::get_error() const {
  // An error given to the constructor wins over the engine's error text, and an empty engine text
  // counts as no error.
  if (error_) return error_;
  if (status_ && !status_->error.empty()) return status_->error;
  return std::nullopt;
}

DownloadStatus DownloadState::get_status() const {
  // Without an engine record, only a known error separates STOPPED_ON_ERROR from STOPPED.
  if (!status_) return get_error() ? DownloadStatus::STOPPED_ON_ERROR : DownloadStatus::STOPPED;
  // Paused is checked before the state, so a paused torrent reads as STOPPED whatever its state
  // number.
  if (status_->paused) return DownloadStatus::STOPPED;
  // Engine states 4 and 5 both read as SEEDING and 1 and 7 both as HASHCHECKING, while a number
  // outside 0..7 reads as STOPPED.
  switch (status_->state) {
    case 0: return DownloadStatus::WAITING_FOR_HASHCHECK;
    case 1: return DownloadStatus::HASHCHECKING;
    case 2: return DownloadStatus::METADATA;
    case 3: return DownloadStatus::DOWNLOADING;
    case 4:
    case 5: return DownloadStatus::SEEDING;
    case 6: return DownloadStatus::ALLOCATING_DISKSPACE;
    case 7: return DownloadStatus::HASHCHECKING;
    default: return DownloadStatus::STOPPED;
  }
}

double DownloadState::get_progress() const { return status_ ? status_->progress : 0.0; }

namespace {
// Speeds and peer counts are reported only in these two states, so a paused or checking torrent
// shows zero even when its engine record still carries rates.
bool moving(DownloadStatus status) { return status == DownloadStatus::DOWNLOADING || status == DownloadStatus::SEEDING; }
}  // namespace

std::int64_t DownloadState::get_current_speed(std::string_view direction) const {
  if (!status_ || !moving(get_status())) return 0;
  // Any direction other than UPLOAD selects the download figure.
  return direction == UPLOAD ? status_->upload_rate : status_->download_rate;
}

std::int64_t DownloadState::get_current_payload_speed(std::string_view direction) const {
  if (!status_ || !moving(get_status())) return 0;
  return direction == UPLOAD ? status_->upload_payload_rate : status_->download_payload_rate;
}

std::int64_t DownloadState::get_total_transferred(std::string_view direction) const {
  if (!status_) return 0;
  return direction == UPLOAD ? status_->total_upload : status_->total_download;
}

double DownloadState::get_seeding_ratio() const {
  // All-time upload is divided by the bytes done, so 300 uploaded over 100 done gives 3.0. Nothing
  // done yields 0 rather than a division by zero.
  if (!status_ || status_->total_done <= 0) return 0;
  return static_cast<double>(status_->all_time_upload) / static_cast<double>(status_->total_done);
}

std::int64_t DownloadState::get_seeding_time() const { return status_ ? status_->finished_seconds : 0; }

double DownloadState::get_eta() const {
  if (!status_) return 0;
  // Without a download the length is 0, and so is the estimate.
  const double length = download_ ? static_cast<double>(download_->get_def()->get_length()) : 0.0;
  // The remaining share of the length is divided by the download rate, with the rate floored at
  // 0.000001 so that a stalled torrent gives a very large figure instead of a division by zero.
  // Length 1000, progress 0.5 and rate 100 give 5, while rate 0 gives 500000000.
  return (1.0 - get_progress()) * (length / std::max(0.000001, static_cast<double>(status_->download_rate)));
}

std::pair<int, int> DownloadState::get_num_seeds_peers() const {
  if (!status_ || !moving(get_status())) return {0, 0};
  // The second figure counts the peers that are not seeds, so 10 listed peers with 3 seeds give
  // {3, 7}.
  return {status_->list_seeds, status_->list_peers - status_->list_seeds};
}

std::vector<bool> DownloadState::get_pieces_complete() const { return status_ ? status_->pieces : std::vector<bool>{}; }

std::pair<int, int> DownloadState::get_pieces_total_complete() const {
  if (!status_) return {0, 0};
  // The bitfield's length comes first and the engine's num_pieces second.
  return {static_cast<int>(status_->pieces.size()), status_->num_pieces};
}

std::vector<std::pair<std::string, double>> DownloadState::get_files_completion() const {
  std::vector<std::pair<std::string, double>> completion;
  if (!status_ || !download_ || !download_->handle_is_valid()) return completion;
  const auto files = download_->get_def()->get_files_with_length();
  const auto progress = download_->get_file_progress();
  // Lists of different lengths cannot be paired by index, so nothing is reported.
  if (files.size() != progress.size()) return completion;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A zero-length file counts as complete (1.0), which also keeps the division away from a zero
    // length.
    const double done = files[i].length > 0 ? static_cast<double>(progress[i]) / static_cast<double>(files[i].length) : 1.0;
    completion.emplace_back(files[i].path, done);
  }
  return completion;
}

std::optional<std::vector<std::int64_t>> DownloadState::get_selected_files() const {
  // An empty selection is reported as no selection at all.
  if (!download_ || download_->config().get_selected_files().empty()) return std::nullopt;
  return download_->config().get_selected_files();
}

std::vector<PeerInfo> DownloadState::get_peerlist() const {
  return download_ ? download_->get_peerlist() : std::vector<PeerInfo>{};
}

double DownloadState::get_availability() const {
  if (!status_) return 0;
  // The bitfield length serves as the piece count, so while the bitfield is empty only complete
  // peers count.
  return compute_availability(get_peerlist(), static_cast<int>(status_->pieces.size()));
}

}  // namespace corvane
