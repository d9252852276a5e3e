// The channels group ("/channels" and "/collections"): browse channels and their contents,
// edit the own channels (descriptions, thumbnails, copies, new channels and collections,
// torrents by file, link or directory) and ask whether they await a commit.
#pragma once

#include <functional>
#include <string>

#include "core/components/metadata_store/restapi/metadata_endpoint_base.hpp"

namespace corvane {

class ChannelsEndpoint : public MetadataEndpointBase {
 public:
  ChannelsEndpoint(common::Executor executor, metadata::MetadataStore& mds, MetadataEndpointHooks hooks = {});

 private:
  common::awaitable<RESTResponse> get_channels(RESTRequest& request);
  common::awaitable<RESTResponse> get_popular_torrents(RESTRequest& request);
  common::awaitable<RESTResponse> get_channel_contents(RESTRequest& request);
  common::awaitable<RESTResponse> get_description(RESTRequest& request);
  common::awaitable<RESTResponse> put_description(RESTRequest& request);
  common::awaitable<RESTResponse> get_thumbnail(RESTRequest& request);
  common::awaitable<RESTResponse> put_thumbnail(RESTRequest& request);
  common::awaitable<RESTResponse> copy_channel(RESTRequest& request);
  common::awaitable<RESTResponse> create_channel(RESTRequest& request);
  common::awaitable<RESTResponse> create_collection(RESTRequest& request);
  common::awaitable<RESTResponse> create_node(RESTRequest& request, std::string name,
                                              std::function<metadata::ChannelNode(const std::string&, std::int64_t)> create);
  common::awaitable<RESTResponse> add_torrent_to_channel(RESTRequest& request);
  common::awaitable<RESTResponse> add_torrent_bytes(metadata::ChannelNode collection, nlohmann::json extra,
                                                    std::string metainfo);
  common::awaitable<RESTResponse> is_channel_dirty(RESTRequest& request);
  common::awaitable<RESTResponse> commit_channel(RESTRequest& request);

  // The channel key and id of the path, or the error answer.
  struct Target {
    std::string public_key;
    std::int64_t id = 0;
  };
  std::variant<Target, RESTResponse> path_target(const RESTRequest& request) const;
};

}  // namespace corvane
