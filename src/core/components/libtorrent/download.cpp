// A download: alert handling, engine-handle operations and resume-file writes.
#include "core/components/libtorrent/download.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "common/errors.hpp"
#include "core/components/libtorrent/base64.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/engine_alert.hpp"
#include "core/components/libtorrent/stream.hpp"
#include "core/components/libtorrent/text_decoding.hpp"
#include "core/config/corvane_config.hpp"
#include "core/errors.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "core/utilities/path_util.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// The values of alert.state that on_state_changed_alert tests for.
constexpr int STATE_DOWNLOADING = 3;
constexpr int STATE_SEEDING = 5;

bool contains_status(const std::vector<DownloadStatus>& statuses, DownloadStatus status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

}  // namespace

// The config comes from the options or is newly made for state_dir. A dummy download never
// checkpoints. After the waits and handlers are registered, a download that checkpoints gets a
// first resume file, unless one already exists.
Download::Download(common::Executor executor, std::shared_ptr<TorrentDef> tdef, Options options)
    : executor_(executor),
      tdef_(std::move(tdef)),
      config_(options.config ? std::move(*options.config) : DownloadConfig(options.state_dir)),
      download_defaults_(options.download_defaults),
      notifier_(options.notifier),
      state_dir_(std::move(options.state_dir)),
      download_manager_(options.download_manager),
      checkpoint_disabled_(options.checkpoint_disabled || options.dummy),
      hidden_(options.hidden),
      dummy_(options.dummy),
      future_added_(std::make_shared<OneShot<lt::torrent_handle>>()),
      tasks_(executor, "Download"),
      logger_(common::get_logger("Download")) {
  if (config_.state_dir().empty()) config_.set_state_dir(state_dir_);

  // The four waits every download has.
  futures_["add_torrent_alert"].push_back(
      {false, [added = future_added_](const EngineAlert& alert) { added->set_value(alert.handle); },
       [added = future_added_](std::exception_ptr error) { added->set_error(error); }});
  futures_["torrent_removed_alert"].push_back(
      {false, [removed = future_removed_](const EngineAlert& alert) mutable { removed.set_value(alert); },
       [removed = future_removed_](std::exception_ptr error) mutable { removed.set_error(error); }});
  futures_["torrent_finished_alert"].push_back(
      {false, [finished = future_finished_](const EngineAlert& alert) mutable { finished.set_value(alert); },
       [finished = future_finished_](std::exception_ptr error) mutable { finished.set_error(error); }});
  // process_alert runs the handlers before the waits, so on_metadata_received_alert has already
  // replaced tdef_ when this wait reads it. If tdef_ still has no metainfo, nothing is set here,
  // yet the entry is consumed all the same.
  futures_["metadata_received_alert"].push_back(
      {false,
       [this](const EngineAlert&) {
         const auto* metainfo = tdef_->get_metainfo();
         if (metainfo) future_metainfo_.set_value(*metainfo);
       },
       [metainfo = future_metainfo_](std::exception_ptr error) mutable { metainfo.set_error(error); }});

  // Turns a member handler into an AlertHandler bound to this.
  const auto bind = [this](void (Download::*handler)(const EngineAlert&)) {
    return [this, handler](const EngineAlert& alert) { (this->*handler)(alert); };
  };
  register_alert_handler("add_torrent_alert", bind(&Download::on_add_torrent_alert));
  register_alert_handler("state_changed_alert", bind(&Download::on_state_changed_alert));
  register_alert_handler("metadata_received_alert", bind(&Download::on_metadata_received_alert));
  register_alert_handler("save_resume_data_alert", bind(&Download::on_save_resume_data_alert));
  register_alert_handler("torrent_checked_alert", bind(&Download::on_torrent_checked_alert));
  register_alert_handler("torrent_finished_alert", bind(&Download::on_torrent_finished_alert));
  register_alert_handler("torrent_removed_alert", bind(&Download::on_torrent_removed_alert));
  register_alert_handler("torrent_error_alert", bind(&Download::on_torrent_error_alert));
  register_alert_handler("tracker_reply_alert", bind(&Download::on_tracker_reply_alert));
  register_alert_handler("tracker_error_alert", bind(&Download::on_tracker_error_alert));
  register_alert_handler("tracker_warning_alert", bind(&Download::on_tracker_warning_alert));
  register_alert_handler("performance_alert", bind(&Download::on_performance_alert));

  // The same message as in checkpoint(), since this call stands in for one.
  if (checkpoint_disabled_) {
    logger_->debug("Ignoring checkpoint() call as checkpointing is disabled for this download");
  } else {
    checkpoint_without_handle();
  }
}

Download::~Download() = default;

std::string Download::to_string() const {
  return fmt::format("Download <name: '{}' hops: {} checkpoint_disabled: {}>", tdef_->get_name_as_unicode(),
                     config_.get_hops(), checkpoint_disabled_ ? 1 : 0);
}

// state_dir/dlcheckpoints/<hex infohash>.conf. on_save_resume_data_alert may use the infohash from
// the resume data instead.
fs::path Download::checkpoint_path() const {
  return state_dir_ / "dlcheckpoints" / (to_hex(tdef_->get_infohash()) + ".conf");
}

// ---------------------------------------------------------------- alert plumbing

void Download::register_alert_handler(const std::string& type, AlertHandler handler) {
  alert_handlers_[type].push_back(std::move(handler));
}

