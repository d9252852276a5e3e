// The torrent checker's schedules, checks and storage of results.
#include "core/components/torrent_checker/torrent_checker.hpp"

#include <algorithm>
#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "common/errors.hpp"
#include "core/components/metadata_store/db/entities.hpp"
#include "core/components/metadata_store/db/serialization.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/db/tracker_url.hpp"
#include "core/config/corvane_config.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"

namespace corvane {

namespace asio = boost::asio;
using db::Transaction;
using db::TransactionMode;
using metadata::to_hex;

namespace {

// Runs every task at once on the executor and returns one slot per task, at the task's index. A
// task that throws leaves its error in the slot, and gather itself does not rethrow it.
template <typename T>
common::awaitable<std::vector<Gathered<T>>> gather(common::Executor executor, std::vector<common::awaitable<T>> tasks) {
  struct State {
    std::vector<Gathered<T>> results;
    std::size_t remaining = 0;
    common::AsyncEvent done;
  };
  // The shared state is captured by every completion handler, so the results and the counter stay
  // alive for as long as any handler can still run.
  auto state = std::make_shared<State>();
  state->results.resize(tasks.size());
  state->remaining = tasks.size();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, std::move(tasks[i]), [state, i](std::exception_ptr error, T value) {
      if (error) state->results[i].error = error;
      else state->results[i].value.emplace(std::move(value));
      // Only the handler that brings the count to zero sets the event, and that wakes the waiting
      // coroutine.
      if (--state->remaining == 0) state->done.set();
    });
  }
  // With an empty task list, remaining starts at 0 and no handler will ever set the event. The
  // wait is skipped and an empty vector comes back.
  if (state->remaining > 0) co_await state->done.wait();
  co_return std::move(state->results);
}

// One engine per thread, seeded once. The shuffles of candidate infohashes draw from it.
std::mt19937& random_engine() {
  static thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

HealthInfo to_health(const metadata::TorrentState& state) {
  return HealthInfo{state.infohash, state.seeders, state.leechers, state.last_check, state.self_checked};
}

// One record per line, for the logs.
std::string listing(const std::vector<HealthInfo>& records) {
  // An empty list gives an empty string, so the log line simply ends at its colon.
  std::string text;
  for (const auto& health : records) text += "\n    " + health.to_string();
  return text;
}

// The stored exception is rethrown only to test its type. Any other type, including one not
// derived from std::exception, gives false.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const common::Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A multi-line error text with the line break before each "]" taken out, as the logs keep one
// line per item.
std::string compact_error(std::string text) {
  // The search restarts at the erased position, because the "]" now sits there. Example: "x\n]\n]"
  // becomes "x]\n]" and then "x]]".
  for (std::size_t at = text.find("\n]"); at != std::string::npos; at = text.find("\n]", at)) text.erase(at, 1);
  return text;
}

}  // namespace

TorrentChecker::TorrentChecker(common::Executor executor, TrackerManager& tracker_manager, metadata::MetadataStore& mds,
                               Options options)
    : executor_(executor),
      tracker_manager_(tracker_manager),
      mds_(mds),
      options_(std::move(options)),
      socket_manager_(std::make_unique<UdpSocketManager>(executor)),
      tasks_(executor, "TorrentChecker"),
      logger_(common::get_logger("TorrentChecker")) {
  // Creates the empty "DHT" list up front. forget_session never removes this key, so DHT sessions
  // always have a place to be registered.
  sessions_["DHT"];
}

TorrentChecker::~TorrentChecker() {
  // Every session still registered is cleaned up before the map that holds it is dropped.
  for (auto& [url, sessions] : sessions_)
    for (auto& session : sessions) session->cleanup();
  sessions_.clear();
}

