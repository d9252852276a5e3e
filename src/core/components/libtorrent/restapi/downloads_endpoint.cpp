// The download endpoints: every answer and error text the GUI relies on.
#include "core/components/libtorrent/restapi/downloads_endpoint.hpp"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>

#include "core/components/libtorrent/download.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/one_shot.hpp"
#include "core/components/libtorrent/restapi/byte_range.hpp"
#include "core/components/libtorrent/restapi/endpoint_helpers.hpp"
#include "core/components/libtorrent/stream.hpp"
#include "core/config/corvane_config.hpp"

namespace corvane {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// The same text is used for plain JSON errors and for errors written on stream responses, so the
// client sees one message for a missing download.
const std::string NOT_FOUND_TEXT = "this download does not exist";

RESTResponse download_not_found() { return RESTResponse::error(NOT_FOUND_TEXT, http_status::NOT_FOUND); }

// Only the exact text "1" turns a flag on. "true", "yes" or "2" leave it off.
bool flag_on(const RESTRequest& request, std::string_view name) { return request.get_param(name) == "1"; }

// Python-style truth of a JSON value: false, 0, "", null, [] and {} are false.
bool truthy(const nlohmann::json& value) {
  // Null is false, so an explicit null in the body acts like false.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Numbers are compared as double, so 0.0 and -0 are false and 0.5 is true.
  if (value.is_number()) return value.get<double>() != 0;
  // A string is true whenever it is non-empty, so the string "false" counts as true.
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  // Reached only for JSON kinds not checked above, such as binary values, which all count as true.
  return true;
}

// A list of non-negative integers, or nothing.
std::optional<std::vector<std::int64_t>> index_list(const nlohmann::json& value) {
  // Returns nothing for a non-array or for any non-integer element. An empty array gives an empty
  // list.
  if (!value.is_array()) return std::nullopt;
  std::vector<std::int64_t> indexes;
  for (const auto& item : value) {
    if (!item.is_number_integer()) return std::nullopt;
    // Negative integers are accepted here. update_download checks indexes against the file count,
    // while add_download passes the list on as given.
    indexes.push_back(item.get<std::int64_t>());
  }
  return indexes;
}

// How long enabling a stream may take before the request gives up.
constexpr auto STREAM_ENABLE_TIMEOUT = std::chrono::seconds(10);

// ENABLED also covers "finished in time". GONE means the stream or download ended while enabling.
enum class EnableOutcome { ENABLED, NO_SUCH_FILE, GONE, TIMEOUT };

// Takes the shared_ptr by value so the coroutine frame owns a reference. The stream then stays
// alive after enable_stream gives up on a time-out.
common::awaitable<void> run_enable(std::shared_ptr<Stream> stream, std::int64_t fileindex,
                                   std::optional<std::int64_t> prebufpos) {
  co_await stream->enable(fileindex, prebufpos);
}

// Enables streaming of `fileindex`, waiting at most the enable time-out. Past it the enabling
// goes on in the background, so a later request finds the stream ready.
common::awaitable<EnableOutcome> enable_stream(common::Executor executor, std::shared_ptr<Stream> stream,
                                               std::int64_t fileindex, std::optional<std::int64_t> prebufpos,
                                               common::CancelToken token) {
  OneShot<bool> done;
  // The completion handler records either the exception or success on the one-shot, which the
  // caller then waits on.
  boost::asio::co_spawn(executor, run_enable(stream, fileindex, prebufpos), [done](std::exception_ptr error) mutable {
    if (error)
      done.set_error(error);
    else
      done.set_value(true);
  });
  auto outcome = EnableOutcome::ENABLED;
  try {
    // wait_for yields false on time-out and rethrows an error stored by the handler, which the
    // handlers below map to outcomes.
    const auto finished = co_await done.wait_for(STREAM_ENABLE_TIMEOUT, token);
    if (!finished) outcome = EnableOutcome::TIMEOUT;
  } catch (const NoAvailableStreamError&) {
    outcome = EnableOutcome::NO_SUCH_FILE;
  } catch (const NotStreamingError&) {
    outcome = EnableOutcome::GONE;
  } catch (const common::Cancelled&) {
    // A cancelled request token means the client went away, so the cancellation is passed on
    // instead of being turned into an answer.
    if (token.cancelled()) throw;
    outcome = EnableOutcome::GONE;  // the download shut down meanwhile
  }
  co_return outcome;
}

// A path or body file index: a non-negative integer.
std::optional<std::int64_t> file_index(const std::string& text) {
  // At most 9 digits, so std::stoll cannot overflow and the value stays below one billion. Signs,
  // spaces and hex are rejected. "007" is accepted as 7, while "-1" and "+5" are refused.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(text);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Caller headers keep their order, and Content-Type and Content-Length are appended after them.
// The length is the body's byte count.
common::awaitable<void> send_whole(RESTStreamResponse& response, int status, std::string body, std::string content_type,
                                   Headers headers = {}) {
  headers.emplace_back("Content-Type", std::move(content_type));
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  co_await response.prepare(status, std::move(headers));
  co_await response.write(body);
}

// Stream routes write their own response, so errors are built here in the same {"error": text}
// shape as RESTResponse::error.
common::awaitable<void> send_error(RESTStreamResponse& response, int status, const std::string& text) {
  const nlohmann::json body = {{"error", text}};
  co_await send_whole(response, status, body.dump(), "application/json");
}

// Takes a pointer because the spawned coroutine stores its parameters. The response must outlive
// the write, which write_paced ensures by waiting for completion.
common::awaitable<void> write_once(RESTStreamResponse* response, std::string_view data) { co_await response->write(data); }

// Writes `data` whole. A client that has not taken it within the pause time makes its reader
// pause (so another reader gets the bandwidth); the write itself is never cut, since part of a
// write would corrupt the body.
common::awaitable<void> write_paced(common::Executor executor, RESTStreamResponse& response, std::string_view data,
                                    StreamChunk& reader, const std::string& label, const common::Logger& logger) {
  // The write runs as its own coroutine so this one can time it without cancelling it.
  OneShot<bool> done;
  boost::asio::co_spawn(executor, write_once(&response, data), [done](std::exception_ptr error) mutable {
    if (error)
      done.set_error(error);
    else
      done.set_value(true);
  });
  // Waits at most the pause time. A write that finishes within it means the client keeps up.
  const auto in_time = co_await done.wait_for(Stream::STREAM_PAUSE_TIME);
  if (in_time) {
    // resume() and pause() report whether the state changed, so the debug line is logged only on a
    // transition.
    if (reader.resume()) logger->debug("Stream {} is resumed, starting sequential buffer", label);
    co_return;
  }
  if (reader.pause()) logger->debug("Stream {} is paused, stopping sequential buffer", label);
  // After pausing the reader, this still waits for the whole write. The function returns only when
  // all of `data` has been handed to the response.
  co_await done.wait();
}

// The answer to a change of streaming mode.
ordered_json vod_answer(const std::shared_ptr<Stream>& stream, const std::string& infohash, bool modified) {
  // Without stream state, every progress value is 0.0 and vod_mode is false, so the answer keeps
  // the same keys either way.
  return {{"vod_prebuffering_progress", stream ? stream->prebuffprogress() : 0.0},
          {"vod_prebuffering_progress_consec", stream ? stream->prebuffprogress_consec() : 0.0},
          {"vod_header_progress", stream ? stream->headerprogress() : 0.0},
          {"vod_footer_progress", stream ? stream->footerprogress() : 0.0},
          {"vod_mode", stream && stream->enabled()},
          {"infohash", to_hex(infohash)},
          {"modified", modified}};
}

}  // namespace

// Every route shares the Libtorrent tag. Streaming uses a stream route because its handler writes
// headers and body itself instead of returning a RESTResponse.
DownloadsEndpoint::DownloadsEndpoint(common::Executor executor, DownloadManager& download_manager,
                                     DownloadsEndpointHooks hooks)
    : RESTEndpoint(std::move(executor), "DownloadsEndpoint"), download_manager_(download_manager), hooks_(std::move(hooks)) {
  const std::vector<std::string> tags = {"Libtorrent"};
  add_route("GET", "", [this](RESTRequest& r) { return get_downloads(r); },
            {tags, "Return all downloads, both active and inactive",
             "With get_peers, get_pieces and get_files set to 1 the records carry those lists.",
             {{"get_peers", "query", "integer", "1 adds the peer list"},
              {"get_pieces", "query", "integer", "1 adds the Base64 pieces bitmask"},
              {"get_files", "query", "integer", "1 adds the file list"}},
             {{200, "{\"downloads\": [...], \"checkpoints\": {\"total\", \"loaded\", \"all_loaded\"}}"}}});
  add_route("PUT", "", [this](RESTRequest& r) { return add_download(r); },
            {tags, "Start a download from a URI",
             "The URI is a magnet link, a file: URI of a .torrent or an http(s) URL of one.",
             {{"body", "body", "object",
               "{\"uri\", \"anon_hops\", \"safe_seeding\", \"destination\", \"selected_files\"}", true}},
             {{200, "{\"started\": true, \"infohash\"}"}, {400, "missing uri or bad options"}, {500, "the start failed"}}});
  add_route("DELETE", "/{infohash}", [this](RESTRequest& r) { return delete_download(r); },
            {tags, "Remove a download", "",
             {{"infohash", "path", "string", "40 hexadecimal digits", true},
              {"body", "body", "object", "{\"remove_data\": boolean}", true}},
             {{200, "{\"removed\": true, \"infohash\"}"}, {400, "remove_data missing"}, {404, "no such download"}}});
  add_route("PATCH", "/{infohash}", [this](RESTRequest& r) { return update_download(r); },
            {tags, "Change a download",
             "One of: vod_mode (true with fileindex streams that file, false ends streaming); anon_hops alone; "
             "selected_files and/or state (resume, stop, recheck, move_storage with dest_dir).",
             {{"infohash", "path", "string", "40 hexadecimal digits", true},
              {"body", "body", "object", "the change", true}},
             {{200, "{\"modified\": true, \"infohash\"}"}, {400, "bad change"}, {404, "no such download"}}});
  add_route("GET", "/{infohash}/torrent", [this](RESTRequest& r) { return get_torrent(r); },
            {tags, "Return the .torrent of a download", "",
             {{"infohash", "path", "string", "40 hexadecimal digits", true}},
             {{200, "the bencoded torrent"}, {404, "no such download or no metadata yet"}}});
  add_route("GET", "/{infohash}/files", [this](RESTRequest& r) { return get_files(r); },
            {tags, "Return the files of a download", "",
             {{"infohash", "path", "string", "40 hexadecimal digits", true}},
             {{200, "{\"files\": [...]}"}, {404, "no such download"}}});
  add_stream_route("GET", "/{infohash}/stream/{fileindex}",
                   [this](RESTRequest& r, RESTStreamResponse& response) { return stream_file(r, response); },
                   {tags, "Stream a file of a download while it downloads",
                    "Streaming is enabled for the file; the answer carries the bytes of the one range asked "
                    "(the whole file without a Range header), each sent once its piece has arrived.",
                    {{"infohash", "path", "string", "40 hexadecimal digits", true},
                     {"fileindex", "path", "integer", "index of the file in the torrent", true},
                     {"Range", "header", "string", "bytes=first-last, bytes=first- or bytes=-suffix"}},
                    {{206, "the bytes of the range"},
                     {400, "bad file index"},
                     {404, "no such download"},
                     {416, "the range is not one satisfiable range of the file"},
                     {503, "streaming could not start in time (no metadata yet, checking); try again"}}});
}

// ------------------------------------------------------------------------------ records

ordered_json DownloadsEndpoint::file_records(Download& download) {
  // Completion comes from the download state and may be shorter than the file list. Missing
  // entries report progress 0.0.
  const auto files = download.get_def()->get_files_with_length();
  const auto& selection = download.config().get_selected_files();
  const auto completion = download.get_state().get_files_completion();
  ordered_json records = ordered_json::array();
  for (std::size_t index = 0; index < files.size(); ++index) {
    // An empty selection means every file is included. Otherwise a file is included only if its
    // index is listed.
    const bool included = selection.empty() ||
                          std::find(selection.begin(), selection.end(), static_cast<std::int64_t>(index)) != selection.end();
    records.push_back({{"index", index},
                       {"name", files[index].path},
                       {"size", files[index].length},
                       {"included", included},
                       {"progress", index < completion.size() ? completion[index].second : 0.0}});
  }
  return records;
}

// Builds one JSON record per download. The peer, piece and file lists are added only when their
// flag is set, because they are the costly parts.
ordered_json DownloadsEndpoint::download_record(Download& download, bool with_peers, bool with_pieces, bool with_files) {
  const auto state = download.get_state();
  const auto tdef = download.get_def();
  const auto infohash = tdef->get_infohash();
  const auto hops = download.config().get_hops();

  auto status = state.get_status();
  const auto& lt_status = state.get_lt_status();
  // A download that is stopped while libtorrent itself is not paused, with hops above 0 and an
  // exits hook set, is reported as waiting on anonymity. The hook returning true gives CIRCUITS,
  // and false gives EXIT_NODES.
  if (status == DownloadStatus::STOPPED && (!lt_status || !lt_status->paused) && hops > 0 && hooks_.has_bittorrent_exits)
    status = hooks_.has_bittorrent_exits() ? DownloadStatus::CIRCUITS : DownloadStatus::EXIT_NODES;

  std::string name = tdef->get_name_utf8();
  // A title found by the lookup hook replaces the torrent's own name.
  if (hooks_.title_lookup)
    if (auto title = hooks_.title_lookup(infohash)) name = *title;

  ordered_json trackers = ordered_json::array();
  for (const auto& [url, tracker] : download.get_tracker_status())
    trackers.push_back({{"url", printable(url)}, {"peers", tracker.peers}, {"status", tracker.status}});

  const auto [seeds, peers] = state.get_num_seeds_peers();
  const auto [connected_seeds, connected_peers] = download.get_num_connected_seeds_peers();
  const auto& settings = download_manager_.libtorrent_settings();
  const auto error = state.get_error();

  // ordered_json keeps the keys in this order in the output. vod_mode is null until a stream
  // exists.
  ordered_json record = {
      {"name", printable(name)},
      {"progress", state.get_progress()},
      {"infohash", to_hex(infohash)},
      {"speed_down", state.get_current_payload_speed(DOWNLOAD)},
      {"speed_up", state.get_current_payload_speed(UPLOAD)},
      {"status", std::string(status_name(status))},
      {"status_code", static_cast<int>(status)},
      {"size", tdef->get_length()},
      {"eta", state.get_eta()},
      {"num_peers", peers},
      {"num_seeds", seeds},
      {"num_connected_peers", connected_peers},
      {"num_connected_seeds", connected_seeds},
      {"total_up", state.get_total_transferred(UPLOAD)},
      {"total_down", state.get_total_transferred(DOWNLOAD)},
      {"ratio", state.get_seeding_ratio()},
      {"trackers", trackers},
      {"hops", hops},
      {"anon_download", download.get_anon_mode()},
      {"safe_seeding", download.config().get_safe_seeding()},
      {"max_upload_speed", DownloadManager::get_libtorrent_max_upload_rate(settings)},
      {"max_download_speed", DownloadManager::get_libtorrent_max_download_rate(settings)},
      {"destination", printable(download.config().get_dest_dir().string())},
      {"availability", state.get_availability()},
      {"total_pieces", tdef->get_nr_pieces()},
      {"vod_mode", nullptr},
      {"error", error ? "'" + *error + "'" : std::string()},
      {"time_added", download.config().get_time_added()},
      {"channel_download", download.config().get_channel_download()},
  };
  // The four progress keys appear only when the download has stream state. Without it they are
  // absent and vod_mode stays null.
  if (const auto& stream = download.stream()) {
    record["vod_mode"] = stream->enabled();
    record["vod_prebuffering_progress"] = stream->prebuffprogress();
    record["vod_prebuffering_progress_consec"] = stream->prebuffprogress_consec();
    record["vod_header_progress"] = stream->headerprogress();
    record["vod_footer_progress"] = stream->footerprogress();
  }
  if (with_peers) {
    ordered_json peers_list = ordered_json::array();
    for (const auto& peer : download.get_peerlist())
      peers_list.push_back({{"id", to_hex(peer.id)},
                            {"extended_version", printable(peer.extended_version)},
                            {"ip", peer.ip},
                            {"port", peer.port},
                            {"optimistic", peer.optimistic},
                            {"direction", peer.direction},
                            {"uprate", peer.uprate},
                            {"uinterested", peer.uinterested},
                            {"uchoked", peer.uchoked},
                            {"uhasqueries", peer.uhasqueries},
                            {"uflushed", peer.uflushed},
                            {"downrate", peer.downrate},
                            {"dinterested", peer.dinterested},
                            {"dchoked", peer.dchoked},
                            {"snubbed", peer.snubbed},
                            {"utotal", peer.utotal},
                            {"dtotal", peer.dtotal},
                            {"completed", peer.completed},
                            {"speed", peer.speed},
                            {"connection_type", peer.connection_type},
                            {"seed", peer.seed},
                            {"upload_only", peer.upload_only}});
    record["peers"] = std::move(peers_list);
  }
  // The pieces bitmask arrives already Base64-encoded from the download.
  if (with_pieces) record["pieces"] = download.get_pieces_base64();
  if (with_files) record["files"] = file_records(download);
  return record;
}

// ------------------------------------------------------------------------------ handlers

common::awaitable<RESTResponse> DownloadsEndpoint::get_downloads(RESTRequest& request) {
  const bool with_peers = flag_on(request, "get_peers");
  const bool with_pieces = flag_on(request, "get_pieces");
  const bool with_files = flag_on(request, "get_files");
  ordered_json downloads = ordered_json::array();
  // Until every checkpoint is loaded the list stays empty. Clients read "checkpoints" to tell that
  // apart from having no downloads.
  if (download_manager_.all_checkpoints_are_loaded()) {
    for (const auto& download : download_manager_.get_downloads()) {
      // Hidden downloads are left out unless they are channel downloads.
      if (download->hidden() && !download->config().get_channel_download()) continue;
      downloads.push_back(download_record(*download, with_peers, with_pieces, with_files));
    }
  }
  const auto total = download_manager_.checkpoints_count();
  ordered_json body = {{"downloads", std::move(downloads)},
                       {"checkpoints",
                        {{"total", total ? ordered_json(*total) : ordered_json(nullptr)},
                         {"loaded", download_manager_.checkpoints_loaded()},
                         {"all_loaded", download_manager_.all_checkpoints_are_loaded()}}}};
  co_return ordered_response(body);
}

common::awaitable<RESTResponse> DownloadsEndpoint::add_download(RESTRequest& request) {
  const auto body = request.json_body().value_or(nlohmann::json::object());
  // The uri must be a non-empty string. Any other shape, or a body that is not an object, gets the
  // same 400.
  if (!body.is_object() || !body.contains("uri") || !body["uri"].is_string() || body["uri"].get<std::string>().empty())
    co_return RESTResponse::error("uri parameter missing", http_status::BAD_REQUEST);
  const auto uri = body["uri"].get<std::string>();

  std::int64_t hops = 0;
  // A missing or null anon_hops means 0 hops. Any non-integer, including 2.0 or "2", is refused.
  if (body.contains("anon_hops") && !body["anon_hops"].is_null()) {
    if (!body["anon_hops"].is_number_integer())
      co_return RESTResponse::error("anon_hops must be an integer", http_status::BAD_REQUEST);
    hops = body["anon_hops"].get<std::int64_t>();
  }
  // safe_seeding uses truthy, so 1, true or "yes" enable it, while 0, false, "" and null do not.
  const bool safe_seeding = body.contains("safe_seeding") && truthy(body["safe_seeding"]);
  // This check runs before the range check. For example, hops 5 without safe seeding gets the
  // safe-seeding error, while hops 5 with safe seeding gets the range error.
  if (hops > 0 && !safe_seeding)
    co_return RESTResponse::error("Cannot set anonymous download without safe seeding enabled", http_status::BAD_REQUEST);
  if (hops < 0 || hops > 3) co_return RESTResponse::error("Number hops must be in range [0..3]", http_status::BAD_REQUEST);

  DownloadConfig config(download_manager_.state_dir());
  // Without a destination the download goes where the settings say new downloads go.
  if (const auto& saveas = download_manager_.download_defaults().saveas; !saveas.empty()) config.set_dest_dir(saveas);
  if (hops > 0) config.set_hops(hops);
  if (safe_seeding) config.set_safe_seeding(true);
  // An explicit destination overrides the default save folder set just above. Null keeps the
  // default.
  if (body.contains("destination") && !body["destination"].is_null()) {
    if (!body["destination"].is_string() || body["destination"].get<std::string>().empty())
      co_return RESTResponse::error("destination must be a directory path", http_status::BAD_REQUEST);
    config.set_dest_dir(fs::path(body["destination"].get<std::string>()));
  }
  if (body.contains("selected_files") && !body["selected_files"].is_null()) {
    auto selection = index_list(body["selected_files"]);
    if (!selection) co_return RESTResponse::error("selected_files must be a list of file indexes", http_status::BAD_REQUEST);
    // The indexes are not checked against the torrent here, since a magnet link may have no file
    // list yet.
    config.set_selected_files(std::move(*selection));
  }

  std::shared_ptr<Download> download;
  std::string failure;
  try {
    download = co_await download_manager_.start_download_from_uri(uri, std::move(config));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The start failed either by throwing, giving that exception's text, or by yielding no download,
  // giving an empty error text. Both are answered with 500.
  if (!download) co_return RESTResponse::error(failure, http_status::INTERNAL_SERVER_ERROR);
  co_return ordered_response({{"started", true}, {"infohash", to_hex(download->infohash())}});
}

common::awaitable<RESTResponse> DownloadsEndpoint::delete_download(RESTRequest& request) {
  const auto body = request.json_body().value_or(nlohmann::json::object());
  // remove_data must be present, but its value is read with truthy. The body is checked before the
  // lookup, so a missing flag is a 400 even for an unknown infohash.
  if (!body.is_object() || !body.contains("remove_data"))
    co_return RESTResponse::error("remove_data parameter missing", http_status::BAD_REQUEST);
  const auto infohash = path_infohash(request);
  // A path that does not parse as an infohash and an unknown infohash both end in the same 404.
  auto download = infohash ? download_manager_.get_download(*infohash) : nullptr;
  if (!download) co_return download_not_found();
  std::exception_ptr failure;
  try {
    co_await download_manager_.remove_download(download, truthy(body["remove_data"]));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return handled_error_response(failure);
  co_return ordered_response({{"removed", true}, {"infohash", to_hex(*infohash)}});
}

common::awaitable<RESTResponse> DownloadsEndpoint::update_download(RESTRequest& request) {
  const auto infohash = path_infohash(request);
  // The download is looked up before the body is read, so an unknown infohash is a 404 whatever
  // the body holds.
  auto download = infohash ? download_manager_.get_download(*infohash) : nullptr;
  if (!download) co_return download_not_found();
  const auto body = request.json_body().value_or(nlohmann::json::object());
  if (!body.is_object()) co_return RESTResponse::error("the request body must be a JSON object", http_status::BAD_REQUEST);
  const ordered_json modified = {{"modified", true}, {"infohash", to_hex(*infohash)}};

  // A vod_mode change takes over the whole request. Any other keys in the same body are ignored.
  if (body.contains("vod_mode")) {
    auto answer = co_await update_vod_mode(request, *download, body);
    co_return answer;
  }

  if (body.contains("anon_hops")) {
    // anon_hops must be the only key. A body like {"anon_hops": 1, "state": "stop"} is refused.
    if (body.size() > 1)
      co_return RESTResponse::error("anon_hops must be the only parameter in this request", http_status::BAD_REQUEST);
    if (!body["anon_hops"].is_number_integer() || body["anon_hops"].get<std::int64_t>() < 0 ||
        body["anon_hops"].get<std::int64_t>() > 3)
      co_return RESTResponse::error("Number hops must be in range [0..3]", http_status::BAD_REQUEST);
    std::exception_ptr failure;
    try {
      co_await download_manager_.update_hops(download, static_cast<int>(body["anon_hops"].get<std::int64_t>()));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return handled_error_response(failure);
    co_return ordered_response(modified);
  }

  if (body.contains("selected_files")) {
    // Each index must lie in [0, file count). A non-array, or a list with a non-integer, gets the
    // same "index out of range" message.
    const auto selection = index_list(body["selected_files"]);
    const auto count = static_cast<std::int64_t>(download->get_def()->get_files_with_length().size());
    if (!selection) co_return RESTResponse::error("index out of range", http_status::BAD_REQUEST);
    for (const auto index : *selection)
      if (index < 0 || index >= count) co_return RESTResponse::error("index out of range", http_status::BAD_REQUEST);
    // The selection is applied before the state is checked, so it stays applied even if the state
    // then turns out to be unknown.
    download->set_selected_files(*selection);
  }

  if (body.contains("state")) {
    // A non-string state becomes empty and falls through to "unknown state parameter".
    const auto state = body["state"].is_string() ? body["state"].get<std::string>() : std::string();
    if (state == "resume") {
      download->resume();
    } else if (state == "stop") {
      co_await download->stop(true);
    } else if (state == "recheck") {
      download->force_recheck();
    } else if (state == "move_storage") {
      if (!body.contains("dest_dir") || !body["dest_dir"].is_string() || body["dest_dir"].get<std::string>().empty())
        co_return RESTResponse::error("dest_dir parameter missing", http_status::BAD_REQUEST);
      const fs::path destination(body["dest_dir"].get<std::string>());
      std::error_code error;
      // A target that is not an existing directory is answered with an error body, and the storage
      // is not moved.
      if (!fs::is_directory(destination, error))
        co_return RESTResponse(nlohmann::json{{"error", "Target directory (" + destination.string() + ") does not exist"}});
      download->move_storage(destination);
      // Awaited, so the answer is sent only after the download has been checkpointed with its new
      // location.
      co_await download->checkpoint();
    } else {
      co_return RESTResponse::error("unknown state parameter", http_status::BAD_REQUEST);
    }
  }
  co_return ordered_response(modified);
}

common::awaitable<RESTResponse> DownloadsEndpoint::get_torrent(RESTRequest& request) {
  const auto infohash = path_infohash(request);
  auto download = infohash ? download_manager_.get_download(*infohash) : nullptr;
  if (!download) co_return download_not_found();
  auto torrent = download->get_torrent_data();
  // A download without metadata yet has no torrent data and gets the same 404 as an unknown
  // download.
  if (!torrent) co_return download_not_found();
  auto response = RESTResponse::raw(std::move(*torrent), "application/x-bittorrent");
  // The attachment is named after the infohash in hex, for example <40 hex digits>.torrent.
  response.headers.emplace_back("Content-Disposition", "attachment; filename=" + to_hex(*infohash) + ".torrent");
  co_return response;
}

common::awaitable<RESTResponse> DownloadsEndpoint::get_files(RESTRequest& request) {
  const auto infohash = path_infohash(request);
  auto download = infohash ? download_manager_.get_download(*infohash) : nullptr;
  if (!download) co_return download_not_found();
  co_return ordered_response({{"files", file_records(*download)}});
}

common::awaitable<RESTResponse> DownloadsEndpoint::update_vod_mode(RESTRequest& request, Download& download,
                                                                   const nlohmann::json& body) {
  if (!body["vod_mode"].is_boolean()) co_return RESTResponse::error("vod_mode must be bool flag", http_status::BAD_REQUEST);
  const auto infohash = download.infohash();
  // Disabling returns modified=false when streaming was already off or never started, so the call
  // can be repeated.
  if (!body["vod_mode"].get<bool>()) {
    // Without stream state there is nothing to disable: "modified" says so.
    const auto stream = download.stream();
    const bool modified = stream && stream->enabled();
    if (modified) stream->disable();
    co_return ordered_response(vod_answer(stream, infohash, modified));
  }
  if (!body.contains("fileindex"))
    co_return RESTResponse::error("fileindex is necessary to enable vod_mode", http_status::BAD_REQUEST);
  const auto& index_value = body["fileindex"];
  // Only the lower bound is checked here. An index past the last file comes back from
  // enable_stream as NO_SUCH_FILE.
  if (!index_value.is_number_integer() || index_value.get<std::int64_t>() < 0)
    co_return RESTResponse::error("index out of range", http_status::BAD_REQUEST);
  const auto fileindex = index_value.get<std::int64_t>();

  auto stream = download.add_stream();
  bool modified = false;
  // Streaming is re-enabled only if it is off or points at another file. Asking again for the same
  // streamed file just refreshes priorities and reports modified=false.
  if (!stream->enabled() || stream->fileindex() != fileindex) {
    const auto range = parse_range_header(request.header("range"));
    // The prebuffer starts at the first byte of a valid Range header with a start value, otherwise
    // at 0. For example, "bytes=500-" gives 500, and "bytes=-100" gives 0.
    const std::int64_t start = range.valid && range.first ? *range.first : 0;
    // A token that is never cancelled, so a Cancelled error while enabling can only mean the
    // download shut down, which maps to GONE.
    const common::CancelToken no_cancel;
    const auto outcome = co_await enable_stream(executor(), stream, fileindex, start, no_cancel);
    if (outcome == EnableOutcome::NO_SUCH_FILE) co_return RESTResponse::error("index out of range", http_status::BAD_REQUEST);
    if (outcome == EnableOutcome::GONE) co_return download_not_found();
    if (outcome == EnableOutcome::TIMEOUT)
      co_return RESTResponse::error("streaming could not start within 10 s; try again", http_status::SERVICE_UNAVAILABLE);
    modified = true;
  }
  // Run on both paths, so the piece priorities follow the current stream position even when
  // nothing changed.
  stream->updateprios();
  co_return ordered_response(vod_answer(stream, infohash, modified));
}

common::awaitable<void> DownloadsEndpoint::stream_file(RESTRequest& request, RESTStreamResponse& response) {
  const auto infohash = path_infohash(request);
  auto download = infohash ? download_manager_.get_download(*infohash) : nullptr;
  if (!download) {
    co_await send_error(response, http_status::NOT_FOUND, NOT_FOUND_TEXT);
    co_return;
  }
  // The fileindex comes as path text and goes through file_index, so "abc" or "-1" gets a 400
  // before any stream work.
  const auto fileindex = file_index(request.match_info["fileindex"]);
  if (!fileindex) {
    co_await send_error(response, http_status::BAD_REQUEST, "index out of range");
    co_return;
  }
  const auto range_header = parse_range_header(request.header("range"));
  // A player starting at the beginning wants the prebuffer; one that seeks does not.
  std::optional<std::int64_t> prebufpos;
  // For example, no header or "bytes=0-" prebuffers from 0, while "bytes=1000-" or the suffix form
  // "bytes=-500" gets no prebuffer.
  if (!range_header.present || range_header.first == 0) prebufpos = 0;

  auto stream = download->add_stream();
  const auto& token = response.cancel_token();
  // Uses the response's own token, so a client that disconnects while enabling makes enable_stream
  // rethrow Cancelled, which ends this handler.
  const auto outcome = co_await enable_stream(executor(), stream, *fileindex, prebufpos, token);
  if (outcome == EnableOutcome::NO_SUCH_FILE) {
    co_await send_error(response, http_status::BAD_REQUEST, "index out of range");
    co_return;
  }
  if (outcome == EnableOutcome::GONE) {
    co_await send_error(response, http_status::NOT_FOUND, NOT_FOUND_TEXT);
    co_return;
  }
  if (outcome == EnableOutcome::TIMEOUT) {
    const nlohmann::json body = {{"error", "streaming could not start within 10 s; try again"}};
    // Tells the client when to retry, since enabling goes on in the background and a later request
    // may find the stream ready.
    Headers headers = {{"Retry-After", "5"}};
    co_await send_whole(response, http_status::SERVICE_UNAVAILABLE, body.dump(), "application/json", std::move(headers));
    co_return;
  }
  stream->updateprios();

  const auto size = stream->filesize();
  // The range is resolved against the actual file size, which is only known once streaming is
  // enabled.
  const auto range = resolve_byte_range(range_header, size);
  if (!range) {
    Headers headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    co_await send_whole(response, http_status::RANGE_NOT_SATISFIABLE, "Requested Range Not Satisfiable",
                        "text/plain; charset=utf-8", std::move(headers));
    co_return;
  }
  // stop is exclusive. Start 0 and stop 1000 give length 1000 and the header "bytes 0-999/size".
  const auto length = range->stop - range->start;
  Headers headers = {{"Accept-Ranges", "bytes"},
                     {"Content-Type", "application/octet-stream"},
                     {"Content-Length", std::to_string(length)},
                     {"Content-Range", "bytes " + std::to_string(range->start) + "-" + std::to_string(range->stop - 1) +
                                           "/" + std::to_string(size)}};
  co_await response.prepare(http_status::PARTIAL_CONTENT, std::move(headers));
  // A HEAD request gets the same headers without a body, and no reader is opened.
  if (request.method == "HEAD") co_return;
  logger_->info("Got range request for {}-{} ({} bytes)", range->start, range->stop - 1, length);

  const std::string label = std::to_string(range->start) + "-" + std::to_string(range->stop - 1);
  std::optional<StreamChunk> reader;
  try {
    // The reader throws if streaming ended after the headers were sent. The status can no longer
    // change, so the body is simply left short.
    reader.emplace(stream, range->start);
  } catch (const NotStreamingError&) {
    co_return;  // streaming ended since: the short body tells the client
  }
  co_await reader->open(token);
  std::int64_t sent = 0;
  // The loop ends when the client cancels, when the reader passes the end of the file, when a read
  // returns nothing, or once `length` bytes have been sent.
  while (!token.cancelled()) {
    if (reader->seekpos() >= stream->filesize()) break;
    auto chunk = co_await reader->read(token);
    if (chunk.empty()) break;
    // The last chunk is trimmed to the bytes still owed. For example, with length 1000 and 900
    // sent, a 256-byte chunk is cut to 100, so the body matches Content-Length.
    const bool last = sent + static_cast<std::int64_t>(chunk.size()) >= length;
    if (last) chunk.resize(static_cast<std::size_t>(length - sent));
    // Each chunk is written whole, and a slow client pauses the reader, as described at
    // write_paced.
    co_await write_paced(executor(), response, chunk, *reader, label, logger_);
    // Counts the trimmed size, so `sent` matches the bytes actually written.
    sent += static_cast<std::int64_t>(chunk.size());
    if (last) break;
  }
}

}  // namespace corvane