// One OneShot is shared by a success wait and an optional failure wait, and whichever alert comes
// first completes it. A failure alert becomes a SaveResumeDataError carrying error_message, or
// message when that is empty. On shutdown both waits are aborted.
OneShot<EngineAlert> Download::wait_for_alert(const std::string& success_type,
                                              const std::optional<std::string>& fail_type) {
  OneShot<EngineAlert> result;
  auto abort = [result](std::exception_ptr error) mutable { result.set_error(error); };
  futures_[success_type].push_back(
      {false, [result](const EngineAlert& alert) mutable { result.set_value(alert); }, abort});
  if (fail_type)
    futures_[*fail_type].push_back({true,
                                    [result](const EngineAlert& alert) mutable {
                                      result.set_error(std::make_exception_ptr(SaveResumeDataError(
                                          alert.error_message.empty() ? alert.message : alert.error_message)));
                                    },
                                    abort});
  return result;
}

void Download::process_alert(const EngineAlert& alert) {
  constexpr int error_category = 1 << 0;
  constexpr int performance_category = 1 << 9;
  // Only alerts in these two category bits are logged. Posted alerts have category 0 and are never
  // logged here.
  if (alert.category & (error_category | performance_category)) logger_->debug("Got alert: {}", alert.message);
  try {
    if (auto found = alert_handlers_.find(alert.type); found != alert_handlers_.end()) {
      const auto handlers = found->second;  // a handler may register others
      for (const auto& handler : handlers) handler(alert);
    }
    if (auto found = futures_.find(alert.type); found != futures_.end()) {
      // The list is moved out and erased before completing it. A wait registered during completion
      // therefore lands in a fresh list and waits for the next alert of that type.
      auto waits = std::move(found->second);
      futures_.erase(found);
      for (auto& wait : waits) wait.complete(alert);
    }
  } catch (const std::exception& error) {
    logger_->error("process_alert failed with {}: {} for alert {}", common::exception_class_name(error), error.what(),
                   alert.message.empty() ? alert.type : alert.message);
    // Any failure inside a handler or a wait is logged and rethrown wrapped in NoCrashException.
    throw NoCrashException(std::current_exception());
  }
}

void Download::post_alert(EngineAlert alert) {
  alert.category = 0;
  // Synthetic alerts take this download's infohash unless the caller set one.
  if (alert.info_hash.empty()) alert.info_hash = tdef_->get_infohash();
  process_alert(alert);
}

common::awaitable<lt::torrent_handle> Download::get_handle() {
  // A valid cached handle is returned at once. Otherwise this waits for the next
  // add_torrent_alert.
  if (handle_ && handle_->is_valid()) co_return *handle_;
  auto wait = wait_for_alert("add_torrent_alert");
  const auto alert = co_await wait.wait();
  co_return alert.handle;
}

common::awaitable<void> Download::wait_for_status(std::vector<DownloadStatus> statuses, common::CancelToken token) {
  while (!contains_status(statuses, get_state().get_status())) {
    // A pause or resume changes the status without a state change: look again each second.
    auto wait = wait_for_alert("state_changed_alert");
    co_await wait.wait_for(std::chrono::seconds(1), token);
  }
}

// ---------------------------------------------------------------- engine parameters

lt::add_torrent_params Download::get_atp() {
  lt::add_torrent_params params;
  // The paused flag is always set, so the engine adds the torrent paused. on_add_torrent_alert
  // decides whether to resume it.
  const auto metainfo_flags = lt::torrent_flags::paused | lt::torrent_flags::duplicate_is_error |
                              lt::torrent_flags::update_subscribe |
                              (config_.get_share_mode() ? lt::torrent_flags::share_mode : lt::torrent_flags_t{}) |
                              (config_.get_upload_mode() ? lt::torrent_flags::upload_mode : lt::torrent_flags_t{});
  const auto save_path = config_.get_dest_dir().string();
  if (tdef_->has_metainfo()) {
    if (auto resume_data = config_.get_engineresumedata(); resume_data && resume_data->is_dict()) {
      // Reverses what on_save_resume_data_alert stores: a relative save_path "dl/x" becomes
      // state_dir/dl/x before libtorrent reads it.
      if (const auto* stored = resume_data->find_string("save_path"); stored && fs::path(*stored).is_relative())
        resume_data->set("save_path", (state_dir_ / *stored).string());
      const auto encoded = bencode(*resume_data);
      lt::error_code error;
      auto restored = lt::read_resume_data({encoded.data(), static_cast<std::ptrdiff_t>(encoded.size())}, error);
      // Resume data that libtorrent cannot read is dropped, and the torrent is added from fresh
      // parameters.
      if (error) {
        logger_->warn("Ignoring the resume data of {}: {}", to_hex(tdef_->get_infohash()), error.message());
      } else {
        params = std::move(restored);
      }
    }
    // The torrent_info always comes from tdef_, replacing whatever the resume data held. The save
    // path from the config is used only when the resume data gave none.
    params.ti = std::make_shared<lt::torrent_info>(*tdef_->torrent_info());
    if (params.save_path.empty()) params.save_path = save_path;
  } else {
    const auto* no_metainfo = dynamic_cast<const TorrentDefNoMetainfo*>(tdef_.get());
    std::string url = no_metainfo && no_metainfo->get_url() ? *no_metainfo->get_url() : std::string();
    // A stored URL is used only when it is a magnet link. Otherwise a magnet link is built from
    // the hex infohash.
    if (!url.starts_with("magnet:")) url = "magnet:?xt=urn:btih:" + to_hex(tdef_->get_infohash());
    lt::error_code error;
    params = lt::parse_magnet_uri(url, error);
    if (error) {
      params = lt::add_torrent_params();
      lt::sha1_hash hash;
      // If even that magnet link does not parse, the v1 infohash is copied directly from the first
      // 20 raw bytes.
      std::copy_n(tdef_->get_infohash().begin(), 20, hash.begin());
      params.info_hashes.v1 = hash;
    }
    params.name = tdef_->get_name_utf8();
    params.save_path = save_path;
  }
  params.storage_mode = lt::storage_mode_sparse;
  // Assigning the flags overrides any flags that came from the resume data.
  params.flags = metainfo_flags;
  return params;
}

