// Torrent creation over REST: parameters from the request, hashing on a worker thread.
#include "core/components/libtorrent/restapi/create_torrent_endpoint.hpp"

#include <filesystem>

#include "common/files.hpp"
#include "core/components/libtorrent/base64.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/restapi/endpoint_helpers.hpp"
#include "core/config/corvane_config.hpp"
#include "core/version.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// A name made into one file-name component, so an export never leaves its folder.
std::string export_file_name(std::string name) {
  // Replaces every path separator and NUL with '_', so a name like "../x" becomes ".._x" and
  // cannot point into another folder.
  for (auto& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  // Only spaces and tabs are trimmed, and only after the separators are replaced. For example, "
  // my files  " becomes "my files".
  const auto begin = name.find_first_not_of(" \t");
  const auto end = name.find_last_not_of(" \t");
  name = begin == std::string::npos ? std::string() : name.substr(begin, end - begin + 1);
  // An empty, all-blank, "." or ".." name becomes "unknown", so the file is written as
  // "unknown.torrent" and is never the folder itself or its parent.
  if (name.empty() || name == "." || name == "..") name = "unknown";
  // The stem is cut to 240 characters before the 8-character suffix is added, so the component
  // stays at most 248 characters.
  return name.substr(0, 240) + ".torrent";
}

// Returns an empty string both when the key is missing and when its value is not a string, so
// callers treat empty as "not given".
std::string text_field(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// Registers one POST route on the endpoint's own root. The descriptor lists the query flag, the
// body fields and the possible status codes for the generated API docs.
CreateTorrentEndpoint::CreateTorrentEndpoint(common::Executor executor, DownloadManager& download_manager)
    : RESTEndpoint(std::move(executor), "CreateTorrentEndpoint"), download_manager_(download_manager) {
  add_route("POST", "", [this](RESTRequest& r) { return create_torrent(r); },
            {{"Libtorrent"},
             "Create a torrent from files",
             "With the query download=1 the new torrent is also started (it seeds, as the files are present).",
             {{"download", "query", "integer", "1 starts seeding the new torrent"},
              {"body", "body", "object",
               "{\"files\": [paths], \"name\", \"description\", \"trackers\": [urls], \"export_dir\"}", true}},
             {{200, "{\"torrent\": Base64 of the bencoded torrent}"},
              {400, "files missing"},
              {500, "the files could not be read"}}});
}

common::awaitable<RESTResponse> CreateTorrentEndpoint::create_torrent(RESTRequest& request) {
  const auto body = request.json_body().value_or(nlohmann::json::object());
  // A body that is not a JSON object is treated like one without "files", so every malformed body
  // gets the same 400.
  const auto files_field = body.is_object() ? body.find("files") : body.end();
  if (!body.is_object() || files_field == body.end() || !files_field->is_array() || files_field->empty())
    co_return RESTResponse::error("files parameter missing", http_status::BAD_REQUEST);
  std::vector<fs::path> files;
  for (const auto& file : *files_field) {
    // One bad entry rejects the whole request before any hashing starts. Each entry must be a
    // non-empty string; numbers and empty paths count as bad.
    if (!file.is_string() || file.get<std::string>().empty())
      co_return RESTResponse::error("files must be a list of paths", http_status::BAD_REQUEST);
    files.emplace_back(file.get<std::string>());
  }

  BencodeValue params = BencodeValue::dict();
  // An empty description is left out, so no empty "comment" key is written.
  if (auto description = text_field(body, "description"); !description.empty()) params.set("comment", description);
  // Trackers that are not strings or are empty are skipped. If none are left, neither announce key
  // is set.
  if (const auto trackers = body.find("trackers"); trackers != body.end() && trackers->is_array() && !trackers->empty()) {
    BencodeValue::List list;
    for (const auto& tracker : *trackers)
      if (tracker.is_string() && !tracker.get<std::string>().empty()) list.emplace_back(tracker.get<std::string>());
    if (!list.empty()) {
      // The first usable tracker becomes "announce", and the full filtered list is stored as
      // "announce-list".
      params.set("announce", list.front());
      params.set("announce-list", BencodeValue(std::move(list)));
    }
  }
  const auto name = text_field(body, "name");
  if (!name.empty()) params.set("name", name);
  // The version text is compiled in, so every torrent records the build that made it.
  params.set("created by", std::string("Corvane version: ") + CORVANE_VERSION);
  params.set("piece length", 0);

  std::optional<CreatedTorrent> created;
  std::exception_ptr failure;
  // The exception is captured here and turned into a response afterwards by the shared helper, so
  // creation errors get the same answer shape as other endpoints.
  try {
    created = co_await download_manager_.create_torrent_file(files, params);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return handled_error_response(failure);

  // Export is optional and best-effort. A path that is not an existing directory is skipped
  // without a message, and the error_code overload keeps is_directory from throwing.
  if (auto export_dir = text_field(body, "export_dir"); !export_dir.empty()) {
    std::error_code error;
    if (fs::is_directory(export_dir, error)) {
      try {
        // The file is named after the request's "name" field, not the torrent's own name. Without
        // a name it is "unknown.torrent".
        common::write_file_atomically(fs::path(export_dir) / export_file_name(name), created->metainfo);
      } catch (const std::exception& write_error) {
        // A failed export is only logged. The client still gets the torrent in the answer.
        logger_->warn("Could not export the torrent to {}: {}", export_dir, write_error.what());
      }
    }
  }

  if (request.get_param("download") == "1") {
    // The destination is the created torrent's base directory, so the download finds the files
    // already in place and seeds them.
    DownloadConfig config(download_manager_.state_dir());
    config.set_dest_dir(created->base_dir);
    config.set_hops(download_manager_.download_defaults().number_hops);
    try {
      download_manager_.start_download({}, TorrentDef::load_from_memory(created->metainfo), std::move(config));
    } catch (...) {
      // A failed start turns the whole answer into an error, even though the torrent was already
      // created and possibly exported.
      co_return handled_error_response(std::current_exception());
    }
  }

  // The bencoded bytes are Base64-encoded so they can travel inside JSON. The JSON text is sent
  // with a text/plain type.
  const nlohmann::json answer = {{"torrent", base64_encode(created->metainfo)}};
  co_return RESTResponse::raw(answer.dump(), "text/plain");
}

}  // namespace corvane
