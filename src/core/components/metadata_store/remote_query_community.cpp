// The remote query protocol: answering peers' queries from the local store, sending answers in
// chunks or bulk transfers, and taking answers in through the store's record checks.
#include "core/components/metadata_store/remote_query_community.hpp"

#include <limits>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane {

using json = nlohmann::json;
using metadata::ChannelNode;
using metadata::ObjState;

namespace {

// Requests our own follow-up queries may keep open at once; beyond it they are skipped, so a
// peer that answers with endless new collections cannot make us flood it with queries.
constexpr std::size_t MAX_PENDING_REQUESTS = 1000;
// A tag that is a valid knowledge resource: 2 to 50 characters.
constexpr std::size_t MIN_TAG_LENGTH = 2;
constexpr std::size_t MAX_TAG_LENGTH = 50;

// Counts every byte that is not a UTF-8 continuation byte (bit pattern 10xxxxxx). For example,
// "né" is 3 bytes but counts as 2. Byte sequences that are not valid UTF-8 are counted the same
// way, not rejected.
std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// std::tolower is applied byte by byte, so under the default C locale only ASCII letters change.
// That is enough for the hex strings it is used on.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Accepts a JSON signed or unsigned integer, or a string whose whole text is a number. For
// example, "42" gives 42, while "42x" throws invalid_argument because stoll used only 2 of its 3
// characters. stoll itself throws on an empty or out-of-range string.
std::int64_t json_integer(const json& value, const char* name) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::size_t used = 0;
    const auto number = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument(std::string(name) + " is not an integer");
    return number;
  }
  throw std::invalid_argument(std::string(name) + " is not an integer");
}

}  // namespace

// Request caches are keyed by the hex of the peer's mid, so request numbers only need to be unique
// per peer.
std::string request_prefix(const vorn::Peer& peer) { return vorn::to_hex(peer.mid()); }

// Writes the request id as 4 big-endian bytes. For example, 0x01020304 becomes the bytes 01 02 03
// 04; expects_transfer decodes them back in the same order.
std::string transfer_info(std::uint32_t request_id) {
  std::string info(4, '\0');
  for (int i = 0; i < 4; ++i) info[i] = static_cast<char>((request_id >> (24 - 8 * i)) & 0xFF);
  return info;
}

// ---- request caches

SelectRequest::SelectRequest(std::string prefix, json query, vorn::PeerPtr peer, SelectCallback processing_callback,
                             std::function<void(SelectRequest&)> timeout_callback)
    : vorn::RandomNumberCache(std::move(prefix)),
      query(std::move(query)),
      peer(std::move(peer)),
      processing_callback(std::move(processing_callback)),
      timeout_callback_(std::move(timeout_callback)) {}

void SelectRequest::on_timeout() {
  if (timeout_callback_) timeout_callback_(*this);
}

EvaSelectRequest::EvaSelectRequest(std::string prefix, json query, vorn::PeerPtr peer,
                                   SelectCallback processing_callback,
                                   std::function<void(SelectRequest&)> timeout_callback)
    : SelectRequest(std::move(prefix), std::move(query), std::move(peer), std::move(processing_callback),
                    std::move(timeout_callback)) {
  // A bulk-transfer request leaves the cache on its first answer packet, because
  // on_select_response pops a cache entry once its packets_limit is down to 1.
  packets_limit = 1;
}

// The waiting result is failed before the shared timeout handling runs, so anything awaiting
// processing_results learns of the timeout instead of waiting forever.
void EvaSelectRequest::on_timeout() {
  processing_results.set_exception(std::make_exception_ptr(RequestTimeoutException()));
  SelectRequest::on_timeout();
}

// ---- community