// ---------------------------------------------------------------- alert handlers

void Download::on_add_torrent_alert(const EngineAlert& alert) {
  // A failed add clears the pending state, fails future_added_ and throws. The throw skips the
  // waits registered for add_torrent_alert, which stay pending.
  if (alert.error) {
    logger_->error("Failed to add torrent ({})", tdef_->get_name_as_unicode());
    engine_add_pending_ = false;
    future_added_->set_error(std::make_exception_ptr(std::runtime_error(alert.error_message)));
    throw std::runtime_error(alert.error_message);
  }
  if (!alert.handle.is_valid()) {
    logger_->error("Received invalid torrent handle");
    return;
  }
  handle_ = std::make_unique<lt::torrent_handle>(alert.handle);
  // Clearing auto_managed keeps libtorrent's queueing from pausing or resuming this torrent by
  // itself.
  handle_->unset_flags(lt::torrent_flags::auto_managed);
  set_selected_files();
  const bool user_stopped = config_.get_user_stopped();
  // A user-stopped download that has resume data stays paused. One without resume data is resumed
  // so the hash check runs, then paused again in on_torrent_checked_alert.
  if (!(user_stopped && config_.get_engineresumedata())) {
    handle_->resume();
    pause_after_next_hashcheck_ = user_stopped;
  }
  if (download_manager_) {
    const auto limit = download_manager_->libtorrent_settings().max_connections_download;
    // A negative limit means no limit, and 16777215 stands in as the largest count passed to the
    // engine.
    handle_->set_max_connections(limit < 0 ? 16777215 : static_cast<int>(limit));
  }
  handle_->unset_flags(lt::torrent_flags::apply_ip_filter);
  checkpoint_in_background();
}

void Download::on_state_changed_alert(const EngineAlert& alert) {
  if (!handle_) return;
  refresh_status_from_handle();
  // The IP filter is applied only while seeding in anonymous mode, and is cleared in every other
  // state.
  if (handle_->is_valid()) {
    if (alert.state == STATE_SEEDING && get_anon_mode())
      handle_->set_flags(lt::torrent_flags::apply_ip_filter);
    else
      handle_->unset_flags(lt::torrent_flags::apply_ip_filter);
  }
  // A magnet download starting to download means its metadata has arrived. A synthetic
  // metadata_received_alert runs the handler below and the metainfo wait.
  if (alert.state == STATE_DOWNLOADING && !tdef_->has_metainfo()) {
    EngineAlert synthetic;
    synthetic.type = "metadata_received_alert";
    synthetic.handle = *handle_;
    post_alert(std::move(synthetic));
  }
}

void Download::on_metadata_received_alert(const EngineAlert&) {
  if (!handle_ || !handle_->is_valid()) return;
  const auto info = handle_->torrent_file();
  if (!info) return;
  const auto section = info->info_section();
  // The info section is decoded so the new metainfo keeps the exact bytes, and therefore the same
  // infohash. A section that does not decode leaves tdef_ unchanged.
  auto info_dict = bdecode_compat(std::string_view(section.data(), static_cast<std::size_t>(section.size())));
  if (!info_dict) {
    logger_->warn("Received metadata that does not decode for {}", to_hex(tdef_->get_infohash()));
    return;
  }
  BencodeValue metainfo = BencodeValue::dict();
  metainfo.set("info", std::move(*info_dict));
  std::vector<std::string> trackers;
  for (const auto& tracker : handle_->trackers()) {
    if (!text::is_valid_utf8(tracker.url)) {
      logger_->warn("Skipping a tracker URL that is not UTF-8");
      continue;
    }
    trackers.push_back(tracker.url);
  }
  // Several trackers become a single tier of announce-list, and one tracker becomes announce.
  if (trackers.size() > 1) {
    BencodeValue::List tier;
    for (auto& url : trackers) tier.emplace_back(url);
    metainfo.set("announce-list", BencodeValue::List{BencodeValue(std::move(tier))});
  } else if (trackers.size() == 1) {
    metainfo.set("announce", trackers.front());
  }
  std::int64_t seeders = 0;
  std::int64_t leechers = 0;
  // A peer that reports full progress counts as a seeder, and every other peer as a leecher.
  for (const auto& peer : get_peerlist()) (peer.completed >= 1.0 ? seeders : leechers)++;
  metainfo.set("leechers", leechers);
  metainfo.set("seeders", seeders);
  try {
    // If the new TorrentDef is refused, the old definition without metainfo stays in place.
    tdef_ = std::make_shared<TorrentDef>(std::move(metainfo));
  } catch (const TorrentDefError& error) {
    logger_->warn("Metainfo of {} is not valid: {}", to_hex(tdef_->get_infohash()), error.what());
    return;
  }
  set_selected_files();
  checkpoint_in_background();
}