void TorrentChecker::initialize() {
  // The periodic checks only start after initialize. The UDP listener task opens the socket that
  // create_session_for_request hands to tracker sessions.
  tasks_.register_periodic("check random tracker", TRACKER_SELECTION_INTERVAL, [this] { return check_random_tracker(); });
  tasks_.register_periodic("check local torrents", TORRENT_SELECTION_INTERVAL,
                           [this]() -> common::awaitable<void> { co_await check_local_torrents(); });
  tasks_.register_periodic("check channel torrents", USER_CHANNEL_TORRENT_SELECTION_INTERVAL,
                           [this]() -> common::awaitable<void> { co_await check_torrents_in_user_channel(); });
  tasks_.register_task("listen on udp", [this](common::CancelToken token) -> common::awaitable<void> {
    // Opening is retried after UDP_SOCKET_RETRY_INTERVAL until it succeeds. Setting stopping_ ends
    // the loop, and the token cancels the sleep.
    while (!stopping_) {
      const auto error = socket_manager_->open();
      if (!error) {
        logger_->info("Listening on UDP port {} for tracker answers", socket_manager_->local_port());
        co_return;
      }
      logger_->error("Error when creating UDP socket in torrent checker: {}", *error);
      co_await common::sleep_for(UDP_SOCKET_RETRY_INTERVAL, token);
    }
  });
}

common::awaitable<void> TorrentChecker::shutdown() {
  // stopping_ is set first. After that, create_session_for_request returns nullptr, store updates
  // are skipped, and the UDP retry loop ends before the tasks are awaited.
  stopping_ = true;
  socket_manager_->close();
  for (auto& [url, sessions] : sessions_)
    for (auto& session : sessions) session->cleanup();
  co_await tasks_.shutdown();
}

void TorrentChecker::announce(const HealthInfo& health) {
  // Without a notifier, health changes are stored but not published.
  if (!options_.notifier) return;
  options_.notifier->notify(topics::ChannelEntityUpdated(nlohmann::json{{"infohash", to_hex(health.infohash)},
                                                                         {"num_seeders", health.seeders},
                                                                         {"num_leechers", health.leechers},
                                                                         {"last_tracker_check", health.last_check},
                                                                         {"health", "updated"}}));
}

const std::map<std::string, HealthInfo>& TorrentChecker::torrents_checked() {
  // The cache is filled from the store only on the first call. From then on, update_torrent_health
  // keeps it current.
  if (torrents_checked_) return *torrents_checked_;
  const auto now = unix_now();
  std::vector<HealthInfo> loaded;
  {
    Transaction transaction(mds_.database());
    // The query takes torrents with data that were self-checked within HEALTH_FRESHNESS_SECONDS,
    // most seeders first, up to TORRENTS_CHECKED_RETURN_SIZE rows.
    const auto rows = metadata::torrent_state_table().select(
        transaction.connection(), "t.has_data = 1 AND t.self_checked = 1 AND t.last_check BETWEEN ? AND ?",
        {now - HEALTH_FRESHNESS_SECONDS, now},
        "ORDER BY t.seeders DESC, t.last_check ASC LIMIT " + std::to_string(TORRENTS_CHECKED_RETURN_SIZE));
    for (const auto& row : rows) loaded.push_back(to_health(row));
  }
  // This newest-first order only affects the log listing. The map below orders entries by
  // infohash, and if an infohash appears twice, the first one kept wins.
  std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) { return a.last_check > b.last_check; });
  logger_->info("Initially loaded self-checked torrents:{}", listing(loaded));
  torrents_checked_.emplace();
  for (auto& health : loaded) torrents_checked_->emplace(health.infohash, std::move(health));
  return *torrents_checked_;
}

// ---- Schedules ---------------------------------------------------------------------------------