RemoteQueryCommunity::RemoteQueryCommunity(std::string community_id, std::string name,
                                           vorn::CommunitySettings kit_settings, Options options)
    : CorvaneCommunity(std::move(community_id), std::move(name), kit_settings,
                       json{{"maximum_payload_size", options.rqc_settings.maximum_payload_size},
                            {"max_query_peers", options.rqc_settings.max_query_peers},
                            {"max_response_size", options.rqc_settings.max_response_size},
                            {"max_channel_query_back", options.rqc_settings.max_channel_query_back},
                            {"push_updates_back_enabled", options.rqc_settings.push_updates_back_enabled}}),
      options_(std::move(options)),
      request_cache_(kit_settings.executor) {
  // Every query path dereferences options_.mds, so a missing store is refused at construction.
  if (!options_.mds) throw std::invalid_argument("The remote query community needs the metadata store");
  vorn::EVASettings eva_settings;
  eva_settings.binary_size_limit = EVA_SIZE_LIMIT;
  eva_ = std::make_unique<vorn::EVAProtocol>(
      *this, [this](vorn::TransferResult result) { return on_eva_receive(std::move(result)); },
      [this](vorn::TransferResult result) -> common::awaitable<void> {
        logger_->debug("EVA data sent to {}: {} bytes", result.peer->to_string(), result.data.size());
        co_return;
      },
      [this](vorn::PeerPtr peer, std::exception_ptr error) { return on_eva_error(std::move(peer), error); },
      vorn::EVAProtocol::RequestCallback{}, eva_settings);
  // An incoming bulk transfer is written only when its info bytes name an open SelectRequest to
  // that same peer. Unrequested transfers are refused before their data is stored.
  eva_->set_write_filter([this](const vorn::PeerPtr& peer, const std::string& info) { return expects_transfer(peer, info); });

  add_signed_handler<RemoteSelectPayload>(
      [this](const vorn::PeerPtr& peer, const RemoteSelectPayload& payload) { on_remote_select(peer, payload, false); });
  add_signed_handler<RemoteSelectPayloadEva>(
      [this](const vorn::PeerPtr& peer, const RemoteSelectPayloadEva& payload) { on_remote_select(peer, payload, true); });
  add_signed_handler<SelectResponsePayload>(
      [this](const vorn::PeerPtr& peer, const SelectResponsePayload& payload) { on_select_response(peer, payload); });
}

RemoteQueryCommunity::~RemoteQueryCommunity() = default;

common::awaitable<void> RemoteQueryCommunity::unload() {
  // Unloading twice is a no-op. EVA stops first, then the request cache, so no transfer can
  // complete into a cache that has already shut down.
  if (is_unloaded()) co_return;
  co_await eva_->shutdown();
  co_await request_cache_.shutdown();
  co_await CorvaneCommunity::unload();
}

// ---- queries on the wire

json RemoteQueryCommunity::sanitize_query_to_send(json query) {
  // metadata_type always ends up as an array of non-zero integers, whether it came as a scalar or
  // an array. Null and empty-string values are skipped. For example, "300" becomes [300], and [0,
  // null, "", 400] becomes [400].
  if (!query.is_object()) throw std::invalid_argument("A query must be a JSON object");
  if (query.contains("metadata_type")) {
    const auto& given = query["metadata_type"];
    json kinds = json::array();
    const auto add = [&](const json& value) {
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return;
      const auto kind = json_integer(value, "metadata_type");
      if (kind != 0) kinds.push_back(kind);
    };
    if (given.is_array()) {
      for (const auto& value : given) add(value);
    } else {
      add(given);
    }
    query["metadata_type"] = std::move(kinds);
  }
  // Keys are sent lowercased, so a peer always receives one spelling of each hex value.
  for (const char* key : {"infohash", "channel_pk"}) {
    if (query.contains(key) && query[key].is_string()) query[key] = lower(query[key].get<std::string>());
  }
  if (query.contains("origin_id")) query["origin_id"] = json_integer(query["origin_id"], "origin_id");
  return query;
}