void Download::on_save_resume_data_alert(const EngineAlert& alert) {
  // Without a state directory there is nowhere to keep a resume file: never write it beside
  // whatever the working directory happens to be.
  if (checkpoint_disabled_ || state_dir_.empty()) return;
  // Only dictionary resume data is written.
  if (!alert.resume_data || !alert.resume_data->is_dict()) return;
  BencodeValue resume_data = *alert.resume_data;
  if (const auto* save_path = resume_data.find_string("save_path"); save_path && !state_dir_.empty()) {
    const auto relative = fs::path(*save_path).lexically_normal().lexically_relative(state_dir_.lexically_normal());
    // A save path inside the state directory is stored relative to it. With state_dir /s, the path
    // /s/dl becomes "dl", while /o/dl gives "../o/dl", starts with "..", and stays absolute.
    if (fs::path(*save_path).is_absolute() && !relative.empty() && *relative.begin() != "..")
      resume_data.set("save_path", relative.string());
  }
  if (const auto* metainfo = tdef_->get_metainfo()) {
    config_.set_metainfo(*metainfo);
  } else {
    // Without metainfo, a stub holding the infohash, the name and any URL is stored, so the
    // download can be rebuilt later.
    BencodeValue stub = BencodeValue::dict();
    stub.set("infohash", tdef_->get_infohash());
    stub.set("name", tdef_->get_name_utf8());
    const auto* no_metainfo = dynamic_cast<const TorrentDefNoMetainfo*>(tdef_.get());
    if (no_metainfo && no_metainfo->get_url()) stub.set("url", *no_metainfo->get_url());
    config_.set_metainfo(stub);
  }
  config_.set_engineresumedata(resume_data);
  config_.set_name(tdef_->get_name_as_unicode());
  const auto* resume_infohash = resume_data.find_string("info-hash");
  // The resume data's own info-hash is used when it has exactly INFOHASH_LENGTH bytes. Otherwise
  // the definition's infohash is used.
  const std::string infohash =
      resume_infohash && resume_infohash->size() == INFOHASH_LENGTH ? *resume_infohash : tdef_->get_infohash();
  const auto path = state_dir_ / "dlcheckpoints" / (to_hex(infohash) + ".conf");
  try {
    fs::create_directories(path.parent_path());
    // A failed write is only logged. The alert path never throws for it.
    config_.write(path);
  } catch (const std::exception& error) {
    logger_->warn("{}: {}", common::exception_class_name(error), error.what());
  }
}

void Download::on_torrent_checked_alert(const EngineAlert&) {
  // Each flag is one-shot: it is cleared before acting, so only the next hash check uses it.
  if (pause_after_next_hashcheck_) {
    pause_after_next_hashcheck_ = false;
    if (handle_ && handle_->is_valid()) handle_->pause();
  }
  if (checkpoint_after_next_hashcheck_) {
    checkpoint_after_next_hashcheck_ = false;
    checkpoint_in_background();
  }
}

void Download::on_torrent_finished_alert(const EngineAlert&) {
  if (!handle_ || !handle_->is_valid()) return;
  refresh_status_from_handle();
  checkpoint_in_background();
  // The notification is sent only when lt_status_ reports a positive total_download and a notifier
  // exists.
  if (lt_status_ && lt_status_->total_download > 0 && notifier_) {
    notifier_->notify(topics::TorrentFinished(to_hex(tdef_->get_infohash()), tdef_->get_name_as_unicode(),
                                              hidden_ || config_.get_channel_download()));
  }
}

void Download::on_torrent_removed_alert(const EngineAlert&) { handle_.reset(); }

void Download::on_torrent_error_alert(const EngineAlert& alert) { logger_->error("On torrent error alert: {}", alert.message); }

void Download::on_tracker_reply_alert(const EngineAlert& alert) {
  tracker_status_[alert.tracker_url] = {alert.num_peers, "Working"};
}

void Download::on_tracker_error_alert(const EngineAlert& alert) {
  // The checks run in order: an error message wins; then a positive HTTP code; then 0, reported as
  // a timeout; a negative code means "Not working".
  std::string status;
  if (!alert.error_message.empty())
    status = "Error: " + alert.error_message;
  else if (alert.status_code > 0)
    status = fmt::format("HTTP status code {}", alert.status_code);
  else if (alert.status_code == 0)
    status = "Timeout";
  else
    status = "Not working";
  tracker_status_[alert.tracker_url] = {0, status};
}

void Download::on_tracker_warning_alert(const EngineAlert& alert) {
  const auto known = tracker_status_.find(alert.tracker_url);
  // A warning keeps the peer count from the last reply, or 0 for a tracker not seen before.
  const int peers = known != tracker_status_.end() ? known->second.peers : 0;
  tracker_status_[alert.tracker_url] = {peers, "Warning: " + alert.error_message};
}

void Download::on_performance_alert(const EngineAlert& alert) {
  // Only session 0 is tuned, and never in anonymous mode.
  if (get_anon_mode() || !download_manager_ || !download_manager_->has_session(0)) return;
  const auto settings = download_manager_->get_session_settings(0);
  // A setting at or below its ceiling is doubled on each matching alert. With a ceiling of
  // 26214400, a value of 16777216 becomes 33554432, and later alerts then leave it alone. A
  // missing or non-integer setting is skipped.
  const auto tune = [&](const char* name, std::int64_t ceiling) {
    const auto found = settings.find(name);
    if (found == settings.end() || !found->is_number_integer()) return;
    const auto value = found->get<std::int64_t>();
    if (value > ceiling) return;
    const auto doubled = value * 2;
    logger_->info("Setting {} to {}", name, doubled);
    download_manager_->set_session_settings(0, {{name, doubled}});
  };
  if (alert.message.ends_with("send buffer watermark too low (upload rate will suffer)"))
    tune("send_buffer_watermark", 26214400);
  else if (alert.message.ends_with("max outstanding disk writes reached"))
    tune("max_queued_disk_bytes", 33554432);
}

