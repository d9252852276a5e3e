// POST /createtorrent: builds a v1 torrent from local files, optionally exports it and seeds it.
#pragma once

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class DownloadManager;

class CreateTorrentEndpoint : public RESTEndpoint {
 public:
  CreateTorrentEndpoint(common::Executor executor, DownloadManager& download_manager);

 private:
  common::awaitable<RESTResponse> create_torrent(RESTRequest& request);

  DownloadManager& download_manager_;
};

}  // namespace corvane
