// Torrent health gossip on top of the remote query protocol.
#include "core/components/popularity/popularity_community.hpp"

#include <algorithm>
#include <set>

#include "core/components/metadata_store/db/entities.hpp"
#include "core/components/torrent_checker/torrent_checker.hpp"
#include "core/utilities/db/corvane_database.hpp"
#include "core/version.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane {

using json = nlohmann::json;

namespace {

// The operating system's name, as peers expect it in a version answer.
constexpr const char* platform_name() {
#if defined(__linux__)
  // The name is chosen at compile time from the target platform's macros.
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "unknown";
#endif
}

// Stores the healths of the torrents the store knows, each by the replacement rules (a health
// from peers never replaces a fresh self-checked one, nor a newer one); no row is made for the
// others, whose infohashes come back. Runs on a worker thread.
std::vector<std::string> store_known_torrent_health(metadata::MetadataStore& mds, const std::vector<HealthInfo>& healths) {
  // `unknown` keeps first-seen order without repeats: healths for A, B, A give [A, B].
  std::vector<std::string> unknown;
  std::set<std::string> seen;
  // One write transaction covers the whole batch and is committed only after every health was
  // handled.
  db::Transaction transaction(mds.database(), db::TransactionMode::Write);
  for (const auto& health : healths) {
    // A torrent without a stored health counts as unknown.
    if (!mds.get_health(health.infohash)) {
      if (seen.insert(health.infohash).second) unknown.push_back(health.infohash);
      continue;
    }
    mds.process_torrent_health(health);
  }
  transaction.commit();
  return unknown;
}

}  // namespace

// The community ID comes from the hex constant; the optional from from_hex is dereferenced
// unchecked.
PopularityCommunity::PopularityCommunity(vorn::CommunitySettings kit_settings, Options options)
    : RemoteQueryCommunity(*vorn::from_hex(COMMUNITY_ID_HEX), "PopularityCommunity", std::move(kit_settings),
                           std::move(options.remote_query)),
      torrent_checker_(options.torrent_checker),
      random_(std::random_device{}()),
      health_limiter_(options.health_message_interval, options.queries_per_peer_per_minute),
      request_limiter_(POPULAR_REQUEST_INTERVAL, 0),
      answer_limiter_(POPULAR_ANSWER_INTERVAL, 0) {
  // Each handler is registered for signed payloads only.
  add_signed_handler<TorrentsHealthPayload>(
      [this](const vorn::PeerPtr& peer, const TorrentsHealthPayload& payload) { on_torrents_health(peer, payload); });
  add_signed_handler<PopularTorrentsRequest>(
      [this](const vorn::PeerPtr& peer, const PopularTorrentsRequest&) { on_popular_torrents_request(peer); });
  add_signed_handler<VersionRequest>([this](const vorn::PeerPtr& peer, const VersionRequest&) { on_version_request(peer); });
  add_signed_handler<VersionResponse>([this](const vorn::PeerPtr& peer, const VersionResponse&) {
    logger_->info("Received version response from {}", peer->address.to_string());
  });
  // The first push comes one interval after construction, then one every interval.
  register_task("gossip_random_torrents", [this] { gossip_random_torrents_health(); }, options.gossip_interval,
                options.gossip_interval);
}

std::vector<HealthInfo> PopularityCommunity::get_alive_checked_torrents() {
  if (!torrent_checker_) return {};
  return alive_checked_torrents(torrent_checker_->torrents_checked());
}

void PopularityCommunity::gossip_random_torrents_health() {
  if (!torrent_checker_) return;
  const auto peers = get_peers();
  if (peers.empty()) return;
  const auto random_torrents = choose_random_torrents(get_alive_checked_torrents(), GOSSIP_RANDOM_TORRENT_COUNT, random_);
  // The peer is picked with secure randomness; random_ is used only for choosing torrents.
  const auto& peer = peers[vorn::secure_random_uniform(static_cast<std::uint32_t>(peers.size()))];
  logger_->debug("Gossip {} random torrents to {}", random_torrents.size(), peer->to_string());
  ez_send(peer, TorrentsHealthPayload::create(random_torrents, {}));
}

void PopularityCommunity::introduction_request_callback(const vorn::PeerPtr& peer,
                                                        const vorn::IntroductionRequestPayload&) {
  // An introduction leads to a request at most once per POPULAR_REQUEST_INTERVAL for the same
  // request_prefix.
  if (!request_limiter_.allow_message(request_prefix(*peer))) return;
  ez_send(peer, PopularTorrentsRequest{});
}