std::vector<std::string> torrents_due_for_check(db::Connection& connection, std::int64_t tracker_rowid,
                                                std::int64_t checked_before) {
  // Returns at most MAX_TORRENTS_CHECKED_PER_SESSION infohashes linked to the tracker whose
  // last_check is before checked_before, oldest check first.
  const auto limit = static_cast<std::int64_t>(MAX_TORRENTS_CHECKED_PER_SESSION);
  std::vector<std::string> infohashes;
  const auto collect = [&](db::Statement& statement) {
    // Clearing here lets the join's answer replace a short walk's answer instead of adding to it.
    infohashes.clear();
    while (statement.step()) infohashes.push_back(statement.get_blob(0));
  };
  // A tracker that most torrents name (a popular open tracker) would cost a join and a sort of
  // a large part of the store once a second; its oldest due torrents are among the oldest rows.
  const auto links = connection.query_value(
      "SELECT COUNT(*) FROM (SELECT 1 FROM TorrentState_TrackerState WHERE trackerstate = ? LIMIT ?)",
      {tracker_rowid, LARGE_TRACKER_TORRENTS});
  // The count stops at LARGE_TRACKER_TORRENTS because of the inner LIMIT, so measuring a popular
  // tracker reads at most that many link rows. A missing or non-integer answer falls through to
  // the join.
  if (links && std::holds_alternative<std::int64_t>(*links) && std::get<std::int64_t>(*links) >= LARGE_TRACKER_TORRENTS) {
    // Walks only the LARGE_TRACKER_SCAN oldest-due torrents of the whole table along the
    // last_check index, then keeps those linked to this tracker.
    auto walk = connection.prepare(
        "SELECT ts.infohash FROM (SELECT rowid, infohash, last_check FROM TorrentState "
        "INDEXED BY idx_torrentstate__last_check WHERE last_check < ? ORDER BY last_check ASC LIMIT ?) ts "
        "WHERE EXISTS (SELECT 1 FROM TorrentState_TrackerState link WHERE link.torrentstate = ts.rowid "
        "AND link.trackerstate = ?) ORDER BY ts.last_check ASC LIMIT ?");
    walk.bind_all({checked_before, LARGE_TRACKER_SCAN, tracker_rowid, limit});
    collect(walk);
    // A full answer is the same as the join's; a short one may have missed rows past the walk.
    if (infohashes.size() == MAX_TORRENTS_CHECKED_PER_SESSION) return infohashes;
  }
  // Used for smaller trackers, and for a large tracker whose walk came back short.
  auto join = connection.prepare(
      "SELECT ts.infohash FROM TorrentState ts JOIN TorrentState_TrackerState link ON link.torrentstate = ts.rowid "
      "WHERE link.trackerstate = ? AND ts.last_check < ? ORDER BY ts.last_check ASC LIMIT ?");
  join.bind_all({tracker_rowid, checked_before, limit});
  collect(join);
  return infohashes;
}