// ---------------------------------------------------------------- status

void Download::refresh_status_from_handle() {
  if (!handle_ || !handle_->is_valid()) return;
  update_lt_status(make_torrent_status(handle_->status()));
}

void Download::update_lt_status(const TorrentStatus& status) {
  lt_status_ = status;
  // Leaving the seeding state clears the pending stop, so a later seeding period can stop the
  // download again.
  if (get_state().get_status() != DownloadStatus::SEEDING) {
    seeding_mode_stop_pending_ = false;
    return;
  }
  if (!download_defaults_) return;
  const auto& mode = download_defaults_->seeding_mode;
  bool stop_now = false;
  // "never" stops as soon as seeding starts, "ratio" and "time" stop at their thresholds, and any
  // other mode never stops.
  if (mode == "never") {
    stop_now = true;
  } else if (mode == "ratio") {
    stop_now = get_state().get_seeding_ratio() >= download_defaults_->seeding_ratio;
  } else if (mode == "time") {
    stop_now = static_cast<double>(status.finished_seconds) >= download_defaults_->seeding_time;
  }
  if (stop_now) stop_for_seeding_mode();
}

void Download::stop_for_seeding_mode() {
  // Stops at most once per seeding period. The flag is cleared by update_lt_status when seeding
  // ends, and by resume.
  if (seeding_mode_stop_pending_) return;
  seeding_mode_stop_pending_ = true;
  logger_->info("Stopping {}: its seeding mode says so", to_string());
  if (handle_ && handle_->is_valid()) handle_->pause();
  checkpoint_in_background();
}

// shared_from_this requires that this Download is owned by a std::shared_ptr.
DownloadState Download::get_state() { return DownloadState(shared_from_this(), lt_status_, error_); }

// ---------------------------------------------------------------- queries

bool Download::has_handle() const { return handle_ != nullptr; }

bool Download::handle_is_valid() const { return handle_ && handle_->is_valid(); }

lt::torrent_handle Download::handle() const { return handle_ ? *handle_ : lt::torrent_handle(); }

std::vector<PeerInfo> Download::get_peerlist() const {
  std::vector<PeerInfo> peers;
  // Without a valid handle, or when the engine call throws, the list is empty.
  if (!handle_is_valid()) return peers;
  std::vector<lt::peer_info> infos;
  try {
    handle_->get_peer_info(infos);
  } catch (const std::exception& error) {
    logger_->warn("Could not read the peer list: {}", error.what());
    return peers;
  }
  peers.reserve(infos.size());
  for (const auto& info : infos) {
    PeerInfo peer;
    peer.id = info.pid.to_string();
    peer.extended_version = info.client;
    peer.ip = info.ip.address().to_string();
    peer.port = info.ip.port();
    peer.optimistic = static_cast<bool>(info.flags & lt::peer_info::optimistic_unchoke);
    // "L" marks a connection this side opened, and "R" one the peer opened.
    peer.direction = (info.flags & lt::peer_info::local_connection) ? "L" : "R";
    peer.uprate = info.payload_up_speed;
    peer.uinterested = static_cast<bool>(info.flags & lt::peer_info::remote_interested);
    peer.uchoked = static_cast<bool>(info.flags & lt::peer_info::remote_choked);
    peer.uhasqueries = info.upload_queue_length > 0;
    peer.uflushed = info.used_send_buffer > 0;
    peer.downrate = info.payload_down_speed;
    peer.dinterested = static_cast<bool>(info.flags & lt::peer_info::interesting);
    peer.dchoked = static_cast<bool>(info.flags & lt::peer_info::choked);
    peer.snubbed = static_cast<bool>(info.flags & lt::peer_info::snubbed);
    peer.utotal = info.total_upload;
    peer.dtotal = info.total_download;
    peer.completed = info.progress;
    // One entry per piece of the torrent, true where the peer has that piece.
    peer.have.resize(static_cast<std::size_t>(info.pieces.size()));
    for (int i = 0; i < info.pieces.size(); ++i) peer.have[static_cast<std::size_t>(i)] = info.pieces.get_bit(lt::piece_index_t(i));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    peer.speed = info.remote_dl_rate;  // still filled by the engine; no newer field carries it
#pragma GCC diagnostic pop
    peer.connection_type = static_cast<int>(info.connection_type);
    peer.seed = static_cast<bool>(info.flags & lt::peer_info::seed);
    peer.upload_only = static_cast<bool>(info.flags & lt::peer_info::upload_only);
    peer.from_dht = static_cast<bool>(info.source & lt::peer_info::dht);
    peer.from_pex = static_cast<bool>(info.source & lt::peer_info::pex);
    peers.push_back(std::move(peer));
  }
  return peers;
}

std::pair<int, int> Download::get_num_connected_seeds_peers() const {
  if (!handle_is_valid()) return {0, 0};
  int seeds = 0;
  int peers = 0;
  for (const auto& peer : get_peerlist()) (peer.seed ? seeds : peers)++;
  return {seeds, peers};
}

