// The component that runs the download engine: builds the download manager with the member ID
// of the primary key and the ports of the local SOCKS5 servers, and shuts it down in order.
#pragma once

#include <memory>

#include "core/components/component.hpp"

namespace corvane {

class DownloadManager;
class HttpClient;

class LibtorrentComponent : public Component {
 public:
  // Torrents given by URL are fetched with a body cap, so a huge answer is refused early.
  static constexpr std::size_t MAX_TORRENT_BODY_SIZE = 8 * 1024 * 1024;

  LibtorrentComponent();
  ~LibtorrentComponent() override;

  // Null before the start and after a failed one.
  DownloadManager* download_manager() const { return download_manager_.get(); }
  // Fetches the body of an http(s) URL with the cap above; raises on an error status.
  common::awaitable<std::string> fetch_url(const std::string& url);

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::unique_ptr<HttpClient> http_client_;
  std::unique_ptr<DownloadManager> download_manager_;
};

}  // namespace corvane