common::awaitable<void> TorrentChecker::check_random_tracker() {
  if (stopping_) {
    logger_->warn("Not performing tracker check since we are shutting down");
    co_return;
  }
  // Trackers with a session still running are left to it.
  std::set<std::string> busy;
  // Any URL with a live session counts as busy, so the selection never hands out a tracker whose
  // previous check is still running.
  for (const auto& [url, sessions] : sessions_)
    if (!sessions.empty()) busy.insert(url);

  struct Pick {
    std::optional<metadata::TrackerState> tracker;
    std::vector<std::string> infohashes;
  };
  // Picking the tracker and querying its due torrents are done as one run_threaded job, whose
  // result is awaited below. busy is captured by copy.
  auto pending = mds_.database().run_threaded([this, busy] {
    Pick pick;
    // Each skipped tracker leaves the selection (removed, or checked just now), so this ends; the
    // bound guards against a row that cannot be changed.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto tracker = tracker_manager_.get_next_tracker(busy);
      if (!tracker) break;
      if (!is_valid_tracker_url(tracker->url)) {
        tracker_manager_.remove_tracker(tracker->url);
        continue;
      }
      if (tracker->failures >= MAX_TRACKER_FAILURES) {
        tracker_manager_.update_tracker_info(tracker->url, false);
        continue;
      }
      pick.tracker = std::move(tracker);
      break;
    }
    if (!pick.tracker) return pick;
    // The retry interval doubles with each recorded failure. With 3 failures, a torrent is due
    // only if it was last checked more than 8 × TORRENT_CHECK_RETRY_INTERVAL ago. Capping the
    // shift at 20 keeps it bounded.
    const auto retry = TORRENT_CHECK_RETRY_INTERVAL << std::min<std::int64_t>(pick.tracker->failures, 20);
    // The torrents checked longest ago go first: without an order the same rows would be
    // picked every time and the rest of the tracker's torrents never.
    Transaction transaction(mds_.database());
    pick.infohashes = torrents_due_for_check(transaction.connection(), pick.tracker->rowid, unix_now() - retry);
    return pick;
  });
  auto pick = co_await std::move(pending);
  if (!pick.tracker) {
    logger_->warn("No tracker to select from to check torrent health, skip");
    co_return;
  }
  const auto url = pick.tracker->url;
  // A tracker with nothing due is still marked as successfully checked, so the selection can move
  // on to another tracker.
  if (pick.infohashes.empty()) {
    logger_->info("No torrent to check for tracker {}", url);
    auto update = mds_.database().run_threaded([this, url] { tracker_manager_.update_tracker_info(url, true); });
    co_await std::move(update);
    co_return;
  }

  std::shared_ptr<TrackerSession> session;
  bool malformed = false;
  try {
    session = create_session_for_request(url, RANDOM_TRACKER_TIMEOUT);
  } catch (const MalformedTrackerURLException& error) {
    logger_->error("{}", error.what());
    malformed = true;
  }
  // A malformed URL removes the tracker. A null session means the checker is stopping or the
  // required hops are missing, and the tracker is left as it is.
  if (malformed) {
    auto removal = mds_.database().run_threaded([this, url] { tracker_manager_.remove_tracker(url); });
    co_await std::move(removal);
    co_return;
  }
  if (!session) {
    logger_->warn("A session cannot be created. The torrent check procedure has been cancelled.");
    co_return;
  }
  // The oldest-due infohashes are added in random order.
  std::shuffle(pick.infohashes.begin(), pick.infohashes.end(), random_engine());
  for (const auto& infohash : pick.infohashes) session->add_infohash(infohash);
  logger_->info("Selected {} new torrents to check on random tracker: {}", session->infohash_list().size(), url);

  // The session runs on its own, so the next tracker is picked a second later even while this
  // one has not answered yet.
  tasks_.register_task("", [this, session](common::CancelToken) -> common::awaitable<void> {
    try {
      auto response = co_await get_tracker_response(session);
      logger_->info("Received {} health info results from tracker: {}", response.torrent_health_list.size(),
                    listing(response.torrent_health_list));
    } catch (const common::Cancelled&) {
    } catch (const std::exception& error) {
      logger_->warn("{}", error.what());
    }
  });
}

common::awaitable<std::vector<HealthInfo>> TorrentChecker::check_local_torrents() {
  // Two lists of stale torrents, each of TORRENT_SELECTION_POOL_SIZE rows: one with the most
  // seeders first, one with the oldest check first.
  auto pending = mds_.database().run_threaded([this] {
    const auto stale_before = unix_now() - HEALTH_FRESHNESS_SECONDS;
    Transaction transaction(mds_.database());
    auto& connection = transaction.connection();
    const auto limit = "LIMIT " + std::to_string(TORRENT_SELECTION_POOL_SIZE);
    auto popular = metadata::torrent_state_table().select(connection, "t.last_check < ?", {stale_before},
                                                          "ORDER BY t.seeders DESC, t.last_check ASC " + limit);
    const auto oldest = metadata::torrent_state_table().select(connection, "t.last_check < ?", {stale_before},
                                                               "ORDER BY t.last_check ASC, t.seeders DESC " + limit);
    std::vector<std::string> candidates;
    // Merging skips duplicates with a linear search. Example: with a pool of 64 and 10 infohashes
    // in both lists, 118 candidates remain, and 64 of them are kept after the shuffle.
    for (const auto& rows : {popular, oldest})
      for (const auto& row : rows)
        if (std::find(candidates.begin(), candidates.end(), row.infohash) == candidates.end())
          candidates.push_back(row.infohash);
    return candidates;
  });
  auto candidates = co_await std::move(pending);
  std::shuffle(candidates.begin(), candidates.end(), random_engine());
  if (candidates.size() > TORRENT_SELECTION_POOL_SIZE) candidates.resize(TORRENT_SELECTION_POOL_SIZE);
  logger_->info("Check {} local torrents", candidates.size());
  auto results = co_await check_all(std::move(candidates));
  logger_->info("Results for local torrents check: {}", listing(results));
  co_return results;
}