std::vector<std::string> Download::get_tracker_urls() const {
  std::vector<std::string> urls;
  if (!handle_is_valid()) return urls;
  for (const auto& tracker : handle_->trackers()) urls.push_back(tracker.url);
  return urls;
}

std::map<std::string, TrackerStatus> Download::get_tracker_status() {
  if (!handle_is_valid()) return {};
  for (const auto& url : get_tracker_urls()) {
    if (!text::is_valid_utf8(url)) {
      logger_->warn("UnicodeDecodeError in get_tracker_status");
      continue;
    }
    // try_emplace adds "Not contacted yet" only for URLs with no recorded status, so reply, error
    // and warning results are kept.
    tracker_status_.try_emplace(url, TrackerStatus{0, "Not contacted yet"});
  }
  // The [DHT] and [PeX] entries go only into the returned copy and are never stored in
  // tracker_status_.
  auto result = tracker_status_;
  int dht_peers = 0;
  int pex_peers = 0;
  for (const auto& peer : get_peerlist()) {
    dht_peers += peer.from_dht ? 1 : 0;
    pex_peers += peer.from_pex ? 1 : 0;
  }
  const bool dht_runs = download_manager_ && download_manager_->session_runs_dht(static_cast<int>(config_.get_hops()));
  // DHT is reported as working only when the session for this download's hop count runs DHT and
  // the torrent is not private.
  result["[DHT]"] = {dht_peers, dht_runs && !tdef_->is_private() ? "Working" : "Disabled"};
  result["[PeX]"] = {pex_peers, "Working"};
  return result;
}

std::string Download::get_pieces_base64() const {
  if (!handle_is_valid()) return {};
  const auto status = handle_->status(lt::torrent_handle::query_pieces);
  // The bitfield is filled from the most significant bit down. With 10 pieces it takes 2 bytes,
  // piece 0 sets 0x80 of byte 0, and piece 9 sets 0x40 of byte 1.
  std::string bits((static_cast<std::size_t>(status.pieces.size()) + 7) / 8, '\0');
  for (int i = 0; i < status.pieces.size(); ++i)
    if (status.pieces.get_bit(lt::piece_index_t(i)))
      bits[static_cast<std::size_t>(i) / 8] = static_cast<char>(bits[static_cast<std::size_t>(i) / 8] | (0x80 >> (i % 8)));
  return base64_encode(bits);
}

std::optional<std::string> Download::get_torrent_data() const {
  if (!handle_is_valid()) return std::nullopt;
  const auto info = handle_->torrent_file();
  if (!info || !info->is_valid()) return std::nullopt;
  // Regenerates the .torrent bytes from the handle's torrent_info. Nothing is returned before
  // metadata is known.
  lt::create_torrent torrent(*info);
  std::vector<char> encoded;
  lt::bencode(std::back_inserter(encoded), torrent.generate());
  return std::string(encoded.begin(), encoded.end());
}

std::optional<std::string> Download::get_magnet_link() const {
  if (!handle_is_valid()) return std::nullopt;
  return lt::make_magnet_uri(*handle_);
}

fs::path Download::get_content_dest() { return config_.get_dest_dir() / fix_filebasename(tdef_->get_name_as_unicode()); }

std::vector<int> Download::get_piece_priorities() const {
  std::vector<int> priorities;
  if (!handle_is_valid()) return priorities;
  // Each priority is given as its 0–255 underlying value.
  for (const auto priority : handle_->get_piece_priorities()) priorities.push_back(static_cast<int>(static_cast<std::uint8_t>(priority)));
  return priorities;
}

std::vector<int> Download::get_file_priorities() const {
  std::vector<int> priorities;
  if (!handle_is_valid()) return priorities;
  for (const auto priority : handle_->get_file_priorities()) priorities.push_back(static_cast<int>(static_cast<std::uint8_t>(priority)));
  return priorities;
}

std::vector<std::int64_t> Download::get_file_progress() const {
  if (!handle_is_valid() || !handle_->torrent_file()) return {};
  return handle_->file_progress(lt::torrent_handle::piece_granularity);
}

// ---------------------------------------------------------------- control

common::awaitable<void> Download::stop(std::optional<bool> user_stopped) {
  // Streaming is disabled first. user_stopped is stored only when given, and pausing and
  // checkpointing happen only with a valid handle.
  if (stream_) stream_->disable();
  if (user_stopped) config_.set_user_stopped(*user_stopped);
  if (handle_is_valid()) {
    handle_->pause();
    co_await checkpoint();
  }
}

void Download::resume() {
  // Both flags are cleared before the handle check, so the config change holds even while no
  // handle exists.
  config_.set_user_stopped(false);
  seeding_mode_stop_pending_ = false;
  if (!handle_is_valid()) return;
  if (config_.get_upload_mode())
    handle_->set_flags(lt::torrent_flags::upload_mode);
  else
    handle_->unset_flags(lt::torrent_flags::upload_mode);
  handle_->resume();
}

void Download::checkpoint_without_handle() {
  // An existing resume file is never overwritten here. Otherwise a synthetic
  // save_resume_data_alert with the stored or a minimal resume dictionary goes through
  // on_save_resume_data_alert, which writes the file.
  if (fs::exists(checkpoint_path())) return;
  EngineAlert synthetic;
  synthetic.type = "save_resume_data_alert";
  if (auto stored = config_.get_engineresumedata()) {
    synthetic.resume_data = std::move(stored);
  } else {
    BencodeValue minimal = BencodeValue::dict();
    minimal.set("file-format", "libtorrent resume file");
    minimal.set("file-version", 1);
    minimal.set("info-hash", tdef_->get_infohash());
    synthetic.resume_data = std::move(minimal);
  }
  post_alert(std::move(synthetic));
}

