// Remote search routes.
#include "core/components/vedidavuvod/restapi/remote_query_endpoint.hpp"

#include <chrono>

#include "core/components/vedidavuvod/vedidavuvod_community.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane {

using json = nlohmann::json;

namespace {

// Builds the documentation of one route; every route in this group is tagged "Metadata", and
// parameters default to none.
RouteDoc doc(std::string summary, std::map<int, std::string> responses, std::vector<ParameterDoc> parameters = {}) {
  RouteDoc route;
  route.tags = {"Metadata"};
  route.summary = std::move(summary);
  route.responses = std::move(responses);
  route.parameters = std::move(parameters);
  return route;
}

}  // namespace

RemoteQueryEndpoint::RemoteQueryEndpoint(common::Executor executor, metadata::MetadataStore& mds,
                                         VediDavuvodCommunity& community)
    : MetadataEndpointBase(std::move(executor), mds, {}, "RemoteQueryEndpoint"), community_(community) {
  // The empty path registers the search on the group's root itself.
  add_route("PUT", "", [this](RESTRequest& r) { return create_remote_search_request(r); },
            doc("Search the metadata of other peers; results arrive as remote_query_results events.",
                {{200, "{\"request_uuid\": text, \"peers\": [hex peer ids]}"}, {400, "{\"error\": text}"}},
                {{"txt_filter", "query", "string", "full-text expression"},
                 {"metadata_type", "query", "string", "repeatable: empty, channel, torrent, 400, 300 or 220"},
                 {"channel_pk", "query", "string", "hex key of a channel owner"},
                 {"origin_id", "query", "integer", "id of the channel node to search in"},
                 {"first", "query", "integer", "first row (default 1)"},
                 {"last", "query", "integer", "last row (default 50)"}}));
  // Undocumented failures are not listed; this route only documents its 200 answer.
  add_route("GET", "/channels_peers", [this](RESTRequest& r) { return get_channels_peers(r); },
            doc("Which peers are known to hold which channels.",
                {{200, "{\"channels_list\": [{\"channel_name\", \"channel_pk\", \"channel_id\", \"peers\"}]}"}}));
}

// Starts from the sanitized listing parameters, adds tags only when some were given, and checks
// channel_pk and origin_id without making them required.
json RemoteQueryEndpoint::remote_query_from_request(const RESTRequest& request) {
  auto parameters = sanitize_parameters(request);
  auto query = parameters.query.to_json();
  if (!parameters.tags.empty()) query["tags"] = parameters.tags;
  if (auto channel_pk = request.get_param("channel_pk")) {
    // The hex text is only validated here; the query keeps it as text, and send_search_request
    // decodes it again.
    if (!vorn::from_hex(*channel_pk)) throw std::invalid_argument("channel_pk is not a hexadecimal key");
    query["channel_pk"] = *channel_pk;
  }
  if (auto origin_id = request.get_param("origin_id")) {
    auto id = parse_id(*origin_id);
    if (!id) throw std::invalid_argument("origin_id is not an integer");
    // The parsed integer is stored, so send_search_request's is_number_integer check sees it.
    query["origin_id"] = *id;
  }
  return query;
}

// Parameter errors become a 400 whose message carries the exception text; otherwise the search is
// sent at once and the answer lists only the uuid and the peers asked, while results come later as
// events under that uuid.
common::awaitable<RESTResponse> RemoteQueryEndpoint::create_remote_search_request(RESTRequest& request) {
  json query;
  try {
    query = remote_query_from_request(request);
  } catch (const std::exception& error) {
    co_return RESTResponse::error(std::string("Error processing request parameters: ") + error.what(),
                                  http_status::BAD_REQUEST);
  }
  auto [uuid, peers] = community_.send_search_request(std::move(query));
  json peer_ids = json::array();
  // Peers are reported by their hex mid.
  for (const auto& peer : peers) peer_ids.push_back(vorn::to_hex(peer->mid()));
  co_return json{{"request_uuid", uuid}, {"peers", std::move(peer_ids)}};
}

// Works in two phases: the in-memory peer mapping is read on the calling thread into plain copies,
// then only the database lookups for channel titles run on the database thread.
common::awaitable<RESTResponse> RemoteQueryEndpoint::get_channels_peers(RESTRequest&) {
  struct Channel {
    std::string public_key;
    std::int64_t id;
    json peers;
  };
  std::vector<Channel> channels;
  const auto now = vorn::Peer::Clock::now();
  const auto& mapping = community_.channels_peers();
  for (const auto& [key, mids] : mapping.channels()) {
    json peers = json::array();
    for (const auto& peer : mapping.get_last_seen_peers_for_channel(key.first, key.second)) {
      // Seconds since the peer last answered, as a double: an answer 2.5 s ago yields 2.5.
      const std::chrono::duration<double> since = now - peer->last_response;
      peers.push_back(json::array({vorn::to_hex(peer->mid()), since.count()}));
    }
    channels.push_back({key.first, key.second, std::move(peers)});
  }
  // The copied channels move into the threaded job, so it never touches the community's mapping
  // from another thread.
  auto pending = mds_.database().run_threaded([this, channels = std::move(channels)] {
    json list = json::array();
    for (const auto& channel : channels) {
      const auto entry = mds_.find_entry(channel.public_key, channel.id);
      // channel_name is null when the local store has no entry for that key and id.
      list.push_back({{"channel_name", entry ? json(entry->title) : json(nullptr)},
                      {"channel_pk", vorn::to_hex(channel.public_key)},
                      {"channel_id", channel.id},
                      {"peers", channel.peers}});
    }
    return list;
  });
  auto list = co_await std::move(pending);
  co_return json{{"channels_list", std::move(list)}};
}

}  // namespace corvane