common::awaitable<std::vector<HealthInfo>> TorrentChecker::check_torrents_in_user_channel() {
  // Takes the stale regular torrents of the user's own channel, matched by the store's public key,
  // oldest check first, up to USER_CHANNEL_TORRENT_SELECTION_POOL_SIZE.
  auto pending = mds_.database().run_threaded([this] {
    Transaction transaction(mds_.database());
    auto statement = transaction.connection().prepare(
        "SELECT ts.infohash FROM ChannelNode node JOIN TorrentState ts ON node.health = ts.rowid "
        "WHERE node.public_key = ? AND node.metadata_type = ? AND ts.last_check < ? "
        "ORDER BY ts.last_check ASC LIMIT ?");
    statement.bind_all({db::Blob{mds_.my_public_key()}, static_cast<std::int64_t>(metadata::REGULAR_TORRENT),
                        unix_now() - HEALTH_FRESHNESS_SECONDS,
                        static_cast<std::int64_t>(USER_CHANNEL_TORRENT_SELECTION_POOL_SIZE)});
    std::vector<std::string> infohashes;
    while (statement.step()) infohashes.push_back(statement.get_blob(0));
    return infohashes;
  });
  auto infohashes = co_await std::move(pending);
  logger_->info("Check {} torrents in user channel", infohashes.size());
  auto results = co_await check_all(std::move(infohashes));
  logger_->info("Results for torrents in user channel: {}", listing(results));
  co_return results;
}

// All checks run at once. Only successful results are returned, in input order. Failures other
// than cancellation are logged and then dropped.
common::awaitable<std::vector<HealthInfo>> TorrentChecker::check_all(std::vector<std::string> infohashes) {
  std::vector<common::awaitable<HealthInfo>> checks;
  for (auto& infohash : infohashes) checks.push_back(check_torrent_health(std::move(infohash)));
  auto gathered = co_await gather(executor_, std::move(checks));
  std::vector<HealthInfo> results;
  for (auto& slot : gathered) {
    if (slot.value) results.push_back(std::move(*slot.value));
    else if (slot.error && !is_cancellation(slot.error))
      logger_->warn("Torrent check failed: {}", common::describe_exception(slot.error));
  }
  co_return results;
}

// ---- One torrent --------------------------------------------------------------------------------

void TorrentChecker::start_check(const std::string& infohash, double timeout) {
  // A background check with scrape_now true, so the MIN_TORRENT_CHECK_INTERVAL guard does not
  // apply. Failures are only logged.
  tasks_.register_task("", [this, infohash, timeout](common::CancelToken) -> common::awaitable<void> {
    try {
      co_await check_torrent_health(infohash, timeout, true);
    } catch (const common::Cancelled&) {
    } catch (const std::exception& error) {
      logger_->warn("Health check of {} failed: {}", to_hex(infohash), error.what());
    }
  });
}

