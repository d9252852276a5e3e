// The remote query protocol: a peer asks another peer's metadata store a query and receives the
// matching entries as signed records, which enter the asker's store only through the store's
// record checks. Newer local versions are pushed back to a peer that answered with stale ones,
// and new channels and missing descriptions or thumbnails are followed up with further queries.
// Communities that discover channels or gossip health build on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/components/metadata_store/db/store.hpp"
#include "core/components/vorn/corvane_community.hpp"
#include "core/config/corvane_config.hpp"
#include "vorn/eva/eva.hpp"
#include "vorn/tasks/future.hpp"
#include "vorn/tasks/request_cache.hpp"

namespace corvane {

// Asks a peer's store a query (the JSON form of the store's query builder).
struct RemoteSelectPayload {
  static constexpr std::uint8_t msg_id = 201;
  std::uint32_t id = 0;
  std::string json;
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::I, id);
    f(vorn::Format::VarlenH, json);
  }
};

// The same query, asking that every answer travel as a bulk transfer.
struct RemoteSelectPayloadEva : RemoteSelectPayload {
  static constexpr std::uint8_t msg_id = 209;
};

// One answer: a chunk of signed records with its health block.
struct SelectResponsePayload {
  static constexpr std::uint8_t msg_id = 202;
  std::uint32_t id = 0;
  std::string raw_blob;
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::I, id);
    f(vorn::Format::Raw, raw_blob);
  }
};

// A forced-transfer request that got no answer in time.
class RequestTimeoutException : public std::runtime_error {
 public:
  RequestTimeoutException() : std::runtime_error("The remote query timed out") {}
};

class SelectRequest;
using ProcessingResults = std::vector<metadata::ProcessingResult>;
// Runs for every answer message of a request, with the records' processing results.
using SelectCallback = std::function<common::awaitable<void>(std::shared_ptr<SelectRequest>, ProcessingResults)>;

// A query sent to a peer, waiting for its answers. Keyed by the hex member ID of the asked peer
// and a random number; accepts up to `packets_limit` answer messages.
class SelectRequest : public vorn::RandomNumberCache {
 public:
  SelectRequest(std::string prefix, nlohmann::json query, vorn::PeerPtr peer, SelectCallback processing_callback,
                std::function<void(SelectRequest&)> timeout_callback);

  void on_timeout() override;

  const nlohmann::json query;
  const vorn::PeerPtr peer;
  const SelectCallback processing_callback;
  int packets_limit = 10;
  bool peer_responded = false;

 private:
  std::function<void(SelectRequest&)> timeout_callback_;
};

// A query whose answer travels as one bulk transfer; its future gets the first answer's results.
class EvaSelectRequest : public SelectRequest {
 public:
  EvaSelectRequest(std::string prefix, nlohmann::json query, vorn::PeerPtr peer, SelectCallback processing_callback,
                   std::function<void(SelectRequest&)> timeout_callback);
  void on_timeout() override;

  vorn::Future<ProcessingResults> processing_results;
};

// Kept by the answering side so that the asker's push-back answers under the asker's request
// number are accepted.
class PushbackWindow : public vorn::NumberCache {
 public:
  PushbackWindow(std::string prefix, std::uint32_t number) : vorn::NumberCache(std::move(prefix), number) {}
  int packets_limit = 10;
};

class RemoteQueryCommunity : public CorvaneCommunity {
 public:
  // The infohashes (raw) of the torrents that carry every given tag; run on a worker thread.
  using TagLookup = std::function<std::vector<std::string>(const std::vector<std::string>& tags)>;

  struct Options {
    RemoteQueryCommunitySettings rqc_settings;
    metadata::MetadataStore* mds = nullptr;
    // Present when the knowledge database runs: remote queries may then filter by tags.
    TagLookup tag_lookup;
  };