common::awaitable<void> Download::checkpoint() {
  if (checkpoint_disabled_) {
    logger_->debug("Ignoring checkpoint() call as checkpointing is disabled for this download");
    co_return;
  }
  // Checks run in order: checkpointing disabled, nothing new to save, no handle (the file is
  // written from the config), and only then a real save request to the engine.
  if (handle_is_valid() && !handle_->need_save_resume_data()) {
    logger_->debug("Ignoring checkpoint() call as checkpointing is not needed");
    co_return;
  }
  if (!handle_is_valid()) {
    checkpoint_without_handle();
    co_return;
  }
  co_await save_resume_data();
}

void Download::checkpoint_in_background() {
  // The task holds a shared_ptr, so the Download lives until the checkpoint ends.
  tasks_.register_task("", [self = shared_from_this()](common::CancelToken) -> common::awaitable<void> {
    co_await self->checkpoint();
  });
}

common::awaitable<void> Download::save_resume_data(common::Clock::duration timeout) {
  try {
    // One pending wait is shared by overlapping calls, and only the first asks the engine to save.
    // The wait is registered before the request, so the alert cannot arrive unobserved.
    if (!pending_resume_save_) {
      pending_resume_save_ = wait_for_alert("save_resume_data_alert", "save_resume_data_failed_alert");
      auto handle = co_await get_handle();
      if (handle.is_valid()) {
        handle.save_resume_data(lt::torrent_handle::flush_disk_cache);
      } else {
        pending_resume_save_.reset();
        co_return;
      }
    }
    auto pending = *pending_resume_save_;
    // On a timeout the pending wait is kept, and a later call waits for the same alert instead of
    // sending another request.
    const auto result = co_await pending.wait_for(timeout);
    if (pending_resume_save_ && pending.done()) pending_resume_save_.reset();
    if (!result) logger_->error("Resume data failed to save: {}", "timeout");
  } catch (const common::Cancelled&) {
    logger_->error("Resume data failed to save: {}", "cancelled");
  } catch (const std::exception& error) {
    pending_resume_save_.reset();
    logger_->error("Resume data failed to save: {}", error.what());
  }
}

void Download::set_selected_files(const std::optional<std::vector<std::int64_t>>& selected_files, int prio,
                                  bool force) {
  // Without metainfo or in share mode nothing happens, and the given selection is not stored
  // either.
  if (!tdef_->has_metainfo() || config_.get_share_mode()) return;
  if (selected_files) config_.set_selected_files(*selected_files);
  // While a file streams the engine fetches that file only; the selection kept in the config
  // applies when streaming ends.
  if (is_streaming() && !force) return;
  if (!handle_is_valid()) return;
  const auto info = handle_->torrent_file();
  if (!info) {
    logger_->error("File info not available for torrent {}", to_hex(tdef_->get_infohash()));
    return;
  }
  const auto& selection = config_.get_selected_files();
  std::vector<lt::download_priority_t> priorities(static_cast<std::size_t>(info->num_files()));
  for (std::size_t index = 0; index < priorities.size(); ++index) {
    // An empty selection means every file. With the selection {0, 2}, 4 files and prio 4, the
    // priorities are [4, 0, 4, 0].
    const bool selected = selection.empty() ||
                          std::find(selection.begin(), selection.end(), static_cast<std::int64_t>(index)) != selection.end();
    priorities[index] = lt::download_priority_t(static_cast<std::uint8_t>(selected ? prio : 0));
  }
  handle_->prioritize_files(priorities);
}

bool Download::move_storage(const fs::path& new_dir) {
  if (!handle_is_valid()) return false;
  // Without metainfo only the configured destination changes. There is no storage to move yet.
  if (tdef_->has_metainfo()) handle_->move_storage(new_dir.string());
  config_.set_dest_dir(new_dir);
  return true;
}

void Download::force_recheck() {
  if (!handle_is_valid() || !tdef_->has_metainfo()) return;
  // A stopped download is resumed for the recheck and paused again once the check ends. Every
  // recheck is followed by a checkpoint.
  if (get_state().get_status() == DownloadStatus::STOPPED) pause_after_next_hashcheck_ = true;
  checkpoint_after_next_hashcheck_ = true;
  handle_->resume();
  handle_->force_recheck();
}

void Download::set_def(std::shared_ptr<TorrentDef> tdef) { tdef_ = std::move(tdef); }

void Download::add_trackers(const std::vector<std::string>& urls) {
  if (!handle_is_valid()) return;
  for (const auto& url : urls) handle_->add_tracker(lt::announce_entry(url));
}

void Download::when_handle(std::function<void(lt::torrent_handle&)> operation, bool needs_metainfo) {
  tasks_.register_task("", [self = shared_from_this(), operation = std::move(operation), needs_metainfo](
                               common::CancelToken) -> common::awaitable<void> {
    auto handle = co_await self->get_handle();
    // The operation runs in the background once a handle exists. It runs only if that handle is
    // still the current, valid one, and, when needs_metainfo is set, only once metainfo is known.
    if (self->handle_ && *self->handle_ == handle && handle.is_valid() && (!needs_metainfo || self->tdef_->has_metainfo()))
      operation(handle);
  });
}

