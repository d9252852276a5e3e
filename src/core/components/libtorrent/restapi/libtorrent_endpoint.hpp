// GET /libtorrent/settings and /libtorrent/session: engine settings and counters per hop count,
// for diagnostics.
#pragma once

#include "core/components/restapi/rest_endpoint.hpp"

namespace corvane {

class DownloadManager;

class LibTorrentEndpoint : public RESTEndpoint {
 public:
  LibTorrentEndpoint(common::Executor executor, DownloadManager& download_manager);

 private:
  common::awaitable<RESTResponse> get_settings(RESTRequest& request);
  common::awaitable<RESTResponse> get_session_info(RESTRequest& request);

  DownloadManager& download_manager_;
};

}  // namespace corvane