common::awaitable<HealthInfo> TorrentChecker::check_torrent_health(std::string infohash, double timeout,
                                                                   bool scrape_now) {
  logger_->info("Check health for the torrent: {}", to_hex(infohash));
  struct Known {
    std::optional<metadata::TorrentState> state;
    std::vector<std::string> trackers;
  };
  auto pending = mds_.database().run_threaded([this, infohash] {
    Known known;
    Transaction transaction(mds_.database());
    auto& connection = transaction.connection();
    known.state = metadata::torrent_state_table().select_one(connection, "t.infohash = ?", {db::Blob{infohash}});
    // An infohash missing from the store gets no trackers, but the DHT session below still runs
    // for it.
    if (!known.state) return known;
    // A dead tracker is not asked again.
    auto statement = connection.prepare(
        "SELECT tr.url FROM TrackerState tr JOIN TorrentState_TrackerState link ON link.trackerstate = tr.rowid "
        "WHERE link.torrentstate = ? AND tr.alive = 1");
    statement.bind_all({known.state->rowid});
    while (statement.step()) known.trackers.push_back(statement.get_text(0));
    return known;
  });
  auto known = co_await std::move(pending);

  std::vector<std::string> trackers;
  if (known.state) {
    // A torrent checked less than MIN_TORRENT_CHECK_INTERVAL ago returns its stored health with no
    // network request, unless scrape_now is set.
    if (known.state->last_check + MIN_TORRENT_CHECK_INTERVAL > unix_now() && !scrape_now) {
      logger_->info("Time interval too short, not doing torrent health check for {}", to_hex(infohash));
      co_return to_health(*known.state);
    }
    for (auto& url : known.trackers)
      if (is_valid_tracker_url(url) && !tracker_manager_.is_blacklisted(url)) trackers.push_back(std::move(url));
  }

  std::vector<std::shared_ptr<TrackerSession>> sessions;
  for (const auto& url : trackers) {
    try {
      // A null session, because the checker is stopping or the required hops are missing, is
      // simply left out.
      if (auto session = create_session_for_request(url, timeout)) sessions.push_back(std::move(session));
    } catch (const MalformedTrackerURLException& error) {
      logger_->warn("{}", error.what());
    }
  }
  if (options_.metainfo_lookup && !stopping_) {
    // The DHT session is registered directly, without the hop check applied to tracker sessions.
    auto dht = std::make_shared<FakeDHTSession>(executor_, options_.metainfo_lookup, timeout);
    sessions_["DHT"].push_back(dht);
    sessions.push_back(std::move(dht));
  }
  std::vector<common::awaitable<TrackerResponse>> runs;
  for (auto& session : sessions) {
    session->add_infohash(infohash);
    runs.push_back(get_tracker_response(session));
  }
  // A session that throws only fails to count as an answer. Its error is already logged by
  // get_tracker_response.
  auto gathered = co_await gather(executor_, std::move(runs));
  std::size_t answered = 0;
  std::optional<HealthInfo> best;
  for (auto& slot : gathered) {
    if (!slot.value) continue;
    ++answered;
    for (auto& health : slot.value->torrent_health_list)
      if (health.infohash == infohash && (!best || *best < health)) best = health;
  }
  logger_->info("{} responses for {} have been received: {}", answered, to_hex(infohash), sessions.size());
  // This record was already stored by get_tracker_response.
  if (best) co_return *best;
  // Nobody answered: the torrent still counts as checked now.
  HealthInfo nothing{infohash, 0, 0, unix_now(), true};
  std::vector<HealthInfo> records{nothing};
  co_await update_torrent_health(std::move(records));
  co_return nothing;
}

// ---- Sessions ----------------------------------------------------------------------------------

std::shared_ptr<TrackerSession> TorrentChecker::create_session_for_request(const std::string& tracker_url,
                                                                          double timeout) {
  if (stopping_) return nullptr;
  // Without a config the required hop count is 0, and the tracker is contacted without a proxy.
  const auto required = options_.config ? options_.config->download_defaults.number_hops : 0;
  const auto actual = static_cast<std::int64_t>(options_.socks_listen_ports.size());
  // Example: 3 hops required with only 2 SOCKS ports known drops the request and returns nullptr.
  if (required > actual) {
    logger_->warn("Dropping the request. Required amount of hops doesn't reached. Required hops: {}. Actual hops: {}",
                  required, actual);
    return nullptr;
  }
  std::optional<asio::ip::tcp::endpoint> proxy;
  // The port at index required - 1 is used. For 2 hops, that is the second port, on 127.0.0.1.
  if (required > 0)
    proxy = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(),
                                    static_cast<std::uint16_t>(options_.socks_listen_ports[required - 1]));
  const SessionContext context{executor_, socket_manager_.get(), options_.allow_private_targets};
  auto session = create_tracker_session(tracker_url, timeout, proxy, context);
  // Registering the session under its URL marks the tracker as busy for check_random_tracker, and
  // lets shutdown and the destructor clean it up.
  sessions_[tracker_url].push_back(session);
  return session;
}

void TorrentChecker::forget_session(const std::shared_ptr<TrackerSession>& session) {
  auto found = sessions_.find(session->tracker_url());
  if (found == sessions_.end()) return;
  std::erase(found->second, session);
  // An emptied list is erased for every key except "DHT".
  if (found->second.empty() && found->first != "DHT") sessions_.erase(found);
}

