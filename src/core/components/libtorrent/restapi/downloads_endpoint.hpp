// GET, PUT, DELETE and PATCH /downloads: list, add, remove and change downloads, fetch a
// download's ".torrent" and its file list, stream one of its files while it downloads.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class Download;
class DownloadManager;
class Stream;

// What the download list asks of components that may be absent; unset means absent.
struct DownloadsEndpointHooks {
  // The title the metadata store knows for an infohash (20 bytes).
  std::function<std::optional<std::string>(const std::string& infohash)> title_lookup;
  // Whether the tunnel community knows a peer offering BitTorrent exits.
  std::function<bool()> has_bittorrent_exits;
};

class DownloadsEndpoint : public RESTEndpoint {
 public:
  DownloadsEndpoint(common::Executor executor, DownloadManager& download_manager, DownloadsEndpointHooks hooks = {});

  // One download as the list shows it.
  nlohmann::ordered_json download_record(Download& download, bool with_peers, bool with_pieces, bool with_files);
  // The files of a download with selection and progress.
  nlohmann::ordered_json file_records(Download& download);

 private:
  common::awaitable<RESTResponse> get_downloads(RESTRequest& request);
  common::awaitable<RESTResponse> add_download(RESTRequest& request);
  common::awaitable<RESTResponse> delete_download(RESTRequest& request);
  common::awaitable<RESTResponse> update_download(RESTRequest& request);
  common::awaitable<RESTResponse> get_torrent(RESTRequest& request);
  common::awaitable<RESTResponse> get_files(RESTRequest& request);
  common::awaitable<void> stream_file(RESTRequest& request, RESTStreamResponse& response);
  common::awaitable<RESTResponse> update_vod_mode(RESTRequest& request, Download& download, const nlohmann::json& body);

  DownloadManager& download_manager_;
  DownloadsEndpointHooks hooks_;
};

}  // namespace corvane