json RemoteQueryCommunity::sanitize_received_query(json query, std::int64_t max_response_size) {
  if (!query.is_object()) throw std::invalid_argument("A query must be a JSON object");
  // A missing first defaults to 0 and is written back into the query as an integer.
  const std::int64_t first = query.contains("first") ? json_integer(query["first"], "first") : 0;
  query["first"] = first;
  // Rows are counted from 1 (0 counts as 1): at most max_response_size rows from there.
  // A peer may send any first row: the sum saturates instead of overflowing.
  const std::int64_t from = std::max<std::int64_t>(first, 1);
  // For example, with max_response_size 100: first 0 gives from 1 and cap 100, and first 10 gives
  // cap 109. The comparison keeps from + 100 - 1 from passing the int64 maximum.
  const std::int64_t cap = from > std::numeric_limits<std::int64_t>::max() - max_response_size
                               ? std::numeric_limits<std::int64_t>::max()
                               : from + max_response_size - 1;
  std::int64_t last = cap;
  // A null last counts as absent. A larger last is cut to the cap, so last 500 with first 0
  // becomes 100.
  if (query.contains("last") && !query["last"].is_null()) last = std::min(cap, json_integer(query["last"], "last"));
  query["last"] = last;
  return query;
}

std::shared_ptr<SelectRequest> RemoteQueryCommunity::send_remote_select(const vorn::PeerPtr& peer, json query,
                                                                        SelectCallback processing_callback,
                                                                        bool force_eva_response) {
  // Sanitizing can throw invalid_argument, before any cache entry is made or anything is sent.
  query = sanitize_query_to_send(std::move(query));
  auto on_timeout = [this](SelectRequest& request) { on_select_request_timeout(request); };
  std::shared_ptr<SelectRequest> request;
  if (force_eva_response) {
    request = std::make_shared<EvaSelectRequest>(request_prefix(*peer), query, peer, std::move(processing_callback),
                                                 std::move(on_timeout));
  } else {
    request = std::make_shared<SelectRequest>(request_prefix(*peer), query, peer, std::move(processing_callback),
                                              std::move(on_timeout));
  }
  // When the cache does not accept the request, nothing is sent and the caller gets nullptr.
  // Callers such as the follow-up queries in process_response ignore the result.
  if (!request_cache_.add(request)) return nullptr;
  const auto text = query.dump();
  // The cache's random number becomes the wire id, and the answer carries it back so
  // on_select_response can find this entry.
  const auto number = static_cast<std::uint32_t>(request->number());
  if (force_eva_response) {
    RemoteSelectPayloadEva payload;
    payload.id = number;
    payload.json = text;
    ez_send(peer, payload);
  } else {
    RemoteSelectPayload payload;
    payload.id = number;
    payload.json = text;
    ez_send(peer, payload);
  }
  return request;
}

void RemoteQueryCommunity::on_select_request_timeout(SelectRequest& request) {
  // A peer that sent at least one answer is left alone when its request expires. Only a peer that
  // answered nothing is removed from the network.
  if (request.peer_responded) return;
  logger_->debug("Remote query timeout, deleting peer: {} {} {}", request.peer->address.to_string(),
                 vorn::to_hex(request.peer->mid()), request.query.dump());
  network().remove_peer(request.peer);
}

// ---- answering

common::awaitable<std::vector<ChannelNode>> RemoteQueryCommunity::process_rpc_query(json query) {
  query = sanitize_received_query(std::move(query), options_.rqc_settings.max_response_size);
  std::optional<std::vector<std::string>> tags;
  if (query.contains("tags")) {
    if (options_.tag_lookup) {
      std::vector<std::string> valid;
      // Only string tags of 2 to 50 code points are kept. A non-array tags value yields an empty
      // list, which applies no tag filter at all.
      if (query["tags"].is_array()) {
        for (const auto& tag : query["tags"]) {
          if (!tag.is_string()) continue;
          const auto length = code_points(tag.get<std::string>());
          if (length >= MIN_TAG_LENGTH && length <= MAX_TAG_LENGTH) valid.push_back(tag.get<std::string>());
        }
      }
      tags = std::move(valid);
    }
    // Without the knowledge database the rest of the query is still answered, as when no
    // torrent carries the tags: refusing it would leave the asker waiting, and it would then
    // take us for gone.
    query.erase("tags");
  }
  auto entries_query = metadata::EntriesQuery::from_json(query);
  auto& mds = *options_.mds;
  auto tag_lookup = options_.tag_lookup;
  // Both the tag lookup and the entry query run on the database thread. Tags and query are copied
  // into the lambda; only the store is captured by reference. An empty lookup result leaves
  // infohash_set unset, so the query then runs without a tag restriction.
  auto pending = mds.database().run_threaded([&mds, tag_lookup, tags, entries_query]() mutable {
    if (tags && !tags->empty()) {
      auto infohashes = tag_lookup(*tags);
      if (!infohashes.empty()) entries_query.infohash_set = std::move(infohashes);
    }
    return mds.get_entries(entries_query);
  });
  co_return co_await std::move(pending);
}