void PopularityCommunity::on_popular_torrents_request(const vorn::PeerPtr& peer) {
  if (!answer_limiter_.allow_message(request_prefix(*peer))) {
    logger_->debug("Not answering {}: it asked for popular torrents moments ago", peer->to_string());
    return;
  }
  // The answer holds only the "popular" list; our random list is left empty.
  const auto popular = choose_likely_popular(get_alive_checked_torrents(), GOSSIP_POPULAR_TORRENT_COUNT, random_);
  ez_send(peer, TorrentsHealthPayload::create({}, popular));
}

void PopularityCommunity::on_version_request(const vorn::PeerPtr& peer) {
  VersionResponse response;
  response.version = CORVANE_VERSION;
  response.platform = platform_name();
  ez_send(peer, response);
}

void PopularityCommunity::on_torrents_health(const vorn::PeerPtr& peer, const TorrentsHealthPayload& payload) {
  // The limit is checked before any parsing, so a dropped message costs nothing further.
  if (!health_limiter_.allow_message(request_prefix(*peer))) {
    logger_->debug("Ignoring health from {}: it sent health moments ago", peer->to_string());
    return;
  }
  // Whole items only, at most as many per list as an honest peer sends; the length fields are
  // not trusted.
  auto random_torrents = unpack_torrent_items(payload.random_torrents);
  auto checked_torrents = unpack_torrent_items(payload.torrents_checked);
  // A random list of 50 items is cut to its first GOSSIP_RANDOM_TORRENT_COUNT.
  if (random_torrents.size() > GOSSIP_RANDOM_TORRENT_COUNT) random_torrents.resize(GOSSIP_RANDOM_TORRENT_COUNT);
  if (checked_torrents.size() > GOSSIP_POPULAR_TORRENT_COUNT) checked_torrents.resize(GOSSIP_POPULAR_TORRENT_COUNT);
  logger_->debug("Received torrent health information for {} random torrents and {} checked torrents from {}",
                 random_torrents.size(), checked_torrents.size(), peer->to_string());

  std::vector<HealthInfo> healths;
  std::size_t invalid = 0;
  const auto now = unix_now();
  // Both lists are checked against the same `now` and merged into one batch for the store.
  for (auto* list : {&random_torrents, &checked_torrents}) {
    for (auto& health : *list) {
      if (health.is_valid(now)) {
        healths.push_back(std::move(health));
      } else {
        ++invalid;
      }
    }
  }
  if (invalid > 0)
    log_dropped(peer->address, TorrentsHealthPayload::msg_id, std::to_string(invalid) + " invalid health items");
  // A message with no valid item starts no task.
  if (healths.empty()) return;
  if (health_in_progress_ >= MAX_HEALTH_MESSAGES_IN_PROGRESS) {
    log_dropped(peer->address, TorrentsHealthPayload::msg_id, "too many health messages at once");
    return;
  }
  // The counter goes up before the task is registered; Release lowers it when the coroutine ends,
  // so every increase is paired with exactly one decrease.
  ++health_in_progress_;
  register_anonymous_task("Process torrents health",
                          [this, peer, healths = std::move(healths)]() -> common::awaitable<void> {
                            struct Release {
                              std::size_t& count;
                              ~Release() { --count; }
                            } release{health_in_progress_};
                            co_await process_torrents_health(peer, healths);
                          });
}

common::awaitable<void> PopularityCommunity::process_torrents_health(vorn::PeerPtr peer, std::vector<HealthInfo> healths) {
  auto& mds = this->mds();
  // The database work runs off the event loop; the healths are moved into the lambda, which holds
  // the store by reference.
  auto pending = mds.database().run_threaded(
      [&mds, healths = std::move(healths)] { return store_known_torrent_health(mds, healths); });
  const auto unknown = co_await std::move(pending);
  // The sender is asked for the entries of torrents we did not know; the answer enters the
  // store through its record checks, with the health the sender holds.
  const auto prefix = request_prefix(*peer);
  // Queries stop at the first refusal: too many open requests, or the peer's budget for this
  // minute is used up; with 30 per minute and 40 unknown infohashes in a fresh window, 30 are
  // asked.
  for (const auto& infohash : unknown) {
    if (request_cache().size() >= MAX_OPEN_REQUESTS || !health_limiter_.allow_query(prefix)) {
      logger_->debug("Not asking {} for more unknown torrents now", peer->to_string());
      break;
    }
    logger_->debug("Asking {} for the unknown torrent {}", peer->to_string(), metadata::to_hex(infohash));
    // "last": 1 asks for a single entry for the infohash.
    send_remote_select(peer, json{{"infohash", metadata::to_hex(infohash)}, {"last", 1}});
  }
}

}  // namespace corvane
