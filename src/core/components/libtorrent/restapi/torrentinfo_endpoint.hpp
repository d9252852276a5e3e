// GET /torrentinfo: the metainfo of a torrent named by a file, an http(s) URL or a magnet link,
// fetched before the user starts the download.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class DownloadManager;
class Notifier;
class TorrentDef;

// The torrent dictionary published with "torrent_metadata_added" for a definition.
using MetadataDictBuilder = std::function<nlohmann::json(const TorrentDef& tdef)>;

// The dictionary this engine can build without the metadata store: infohash (hex), title,
// tags "Unknown", size, torrent_date and tracker_info.
nlohmann::json basic_metadata_dict(const TorrentDef& tdef);

class TorrentInfoEndpoint : public RESTEndpoint {
 public:
  using UrlFetcher = std::function<common::awaitable<std::string>(const std::string& url)>;

  TorrentInfoEndpoint(common::Executor executor, DownloadManager& download_manager, Notifier& notifier,
                      UrlFetcher fetch_url, MetadataDictBuilder metadata_dict = basic_metadata_dict);

 private:
  common::awaitable<RESTResponse> get_torrent_info(RESTRequest& request);

  DownloadManager& download_manager_;
  Notifier& notifier_;
  UrlFetcher fetch_url_;
  MetadataDictBuilder metadata_dict_;
};

}  // namespace corvane