common::awaitable<std::vector<ChannelNode>> RemoteQueryCommunity::process_rpc_query_rate_limited(json query) {
  const auto number = ++queries_received_;
  // Only text-filter queries are dropped while another query is running; other queries run
  // concurrently. The dropped query still gets an empty answer, not silence.
  if (remote_queries_in_progress_ > 0 && query.is_object() && query.contains("txt_filter")) {
    logger_->warn("Ignore remote query {} as another one is already processing. The ignored query: {}", number,
                  query.dump());
    co_return std::vector<ChannelNode>{};
  }
  ++remote_queries_in_progress_;
  // The guard lowers the in-progress count when the coroutine ends, including by an exception, so
  // a failed query cannot leave later text searches blocked.
  struct Release {
    std::size_t& count;
    ~Release() { --count; }
  } release{remote_queries_in_progress_};
  logger_->info("Process remote query {}: {}", number, query.dump());
  const auto start = std::chrono::steady_clock::now();
  auto pending = process_rpc_query(query);
  auto entries = co_await std::move(pending);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  logger_->info("Remote query {} processed in {} seconds: {}", number, took.count(), query.dump());
  co_return entries;
}

void RemoteQueryCommunity::on_remote_select(const vorn::PeerPtr& peer, const RemoteSelectPayload& payload,
                                            bool force_eva_response) {
  // At most MAX_CONCURRENT_QUERIES answers are in flight. Further queries are dropped and logged
  // under the message id they arrived with.
  if (answering_ >= MAX_CONCURRENT_QUERIES) {
    log_dropped(peer->address, force_eva_response ? RemoteSelectPayloadEva::msg_id : RemoteSelectPayload::msg_id,
                "too many remote queries at once");
    return;
  }
  // The count rises before the task is registered and falls in the task's guard, so queries still
  // waiting to run also count against the cap.
  ++answering_;
  register_anonymous_task("Remote select",
                          [this, peer, id = payload.id, text = payload.json, force_eva_response]() -> common::awaitable<void> {
                            struct Release {
                              std::size_t& count;
                              ~Release() { --count; }
                            } release{answering_};
                            co_await answer_query(peer, id, text, force_eva_response);
                          });
}

common::awaitable<void> RemoteQueryCommunity::answer_query(vorn::PeerPtr peer, std::uint32_t request_id,
                                                           std::string json_text, bool force_eva_response) {
  std::vector<ChannelNode> entries;
  // Cancellation and database corruption propagate out of the task. Any other parse or query error
  // is logged, and the peer gets no answer at all.
  try {
    auto query = json::parse(json_text);
    auto pending = process_rpc_query_rate_limited(std::move(query));
    entries = co_await std::move(pending);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const DatabaseIsCorrupted&) {
    throw;
  } catch (const std::exception& error) {
    logger_->error("Remote select. The error occurred: {}", error.what());
    co_return;
  }
  const auto prefix = request_prefix(*peer);
  // A PushbackWindow under the asker's id lets the asker push newer versions back with that same
  // id. Without it, on_select_response would ignore them as unrequested. An entry already under
  // that id is kept.
  if (!entries.empty() && !request_cache_.has(prefix, request_id))
    request_cache_.add(std::make_shared<PushbackWindow>(prefix, request_id));
  send_db_results(peer, request_id, std::move(entries), force_eva_response);
}