common::awaitable<TrackerResponse> TorrentChecker::get_tracker_response(std::shared_ptr<TrackerSession> session) {
  const auto started = common::Clock::now();
  std::optional<TrackerResponse> response;
  std::exception_ptr error;
  bool cancelled = false;
  try {
    response = co_await session->connect_to_tracker();
  } catch (const common::Cancelled&) {
    logger_->info("Tracker session is being cancelled: {}", session->tracker_url());
    cancelled = true;
    error = std::current_exception();
  } catch (const std::exception& failure) {
    logger_->warn("Got session error for the tracker: {}\n{}", session->tracker_url(), compact_error(failure.what()));
    error = std::current_exception();
  }
  // One outcome per session: a session that raised or marked itself failed counts as one failure.
  const auto url = session->tracker_url();
  // A session that returned normally but marked itself failed still counts as a failure.
  const bool successful = !error && !session->is_failed();
  // The session is forgotten and cleaned up on every path, before the store update and before any
  // rethrow.
  forget_session(session);
  session->cleanup();
  // A cancelled session, or one ending during shutdown, leaves the tracker's record untouched.
  if (!cancelled && !stopping_) {
    auto update = mds_.database().run_threaded([this, url, successful] {
      tracker_manager_.update_tracker_info(url, successful);
    });
    co_await std::move(update);
  }
  // The error is rethrown only after the bookkeeping, so gather's slots still see it.
  if (error) std::rethrow_exception(error);

  const double seconds = std::chrono::duration<double>(common::Clock::now() - started).count();
  logger_->info("Got response from {} in {:.3f} seconds: {}", session->class_name(), seconds,
                response->to_string());
  // The answer is stored and announced before the response is returned.
  co_await update_torrent_health(response->torrent_health_list);
  co_return std::move(*response);
}

// ---- Storing -----------------------------------------------------------------------------------

common::awaitable<void> TorrentChecker::update_torrent_health(std::vector<HealthInfo> records) {
  // An empty list, or a list arriving during shutdown, stores and announces nothing.
  if (records.empty() || stopping_) co_return;
  struct Outcome {
    HealthInfo health;  // what is announced
    bool stored = false;
  };
  auto pending = mds_.database().run_threaded([this, records = std::move(records)] {
    std::vector<Outcome> outcomes;
    const auto now = unix_now();
    // All records share one write transaction, committed once after the loop.
    Transaction transaction(mds_.database(), TransactionMode::Write);
    auto& connection = transaction.connection();
    for (const auto& health : records) {
      // Invalid records and records not self-checked are neither stored nor announced.
      if (!health.is_valid(now)) {
        logger_->warn("Invalid health info ignored: {}", health.to_string(now));
        continue;
      }
      if (!health.self_checked) {
        logger_->error("Self-checked torrent health expected. Got: {}", health.to_string(now));
        continue;
      }
      auto state = metadata::torrent_state_table().select_one(connection, "t.infohash = ?", {db::Blob{health.infohash}});
      if (!state) {
        logger_->warn("Unknown torrent: {}", to_hex(health.infohash));
        continue;
      }
      const auto previous = to_health(*state);
      // When the stored health wins, that stored value is announced instead, with stored left
      // false.
      if (!health.should_replace(previous, now)) {
        logger_->info("Skip health update, the health in the database is fresher or have more seeders");
        outcomes.push_back({previous, false});
        continue;
      }
      connection.execute("UPDATE TorrentState SET seeders = ?, leechers = ?, last_check = ?, self_checked = 1 WHERE rowid = ?",
                         {health.seeders, health.leechers, health.last_check, state->rowid});
      outcomes.push_back({health, true});
    }
    transaction.commit();
    return outcomes;
  });
  auto outcomes = co_await std::move(pending);
  for (const auto& outcome : outcomes) {
    if (outcome.stored) {
      // The cache is loaded before it is changed, so the first update does not leave a cache that
      // holds only this entry.
      torrents_checked();
      auto& checked = *torrents_checked_;
      // A torrent with seeders or leechers is inserted or replaced. One with neither is removed.
      if (outcome.health.seeders > 0 || outcome.health.leechers > 0) checked[outcome.health.infohash] = outcome.health;
      else checked.erase(outcome.health.infohash);
    }
    // Every outcome is announced, whether it was stored or not.
    announce(outcome.health);
  }
}

}  // namespace corvane
