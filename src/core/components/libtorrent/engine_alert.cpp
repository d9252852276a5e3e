// Copying libtorrent alerts and status records into the engine library's own records.
#include "core/components/libtorrent/engine_alert.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

namespace corvane {

// The record is copied field by field, keeping only the v1 info hash and turning the error code
// into its message text.
TorrentStatus make_torrent_status(const lt::torrent_status& status) {
  TorrentStatus out;
  out.info_hash = status.info_hashes.v1.to_string();
  // Paused is one bit of the torrent's flag set rather than a field of its own.
  out.paused = static_cast<bool>(status.flags & lt::torrent_flags::paused);
  out.state = static_cast<int>(status.state);
  out.progress = status.progress;
  // The text stays empty when there is no error, which get_error treats as no error.
  if (status.errc) out.error = status.errc.message();
  out.download_rate = status.download_rate;
  out.upload_rate = status.upload_rate;
  out.download_payload_rate = status.download_payload_rate;
  out.upload_payload_rate = status.upload_payload_rate;
  out.total_upload = status.total_upload;
  out.total_download = status.total_download;
  out.total_payload_download = status.total_payload_download;
  out.all_time_upload = status.all_time_upload;
  out.all_time_download = status.all_time_download;
  out.total_done = status.total_done;
  out.total_wanted = status.total_wanted;
  // Each duration is stored as its count of seconds.
  out.finished_seconds = status.finished_duration.count();
  out.seeding_seconds = status.seeding_duration.count();
  out.list_seeds = status.list_seeds;
  out.list_peers = status.list_peers;
  out.num_pieces = status.num_pieces;
  // The vector is sized first so that every index written below already exists, and the loop then
  // copies the bitfield bit by bit.
  out.pieces.resize(static_cast<std::size_t>(status.pieces.size()));
  for (int i = 0; i < status.pieces.size(); ++i) out.pieces[static_cast<std::size_t>(i)] = status.pieces.get_bit(lt::piece_index_t(i));
  out.has_metadata = status.has_metadata;
  out.need_save_resume = status.need_save_resume;
  return out;
}

namespace {

// The parameters are serialized to bencoded resume data and decoded again, so the record holds a
// plain value instead of a libtorrent parameter object.
void copy_resume_data(const lt::add_torrent_params& params, EngineAlert& out) {
  const auto buffer = lt::write_resume_data_buf(params);
  out.resume_data = bdecode_compat(std::string_view(buffer.data(), buffer.size()));
}

}  // namespace

EngineAlert make_engine_alert(const lt::alert& alert) {
  EngineAlert out;
  // The engine's name for the alert lacks the suffix, so it is added here to give names such as
  // "add_torrent_alert".
  out.type = std::string(alert.what()) + "_alert";
  // The category bit set passes through an unsigned 32-bit value before it is stored as an int.
  out.category = static_cast<int>(static_cast<std::uint32_t>(alert.category()));
  out.message = alert.message();

  // Any torrent-scoped alert carries a handle, but the hash is read only from a valid one.
  // Otherwise info_hash stays empty for the branches below to fill.
  if (const auto* torrent = dynamic_cast<const lt::torrent_alert*>(&alert)) {
    out.handle = torrent->handle;
    if (torrent->handle.is_valid()) out.info_hash = torrent->handle.info_hashes().v1.to_string();
  }

  // alert_cast matches the exact alert type, and in this else-if chain at most one branch fills
  // the type-specific fields.
  if (const auto* a = lt::alert_cast<lt::add_torrent_alert>(&alert)) {
    out.error = a->error;
    out.error_message = a->error.message();
    // Without a hash from the handle, the add parameters supply it. A hash of twenty zero bytes is
    // then replaced by the attached torrent info's hash when there is one.
    if (out.info_hash.empty()) out.info_hash = a->params.info_hashes.v1.to_string();
    if (out.info_hash == std::string(20, '\0') && a->params.ti)
      out.info_hash = a->params.ti->info_hashes().v1.to_string();
  } else if (const auto* a = lt::alert_cast<lt::state_changed_alert>(&alert)) {
    // This uses the same state number as TorrentStatus::state.
    out.state = static_cast<int>(a->state);
  } else if (const auto* a = lt::alert_cast<lt::save_resume_data_alert>(&alert)) {
    copy_resume_data(a->params, out);
    if (out.info_hash.empty()) out.info_hash = a->params.info_hashes.v1.to_string();
  } else if (const auto* a = lt::alert_cast<lt::save_resume_data_failed_alert>(&alert)) {
    out.error = a->error;
    out.error_message = a->error.message();
  } else if (const auto* a = lt::alert_cast<lt::torrent_removed_alert>(&alert)) {
    // The hash carried by the alert overrides anything read from the handle.
    out.info_hash = a->info_hashes.v1.to_string();
  } else if (const auto* a = lt::alert_cast<lt::torrent_error_alert>(&alert)) {
    out.error = a->error;
    out.error_message = a->error.message();
  } else if (const auto* a = lt::alert_cast<lt::tracker_reply_alert>(&alert)) {
    out.tracker_url = a->tracker_url();
    out.num_peers = a->num_peers;
  } else if (const auto* a = lt::alert_cast<lt::tracker_error_alert>(&alert)) {
    out.tracker_url = a->tracker_url();
    out.error = a->error;
    // Only an error in the HTTP category gives a status code; any other error, or none, gives 0.
    // Alerts of other types keep the default of -1.
    out.status_code = a->error.category() == lt::http_category() ? a->error.value() : 0;
    out.error_message = a->failure_reason();
    // Without a tracker's own reason, a network error still says what went wrong; a time-out
    // stays without text.
    if (out.error_message.empty() && a->error && out.status_code == 0 && a->error != boost::asio::error::timed_out &&
        a->error != lt::errors::timed_out)
      out.error_message = a->error.message();
  } else if (const auto* a = lt::alert_cast<lt::tracker_warning_alert>(&alert)) {
    out.tracker_url = a->tracker_url();
    out.error_message = a->warning_message();
  } else if (const auto* a = lt::alert_cast<lt::storage_moved_alert>(&alert)) {
    out.storage_path = a->storage_path();
  } else if (const auto* a = lt::alert_cast<lt::storage_moved_failed_alert>(&alert)) {
    out.error = a->error;
    out.error_message = a->error.message();
  } else if (const auto* a = lt::alert_cast<lt::listen_succeeded_alert>(&alert)) {
    out.listen_port = a->port;
    // This is false for any socket type other than TCP.
    out.listen_tcp = a->socket_type == lt::socket_type_t::tcp;
  } else if (const auto* a = lt::alert_cast<lt::peer_disconnected_alert>(&alert)) {
    out.peer_id = a->pid.to_string();
  } else if (const auto* a = lt::alert_cast<lt::session_stats_alert>(&alert)) {
    // The metric list is built once and reused. Each index is checked against the counter list
    // before use, so a metric without a counter is skipped.
    static const auto metrics = lt::session_stats_metrics();
    const auto values = a->counters();
    for (const auto& metric : metrics)
      if (metric.value_index >= 0 && metric.value_index < values.size())
        out.counters[metric.name] = values[metric.value_index];
  } else if (const auto* a = lt::alert_cast<lt::state_update_alert>(&alert)) {
    out.statuses.reserve(a->status.size());
    // There is one TorrentStatus per entry, in the alert's order.
    for (const auto& status : a->status) out.statuses.push_back(make_torrent_status(status));
  } else if (const auto* a = lt::alert_cast<lt::file_error_alert>(&alert)) {
    out.error = a->error;
    out.error_message = a->error.message();
  }
  // Alert types not listed here keep only the common fields.
  return out;
}

}  // namespace corvane