void RemoteQueryCommunity::send_db_results(vorn::PeerPtr peer, std::uint32_t request_id,
                                           std::vector<ChannelNode> entries, bool force_eva_response) {
  const auto direct_limit = static_cast<std::size_t>(options_.rqc_settings.maximum_payload_size);
  // An empty result still sends an empty archive, so the asker marks the request as answered
  // instead of timing out on us.
  if (entries.empty()) {
    SelectResponsePayload payload;
    payload.id = request_id;
    payload.raw_blob = metadata::lz4_empty_archive();
    ez_send(peer, payload);
    return;
  }
  const auto limit = force_eva_response ? static_cast<std::size_t>(eva_->settings().binary_size_limit) : direct_limit;
  std::size_t index = 0;
  while (index < entries.size()) {
    // entries_to_chunk returns one compressed chunk and the index where the next chunk starts. The
    // loop ends once that index reaches the end, sending one payload per chunk.
    auto [chunk, next] = options_.mds->entries_to_chunk(entries, limit, index, true);
    index = next;
    SelectResponsePayload payload;
    payload.id = request_id;
    payload.raw_blob = std::move(chunk);
    // A chunk larger than the direct payload limit goes by bulk transfer even when none was asked
    // for. A transfer error is only logged, and the remaining chunks are still sent.
    if (force_eva_response || payload.raw_blob.size() > direct_limit) {
      try {
        eva_->send_binary(peer, transfer_info(request_id), ezr_pack(payload));
      } catch (const vorn::TransferException& error) {
        logger_->warn("EVA transfer error:{}:{}, Peer: {}", error.class_name(), error.what(), vorn::to_hex(peer->mid()));
      }
    } else {
      ez_send(peer, payload);
    }
  }
}

// ---- answers

void RemoteQueryCommunity::on_select_response(const vorn::PeerPtr& peer, const SelectResponsePayload& payload) {
  const auto prefix = request_prefix(*peer);
  auto cache = request_cache_.get(prefix, payload.id);
  if (!cache) {
    logger_->debug("Ignoring an answer nobody asked for from {}", peer->to_string());
    return;
  }
  // allowance points into the cache entry itself. For example, with packets_limit 3, the first two
  // answers decrement it and the third pops the entry, so any later answer is ignored as
  // unrequested.
  int* allowance = nullptr;
  if (auto request = std::dynamic_pointer_cast<SelectRequest>(cache)) {
    // Marking the request as answered stops its timeout from removing this peer.
    request->peer_responded = true;
    allowance = &request->packets_limit;
  } else if (auto window = std::dynamic_pointer_cast<PushbackWindow>(cache)) {
    allowance = &window->packets_limit;
  } else {
    return;
  }
  if (*allowance > 1) {
    --*allowance;
  } else {
    request_cache_.pop(prefix, payload.id);
  }
  // The task keeps the cache entry alive through its shared_ptr, even after pop has taken it out
  // of the cache.
  register_anonymous_task("Process select response",
                          [this, peer, id = payload.id, cache, blob = payload.raw_blob]() -> common::awaitable<void> {
                            co_await process_response(peer, id, cache, blob);
                          });
}

common::awaitable<void> RemoteQueryCommunity::process_response(vorn::PeerPtr peer, std::uint32_t request_id,
                                                               std::shared_ptr<vorn::NumberCache> cache,
                                                               std::string raw_blob) {
  // Record checks and decompression run on the store's thread. Each result carries the object's
  // state and any dependencies that are missing.
  auto pending = options_.mds->process_compressed_mdblob_threaded(std::move(raw_blob));
  auto results = co_await std::move(pending);

  auto request = std::dynamic_pointer_cast<SelectRequest>(cache);
  if (auto eva_request = std::dynamic_pointer_cast<EvaSelectRequest>(cache)) {
    // Only the first processed answer fulfils the waiting result; later ones are dropped here.
    if (!eva_request->processing_results.done()) eva_request->processing_results.set_result(results);
  }

  // Newer local versions are pushed back only for our own requests, never for pushback windows, so
  // two peers cannot keep pushing updates to each other in a loop.
  if (request && options_.rqc_settings.push_updates_back_enabled) {
    std::vector<ChannelNode> newer;
    for (const auto& result : results)
      if (result.obj_state == ObjState::LOCAL_VERSION_NEWER) newer.push_back(result.md_obj);
    send_db_results(peer, request_id, std::move(newer));
  }

  if (options_.rqc_settings.max_channel_query_back > 0) {
    for (const auto& result : results) {
      // Follow-up queries stop once the cache holds MAX_PENDING_REQUESTS entries, and stay stopped
      // for the rest of this answer.
      if (request_cache_.size() >= MAX_PENDING_REQUESTS) {
        logger_->debug("Too many open requests: no follow-up queries to {}", peer->to_string());
        break;
      }
      const auto& entry = result.md_obj;
      // Each newly seen channel or collection triggers a query for its collections and torrents,
      // up to max_channel_query_back rows from the start.
      if (result.obj_state == ObjState::NEW_OBJECT &&
          (entry.metadata_type == metadata::CHANNEL_TORRENT || entry.metadata_type == metadata::COLLECTION_NODE)) {
        send_remote_select(peer, json{{"metadata_type", {metadata::COLLECTION_NODE, metadata::REGULAR_TORRENT}},
                                      {"channel_pk", vorn::to_hex(entry.public_key)},
                                      {"origin_id", entry.id_},
                                      {"first", 0},
                                      {"last", options_.rqc_settings.max_channel_query_back}});
      }
      for (const auto& dependency : result.missing_deps) send_remote_select(peer, dependency);
    }
  }

  // The caller's callback runs last, after pushback and follow-up queries have been sent.
  if (request && request->processing_callback) {
    auto callback = request->processing_callback(request, results);
    co_await std::move(callback);
  }
}