  // Transfers larger than this are refused: an answer holds at most `max_response_size`
  // entries, and a hostile peer must not make us buffer a gigabyte.
  static constexpr std::uint64_t EVA_SIZE_LIMIT = 32u << 20;
  // Queries without text are answered concurrently, but not without bound.
  static constexpr std::size_t MAX_CONCURRENT_QUERIES = 20;

  RemoteQueryCommunity(std::string community_id, std::string name, vorn::CommunitySettings kit_settings,
                       Options options);
  ~RemoteQueryCommunity() override;

  // Sends `query` to `peer` (201, or 209 with `force_eva_response`) and registers the request.
  // Returns nothing when the cache refuses the request (shutting down).
  std::shared_ptr<SelectRequest> send_remote_select(const vorn::PeerPtr& peer, nlohmann::json query,
                                                    SelectCallback processing_callback = {},
                                                    bool force_eva_response = false);

  // Runs a peer's query against the local store (on a worker thread), after the receiving rules.
  // Throws on a query the store refuses.
  common::awaitable<std::vector<metadata::ChannelNode>> process_rpc_query(nlohmann::json query);
  // The same, except that a text query is not run while another query runs (answered empty).
  common::awaitable<std::vector<metadata::ChannelNode>> process_rpc_query_rate_limited(nlohmann::json query);

  // Sends `entries` to `peer` as answers to `request_id`: 1300-byte chunks as direct messages,
  // or bulk transfers when forced or when one entry alone is larger.
  void send_db_results(vorn::PeerPtr peer, std::uint32_t request_id, std::vector<metadata::ChannelNode> entries,
                       bool force_eva_response = false);

  common::awaitable<void> unload() override;

  // The query as it goes on the wire: kinds as a list of integers (zeros dropped), keys and
  // infohashes as lower-case hex, origin_id as an integer.
  static nlohmann::json sanitize_query_to_send(nlohmann::json query);
  // The query as it is run: first defaults to 0, last is at most first + max_response_size.
  static nlohmann::json sanitize_received_query(nlohmann::json query, std::int64_t max_response_size);

  vorn::RequestCache& request_cache() { return request_cache_; }
  vorn::EVAProtocol& eva() { return *eva_; }
  metadata::MetadataStore& mds() { return *options_.mds; }
  const RemoteQueryCommunitySettings& rqc_settings() const { return options_.rqc_settings; }
  std::size_t remote_queries_in_progress() const { return remote_queries_in_progress_; }

 protected:
  // A request whose peer never answered: the peer leaves the network.
  virtual void on_select_request_timeout(SelectRequest& request);

  Options options_;

 private:
  void on_remote_select(const vorn::PeerPtr& peer, const RemoteSelectPayload& payload, bool force_eva_response);
  void on_select_response(const vorn::PeerPtr& peer, const SelectResponsePayload& payload);
  common::awaitable<void> answer_query(vorn::PeerPtr peer, std::uint32_t request_id, std::string json_text,
                                       bool force_eva_response);
  common::awaitable<void> process_response(vorn::PeerPtr peer, std::uint32_t request_id,
                                           std::shared_ptr<vorn::NumberCache> cache, std::string raw_blob);
  common::awaitable<void> on_eva_receive(vorn::TransferResult result);
  common::awaitable<void> on_eva_error(vorn::PeerPtr peer, std::exception_ptr error);
  // Whether `peer` may push a transfer to us: only as the answer to an open request of ours.
  bool expects_transfer(const vorn::PeerPtr& peer, const std::string& info) const;

  vorn::RequestCache request_cache_;
  std::unique_ptr<vorn::EVAProtocol> eva_;
  std::size_t remote_queries_in_progress_ = 0;
  std::size_t answering_ = 0;
  std::uint64_t queries_received_ = 0;
};

// The hex member ID that keys a peer's requests in the cache.
std::string request_prefix(const vorn::Peer& peer);
// The 4-byte big-endian request number that names a bulk transfer.
std::string transfer_info(std::uint32_t request_id);

}  // namespace corvane