void Download::add_peer(const std::string& host, int port) {
  // A peer is what a download without metainfo needs most: it is where the metainfo comes from.
  when_handle(
      [host, port](lt::torrent_handle& handle) {
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(host, error);
        // A host that is not an IP address is ignored without a message.
        if (!error) handle.connect_peer({address, static_cast<std::uint16_t>(port)});
      },
      false);
}

void Download::set_max_upload_rate(std::int64_t kib_per_second) {
  when_handle([kib_per_second](lt::torrent_handle& handle) {
    // KiB/s are converted to bytes/s before the int cast.
    handle.set_upload_limit(static_cast<int>(kib_per_second * 1024));
  });
}

void Download::set_max_download_rate(std::int64_t kib_per_second) {
  when_handle([kib_per_second](lt::torrent_handle& handle) {
    handle.set_download_limit(static_cast<int>(kib_per_second * 1024));
  });
}

void Download::apply_ip_filter(bool enable) {
  when_handle([enable](lt::torrent_handle& handle) {
    if (enable)
      handle.set_flags(lt::torrent_flags::apply_ip_filter);
    else
      handle.unset_flags(lt::torrent_flags::apply_ip_filter);
  });
}

void Download::set_share_mode(bool flag) {
  config_.set_share_mode(flag);
  when_handle([flag](lt::torrent_handle& handle) {
    if (flag)
      handle.set_flags(lt::torrent_flags::share_mode);
    else
      handle.unset_flags(lt::torrent_flags::share_mode);
  });
}

void Download::set_upload_mode(bool flag) {
  config_.set_upload_mode(flag);
  when_handle([flag](lt::torrent_handle& handle) {
    if (flag)
      handle.set_flags(lt::torrent_flags::upload_mode);
    else
      handle.unset_flags(lt::torrent_flags::upload_mode);
  });
}

void Download::force_dht_announce() {
  when_handle([](lt::torrent_handle& handle) { handle.force_dht_announce(); });
}

void Download::set_sequential_download(bool flag) {
  when_handle([flag](lt::torrent_handle& handle) {
    if (flag)
      handle.set_flags(lt::torrent_flags::sequential_download);
    else
      handle.unset_flags(lt::torrent_flags::sequential_download);
  });
}

void Download::set_piece_priorities(const std::vector<int>& priorities) {
  if (!handle_is_valid()) return;
  std::vector<lt::download_priority_t> converted;
  // Values outside 0 to 7 are clamped, so -1 becomes 0 and 9 becomes 7.
  for (const int priority : priorities) converted.emplace_back(static_cast<std::uint8_t>(std::clamp(priority, 0, 7)));
  handle_->prioritize_pieces(converted);
}

void Download::set_file_priorities(const std::vector<int>& priorities) {
  if (!handle_is_valid()) return;
  std::vector<lt::download_priority_t> converted;
  for (const int priority : priorities) converted.emplace_back(static_cast<std::uint8_t>(std::clamp(priority, 0, 7)));
  handle_->prioritize_files(converted);
}

void Download::set_piece_deadline(int piece, int deadline_ms, int flags) {
  if (!handle_is_valid()) return;
  handle_->set_piece_deadline(lt::piece_index_t(piece), deadline_ms,
                              flags ? lt::torrent_handle::alert_when_available : lt::deadline_flags_t{});
}

void Download::reset_piece_deadline(int piece) {
  if (!handle_is_valid()) return;
  handle_->reset_piece_deadline(lt::piece_index_t(piece));
}

void Download::set_state_callback(std::function<common::awaitable<double>(DownloadState)> callback) {
  tasks_.register_task("downloads_cb", [self = weak_from_this(), callback = std::move(callback)](
                                           common::CancelToken token) -> common::awaitable<void> {
    // The task holds only a weak pointer and locks it on each round. The loop ends when the
    // Download is gone, when it is cancelled, or when the callback returns a wait of 0 seconds or
    // less.
    while (!token.cancelled()) {
      auto download = self.lock();
      if (!download) co_return;
      const double wait = co_await callback(download->get_state());
      // The strong reference is released before sleeping, so a waiting callback loop does not keep
      // the Download alive.
      download.reset();
      if (wait <= 0) co_return;
      co_await common::sleep_for(std::chrono::duration_cast<common::Clock::duration>(std::chrono::duration<double>(wait)),
                                 token);
    }
  });
}

bool Download::is_streaming() const { return stream_ && stream_->enabled(); }

std::shared_ptr<Stream> Download::add_stream() {
  if (!stream_) {
    // The stream is created and prepared only on the first call. Later calls return the same
    // stream.
    stream_ = std::make_shared<Stream>(weak_from_this());
    stream_->start_preparation();
  }
  return stream_;
}

common::awaitable<void> Download::shutdown() {
  if (stream_) stream_->close();
  alert_handlers_.clear();
  // futures_ is cleared after the move because a moved-from map is left in an unspecified state.
  // Every wait still pending, and the four long-lived futures, then fail with Cancelled before the
  // tasks are awaited.
  auto futures = std::move(futures_);
  futures_.clear();
  for (auto& [type, waits] : futures)
    for (auto& wait : waits) wait.abort(std::make_exception_ptr(common::Cancelled()));
  future_added_->set_error(std::make_exception_ptr(common::Cancelled()));
  future_removed_.set_error(std::make_exception_ptr(common::Cancelled()));
  future_finished_.set_error(std::make_exception_ptr(common::Cancelled()));
  future_metainfo_.set_error(std::make_exception_ptr(common::Cancelled()));
  co_await tasks_.shutdown();
}

}  // namespace corvane