// ---- bulk transfers

bool RemoteQueryCommunity::expects_transfer(const vorn::PeerPtr& peer, const std::string& info) const {
  if (info.size() != 4) return false;
  std::uint32_t number = 0;
  // Decodes the 4 info bytes as big-endian, the inverse of transfer_info. Any other length is
  // refused before this point.
  for (unsigned char byte : info) number = (number << 8) | byte;
  return std::dynamic_pointer_cast<SelectRequest>(request_cache_.get(request_prefix(*peer), number)) != nullptr;
}

common::awaitable<void> RemoteQueryCommunity::on_eva_receive(vorn::TransferResult result) {
  const auto& data = result.data;
  // Size, community prefix and message id are checked on the raw bytes before the signature is
  // decoded, so other message kinds are refused without signature work.
  if (data.size() <= HEADER_SIZE || data.compare(0, PREFIX_SIZE, prefix()) != 0 ||
      static_cast<std::uint8_t>(data[PREFIX_SIZE]) != SelectResponsePayload::msg_id) {
    log_dropped(result.peer->address, 0, "a bulk transfer that is not an answer");
    co_return;
  }
  auto message = decode_signed(result.peer->address, data);
  if (!message) co_return;
  // Only the asked peer's own answer completes its request.
  if (message->peer->public_key_bin() != result.peer->public_key_bin()) {
    log_dropped(result.peer->address, SelectResponsePayload::msg_id, "an answer signed by another peer");
    co_return;
  }
  SelectResponsePayload payload;
  try {
    payload = vorn::unpack_payload<SelectResponsePayload>(message->payload);
  } catch (const vorn::PackError& error) {
    log_dropped(result.peer->address, SelectResponsePayload::msg_id, error.what());
    co_return;
  }
  // The id inside the payload must match the info the transfer was accepted for, so a transfer
  // admitted for one request cannot answer another.
  if (transfer_info(payload.id) != result.info) {
    log_dropped(result.peer->address, SelectResponsePayload::msg_id, "an answer to another request");
    co_return;
  }
  // From here on, bulk answers take the same path as direct answers.
  on_select_response(result.peer, payload);
}

common::awaitable<void> RemoteQueryCommunity::on_eva_error(vorn::PeerPtr peer, std::exception_ptr error) {
  try {
    // Transfer errors are only logged. Requests waiting on the failed transfer end through their
    // own timeout.
    std::rethrow_exception(error);
  } catch (const vorn::TransferException& transfer_error) {
    logger_->warn("EVA transfer error:{}:{}, Peer: {}", transfer_error.class_name(), transfer_error.what(),
                  vorn::to_hex(peer->mid()));
  } catch (const std::exception& other) {
    logger_->warn("EVA transfer error:{}:{}, Peer: {}", common::exception_class_name(other), other.what(),
                  vorn::to_hex(peer->mid()));
  }
  co_return;
}

}  // namespace corvane
