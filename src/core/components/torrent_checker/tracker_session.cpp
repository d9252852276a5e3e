// UDP and HTTP tracker scrapes and DHT health lookups.
#include "core/components/torrent_checker/tracker_session.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/components/libtorrent/one_shot.hpp"
#include "core/components/metadata_store/db/entities.hpp"
#include "core/components/metadata_store/db/tracker_url.hpp"
#include "core/components/socks_servers/socks5_client.hpp"
#include "core/components/socks_servers/socks5_connector.hpp"
#include "core/utilities/http_client.hpp"
#include "core/utilities/uri.hpp"
#include "vorn/address.hpp"
#include "vorn/tunnel/address_policy.hpp"

// GCC 12 pairs the inlined frame allocation of Asio's coroutines (its recycling allocator's
// ::operator new) with the frame's class operator delete and warns wrongly in run_scrape.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Appends the value big-endian, most significant byte first, as the UDP tracker protocol puts its
// fields in network byte order.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads a big-endian value at `offset` without a bounds check; each caller checks the answer's
// length first.
std::uint32_t get_u32(std::string_view data, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[offset + i]);
  return value;
}

std::uint64_t get_u64(std::string_view data, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | static_cast<unsigned char>(data[offset + i]);
  return value;
}

// Drops the bytes that are not valid UTF-8, as the tracker's error text is shown in logs.
std::string utf8_or_dropped(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte's high bits fix the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2,
    // 1110xxxx gives 3, 11110xxx gives 4. Any other lead byte, such as a stray continuation byte,
    // gives 0 and is invalid.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // Only the single bad lead byte is dropped and scanning resumes at the next byte. So
      // "a\xFFb" becomes "ab", and a truncated sequence at the end is dropped one byte at a time.
      ++i;
    }
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again; "/announce" becomes "/scrape".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Direct connections for HTTP scrapes: the name is resolved here, so that the address it
// resolves to can be refused before anything is sent.
class CheckedConnector : public HttpConnector {
 public:
  explicit CheckedConnector(bool allow_private) : allow_private_(allow_private) {}

  common::awaitable<tcp::socket> connect(const std::string& host, std::uint16_t port,
                                         const common::CancelToken& token) override {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    // While this registration lives, a cancel stops the pending resolve or connect by cancelling
    // the resolver and closing the socket.
    auto registration = token.on_cancel([&] {
      resolver.cancel();
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    boost::system::error_code ec;
    const auto service = std::to_string(port);
    // Only IPv4 results are asked for, since refused_tracker_address refuses every other family.
    const auto results = co_await resolver.async_resolve(tcp::v4(), host, service, asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation is checked before the error code, so a cancelled resolve surfaces as
    // cancellation rather than as an aborted-operation error.
    token.throw_if_cancelled();
    if (ec) throw boost::system::system_error(ec);
    if (results.empty()) throw std::runtime_error("No address for " + host);
    // Only the first resolved address is checked and used, and the connection goes to that same
    // endpoint. The name is therefore not resolved again between the check and the connect.
    const auto endpoint = results.begin()->endpoint();
    if (auto refused = refused_tracker_address(endpoint.address(), endpoint.port(), allow_private_))
      throw std::runtime_error(fmt::format("Tracker address refused: {} ({})", endpoint.address().to_string(), *refused));
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    token.throw_if_cancelled();
    if (ec) throw boost::system::system_error(ec);
    co_return socket;
  }

 private:
  bool allow_private_;
};

}  // namespace

// ---- tracker answers ----------------------------------------------------------------------------

std::optional<std::string> udp_answer_failure(std::string_view answer, std::int32_t action, std::uint32_t transaction_id) {
  // A CONNECT answer needs 16 bytes (action, transaction id, connection id); any other answer
  // needs the 8-byte header.
  const bool connect = action == UdpTrackerSession::ACTION_CONNECT;
  if (answer.size() < (connect ? 16u : 8u)) return connect ? "invalid response size" : "invalid message size";
  // An error answer (action 3) carries the tracker's message after the transaction id.
  if (static_cast<std::int32_t>(get_u32(answer, 0)) != action || get_u32(answer, 4) != transaction_id) {
    // An action or id mismatch is a failure whose text is the rest of the answer. That text may be
    // empty, and an engaged empty string still counts as a failure.
    return utf8_or_dropped(answer.substr(8));
  }
  return std::nullopt;
}

TrackerAnswer read_udp_scrape(std::string_view answer, const std::vector<std::string>& infohashes, std::int64_t now) {
  TrackerAnswer result;
  // After the 8-byte header, each infohash takes 12 bytes in the order asked: seeders, completed,
  // leechers. Example: 3 infohashes need exactly 44 bytes; any other size fails the whole answer.
  if (answer.size() != 8 + 12 * infohashes.size()) {
    result.failure = "invalid response size";
    return result;
  }
  for (std::size_t i = 0; i < infohashes.size(); ++i) {
    const std::size_t offset = 8 + 12 * i;
    HealthInfo health;
    health.infohash = infohashes[i];
    health.seeders = static_cast<std::int32_t>(get_u32(answer, offset));
    // The completed count at offset + 4 is skipped. The unsigned 32-bit counts are cast to signed.
    health.leechers = static_cast<std::int32_t>(get_u32(answer, offset + 8));
    health.last_check = now;
    health.self_checked = true;
    result.health.push_back(std::move(health));
  }
  return result;
}

TrackerAnswer read_http_scrape(std::string_view body, const std::vector<std::string>& infohashes, std::int64_t now) {
  TrackerAnswer result;
  if (body.empty()) {
    result.failure = "no response body";
    return result;
  }
  // The body must decode to a non-empty dictionary.
  const auto decoded = bdecode_compat(body);
  if (!decoded || !decoded->is_dict() || decoded->as_dict().empty()) {
    result.failure = "no valid response";
    return result;
  }
  const auto* files = decoded->find_dict("files");
  // Without a "files" dictionary the answer is a tracker-reported failure: its "failure reason" if
  // present, else an empty text. from_tracker lets the caller log it differently.
  if (!files) {
    const auto* reason = decoded->find_string("failure reason");
    result.failure = reason ? utf8_or_dropped(*reason) : std::string();
    result.from_tracker = true;
    return result;
  }
  // Each requested infohash gets exactly one entry, in order. An infohash absent from "files", or
  // not a dictionary there, is reported with 0 seeders and 0 leechers rather than left out.
  for (const auto& infohash : infohashes) {
    HealthInfo health;
    health.infohash = infohash;
    health.last_check = now;
    health.self_checked = true;
    if (const auto* entry = files->find(infohash); entry && entry->is_dict()) {
      health.seeders = entry->find_int("complete").value_or(0);
      health.leechers = entry->find_int("incomplete").value_or(0);
    }
    result.health.push_back(std::move(health));
  }
  return result;
}

std::string TrackerResponse::to_string() const {
  std::string text = "TrackerResponse(url='" + url + "', torrent_health_list=[";
  for (std::size_t i = 0; i < torrent_health_list.size(); ++i) {
    if (i) text += ", ";
    text += torrent_health_list[i].to_string();
  }
  return text + "])";
}

std::optional<std::string> refused_tracker_address(const asio::ip::address& address, std::uint16_t port,
                                                   bool allow_private) {
  // An IPv6 address is refused outright; an IPv4 address and port go to vorn::refused_target,
  // whose reason text, if any, is the result.
  if (!address.is_v4()) return "not IPv4";
  return vorn::refused_target(vorn::Address{address.to_v4().to_uint(), port}, allow_private);
}

// ---- TrackerSession -----------------------------------------------------------------------------

TrackerSession::TrackerSession(common::Executor executor, std::string kind, std::string tracker_url, std::string host,
                               std::uint16_t port, std::string announce_path, double timeout)
    : executor_(std::move(executor)),
      kind_(std::move(kind)),
      tracker_url_(std::move(tracker_url)),
      host_(std::move(host)),
      port_(port),
      announce_path_(std::move(announce_path)),
      timeout_(timeout),
      logger_(common::get_logger("TrackerSession")) {}

// Cancelling the token stops a scrape that is still running when the session is destroyed.
TrackerSession::~TrackerSession() { token_.cancel(); }

void TrackerSession::add_infohash(const std::string& infohash) {
  // The list is fixed once connect_to_tracker has started, as the request is built from it.
  if (started_) throw std::logic_error("Can't add infohash " + metadata::to_hex(infohash) + " to an already started session");
  if (std::find(infohash_list_.begin(), infohash_list_.end(), infohash) != infohash_list_.end())
    throw std::logic_error("Infohash " + metadata::to_hex(infohash) + " already added to the session");
  // After the duplicate check, infohashes beyond MAX_INFOHASHES_PER_SESSION are ignored without an
  // error.
  if (infohash_list_.size() >= MAX_INFOHASHES_PER_SESSION) return;
  infohash_list_.push_back(infohash);
}

// The cancel makes a running scrape end with cancellation; connect_to_tracker passes that on,
// because the deadline did not cause it.
void TrackerSession::cleanup() {
  infohash_list_.clear();
  token_.cancel();
}

std::string TrackerSession::to_string() const { return class_name() + "[" + kind_ + ", " + tracker_url_ + "]"; }

void TrackerSession::fail(const std::string& message) {
  // Only the first failure text is kept; a later call throws the same text again. Example: kind
  // "udp" and message "timeout" give "udp tracker failed for url <url> (error: timeout)".
  if (!failed_) {
    failed_ = true;
    failure_ = kind_ + " tracker failed for url " + tracker_url_;
    if (!message.empty()) failure_ += " (error: " + message + ")";
  }
  throw TrackerSessionError(failure_);
}

common::awaitable<TrackerResponse> TrackerSession::connect_to_tracker() {
  // started_ is set before any await, so a second call, even a concurrent one, throws instead of
  // running a second scrape.
  if (started_) throw std::logic_error(to_string() + " runs only once");
  started_ = true;
  token_.throw_if_cancelled();
  // The deadline cancels the session's token; its handler holds only shared state, since it may
  // run after the session is gone.
  auto timed_out = std::make_shared<bool>(false);
  // The timeout in seconds, possibly fractional, becomes the timer's duration; a timeout of 20
  // gives a 20 s deadline.
  asio::steady_timer deadline(executor_, std::chrono::duration_cast<common::Clock::duration>(
                                             std::chrono::duration<double>(timeout_)));
  deadline.async_wait([token = token_, timed_out](const boost::system::error_code& ec) mutable {
    // An error code means the timer was cancelled after the scrape ended, so nothing is cancelled.
    if (ec) return;
    *timed_out = true;
    token.cancel();
  });
  std::optional<TrackerResponse> response;
  try {
    response = co_await run_scrape();
  } catch (const common::Cancelled&) {
    // Cancellation by cleanup, the destructor or any other holder of the token is passed on; only
    // the deadline's own cancellation turns into the timeout failure below.
    if (!*timed_out) throw;
  }
  deadline.cancel();
  // The response can be empty here only when the deadline fired, since every other early exit from
  // run_scrape throws.
  if (!response) fail("request timed out");
  // finished_ is set only on success; a failing session leaves it false.
  finished_ = true;
  co_return std::move(*response);
}

// ---- UdpSocketManager ---------------------------------------------------------------------------

struct UdpSocketManager::State {
  // A pending request: the one-shot its answer goes to, and the target it was sent to, used to
  // match the answer's source.
  struct Waiting {
    OneShot<std::string> answer;
    UdpTarget target;
  };

  explicit State(common::Executor executor)
      : executor(executor), socket(executor), logger(common::get_logger("UdpSocketManager")) {}

  void deliver(std::string data, const std::function<bool(const UdpTarget&)>& from_target) {
    // A shorter datagram cannot hold a transaction id at bytes 4 to 7, so it is dropped.
    if (data.size() < 8) return;
    const auto id = get_u32(data, 4);
    auto found = waiting.find(id);
    if (found == waiting.end()) return;
    // An answer from the wrong source is ignored and the request keeps waiting, so a datagram from
    // elsewhere that carries a pending id cannot end it.
    if (!from_target(found->second.target)) {
      logger->debug("Ignoring an answer for transaction {} from another address", id);
      return;
    }
    // The one-shot is copied out before erasing, since erasing destroys the entry. Erasing before
    // set_value means a second datagram with the same id finds no waiter.
    auto answer = found->second.answer;
    waiting.erase(found);
    answer.set_value(std::move(data));
  }

  common::Executor executor;
  udp::socket socket;
  bool closed = false;
  // Requests awaiting an answer, by transaction id. An entry lives from send_request until the
  // answer arrives, release_transaction_id, close(), or the request's exit.
  std::map<std::uint32_t, Waiting> waiting;
  // Ids handed out and not yet released, whether or not a request waits on them; new ids avoid
  // these.
  std::set<std::uint32_t> transaction_ids;
  // One SOCKS5 client per proxy endpoint, shared by all requests through that proxy.
  std::map<tcp::endpoint, std::shared_ptr<Socks5Client>> proxy_clients;
  // The wait before the first resend; each later wait doubles.
  common::Clock::duration retry_interval = std::chrono::seconds(15);
  common::Logger logger;
};

UdpSocketManager::UdpSocketManager(common::Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

UdpSocketManager::~UdpSocketManager() { close(); }

std::optional<std::string> UdpSocketManager::open() {
  auto state = state_;
  // Opening an open socket does nothing and reports success.
  if (state->socket.is_open()) return std::nullopt;
  boost::system::error_code ec;
  state->socket.open(udp::v4(), ec);
  // Bound to an ephemeral port on all IPv4 interfaces; local_port reports which one.
  if (!ec) state->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    boost::system::error_code ignored;
    state->socket.close(ignored);
    // On failure the socket is closed again and the error text returned, so a later open() can try
    // afresh.
    return ec.message();
  }
  state->closed = false;
  // The receive loop owns a shared_ptr to the state, so it can outlive the manager; close() ends
  // it through the closed flag and the closed socket.
  common::spawn_detached(state->executor, [](std::shared_ptr<State> state) -> common::awaitable<void> {
    std::array<char, 64 * 1024> datagram;
    while (!state->closed && state->socket.is_open()) {
      udp::endpoint source;
      boost::system::error_code ec;
      const auto received = co_await state->socket.async_receive_from(asio::buffer(datagram), source,
                                                                       asio::redirect_error(asio::use_awaitable, ec));
      // After close(), the pending receive completes with an error; this flag check ends the loop
      // quietly in that case.
      if (state->closed) break;
      if (ec) {
        // These two errors concern a single datagram or destination and do not end the loop. Any
        // other error stops receiving until the next open().
        if (ec == asio::error::connection_refused || ec == asio::error::message_size) continue;
        state->logger->warn("The torrent checker's UDP socket failed: {}", ec.message());
        break;
      }
      // A direct answer is accepted only by a request that was sent without a proxy to exactly
      // this source endpoint.
      state->deliver(std::string(datagram.data(), received),
                     [&source](const UdpTarget& target) { return !target.proxy && target.endpoint == source; });
    }
  }(state), "UdpSocketManager receive");
  return std::nullopt;
}

void UdpSocketManager::close() {
  auto& state = *state_;
  // The flag is set first, so the receive loop and send_request see the manager as closed before
  // the socket closes.
  state.closed = true;
  boost::system::error_code ignored;
  state.socket.close(ignored);
  for (auto& [proxy, client] : state.proxy_clients) client->close();
  state.proxy_clients.clear();
  // The waiters are moved out before any is failed, so the loop runs over a map that nothing woken
  // by set_error can change; each then fails with a runtime_error.
  auto waiting = std::move(state.waiting);
  state.waiting.clear();
  for (auto& [id, request] : waiting)
    request.answer.set_error(std::make_exception_ptr(std::runtime_error("The UDP socket was closed")));
}

// Both must hold: close() sets the flag, and a failed open() leaves the socket closed.
bool UdpSocketManager::is_open() const { return !state_->closed && state_->socket.is_open(); }

std::uint16_t UdpSocketManager::local_port() const {
  boost::system::error_code ec;
  const auto local = state_->socket.local_endpoint(ec);
  // 0 when the socket is not open or not bound.
  return ec ? 0 : local.port();
}

std::uint32_t UdpSocketManager::new_transaction_id() {
  std::uint32_t id = 0;
  do {
    // Random 32-bit ids from libsodium are redrawn until unused, so outstanding ids never collide
    // and deliver can route answers by id alone.
    id = randombytes_random();
  } while (state_->transaction_ids.contains(id));
  state_->transaction_ids.insert(id);
  return id;
}

void UdpSocketManager::release_transaction_id(std::uint32_t id) {
  state_->transaction_ids.erase(id);
  // The waiter goes too, so an answer that arrives after the release is dropped.
  state_->waiting.erase(id);
}

void UdpSocketManager::set_retry_interval(common::Clock::duration interval) { state_->retry_interval = interval; }

std::size_t UdpSocketManager::pending_requests() const { return state_->waiting.size(); }

common::awaitable<std::string> UdpSocketManager::send_request(std::string data, UdpTarget target,
                                                              std::uint32_t transaction_id, common::CancelToken token) {
  auto state = state_;
  // A request after close() fails at once.
  if (state->closed) throw std::runtime_error("The torrent checker's UDP socket is not open");

  std::shared_ptr<Socks5Client> client;
  if (target.proxy) {
    // operator[] creates an empty slot on the first request through this proxy, and the client is
    // made for that slot.
    auto& slot = state->proxy_clients[*target.proxy];
    if (!slot) {
      // Answers through the proxy name their source in the SOCKS5 header. A name sent to the
      // proxy unresolved may come back as the address it resolved to: then the port must match.
      std::weak_ptr<State> weak = state;
      slot = std::make_shared<Socks5Client>(state->executor, *target.proxy,
                                            [weak, proxy = *target.proxy](std::string data, const socks5::SocksAddress& source) {
                                              // The callback holds only a weak reference, so a
                                              // client that outlives the state delivers nothing.
                                              auto state = weak.lock();
                                              if (!state) return;
                                              state->deliver(std::move(data), [&](const UdpTarget& expected) {
                                                if (expected.proxy != proxy) return false;
                                                if (expected.address == source) return true;
                                                return !socks5::is_ipv4_literal(expected.address.host) &&
                                                       expected.address.port == source.port;
                                              });
                                            });
    }
    client = slot;
    try {
      // Cancellation is passed on and keeps the client. Any other failure drops it, but only if
      // the slot still holds this client, since another request may already have stored a new one
      // there.
      co_await client->associate_udp(token);
    } catch (const common::Cancelled&) {
      throw;
    } catch (...) {
      // A client whose association failed or ended is replaced at the next request.
      if (auto found = state->proxy_clients.find(*target.proxy);
          found != state->proxy_clients.end() && found->second == client)
        state->proxy_clients.erase(found);
      throw;
    }
  }

  // Sends one copy of the request and is called again for each resend. Through the proxy, a false
  // return or an exception becomes an error code, so both paths log and throw alike.
  const auto send = [&]() {
    boost::system::error_code ec;
    if (client) {
      bool sent = false;
      try {
        sent = client->sendto(data, target.address);
      } catch (const std::exception& error) {
        ec = asio::error::not_connected;
      }
      if (!sent && !ec) ec = asio::error::no_buffer_space;
    } else {
      // A direct target needs its resolved endpoint, which run_scrape sets whenever there is no
      // proxy.
      state->socket.send_to(asio::buffer(data), *target.endpoint, 0, ec);
    }
    if (ec) {
      state->logger->warn("Unable to write data to {}:{} - {}", target.address.host, target.address.port, ec.message());
      // The runtime_error reaches UdpTrackerSession::exchange, which turns it into the session's
      // failure.
      throw std::runtime_error(ec.message());
    }
  };

  OneShot<std::string> answer;
  // The waiter is registered before the first send, so an answer that arrives at once is not
  // missed.
  state->waiting[transaction_id] = State::Waiting{answer, target};
  // Removes the waiter when the request leaves by any path (answer, error or cancellation), unless
  // the answer already came, in which case deliver has erased it.
  struct Forget {
    std::shared_ptr<State> state;
    std::uint32_t id;
    OneShot<std::string> answer;
    ~Forget() {
      if (auto found = state->waiting.find(id); found != state->waiting.end() && !answer.done()) state->waiting.erase(found);
    }
  } forget{state, transaction_id, answer};

  // Example with the default 15 s: sends at 0, 15, 45 and 105 s. The loop ends only when an answer
  // arrives, when send throws, or when the wait ends through the token, as at the session's
  // deadline.
  auto interval = state->retry_interval;
  for (;;) {
    send();
    auto received = co_await answer.wait_for(interval, token);
    if (received) co_return std::move(*received);
    // No answer yet: the request (or its answer) may have been lost on the way.
    interval *= 2;
  }
}

// ---- UdpTrackerSession --------------------------------------------------------------------------

UdpTrackerSession::UdpTrackerSession(const SessionContext& context, std::string tracker_url, std::string host,
                                     std::uint16_t port, double timeout, std::optional<tcp::endpoint> proxy)
    : TrackerSession(context.executor, "udp", std::move(tracker_url), std::move(host), port, "", timeout),
      socket_manager_(*context.socket_manager),
      allow_private_(context.allow_private_targets),
      proxy_(std::move(proxy)) {}

// The id goes back to the manager even if the session ends in the middle of an exchange.
UdpTrackerSession::~UdpTrackerSession() { release_transaction_id(); }

// Besides cancelling, the id is released, which drops any waiter under it.
void UdpTrackerSession::cleanup() {
  TrackerSession::cleanup();
  release_transaction_id();
}

void UdpTrackerSession::draw_transaction_id() {
  // The previous id is released first, so a session holds at most one id and an answer to the
  // connect step cannot match the scrape step.
  release_transaction_id();
  transaction_id_ = socket_manager_.new_transaction_id();
}

void UdpTrackerSession::release_transaction_id() {
  if (transaction_id_) socket_manager_.release_transaction_id(*transaction_id_);
  transaction_id_.reset();
}

common::awaitable<std::string> UdpTrackerSession::exchange(std::string request, UdpTarget target, std::int32_t action) {
  std::string answer;
  try {
    // transaction_id_ must already be drawn when exchange is called.
    answer = co_await socket_manager_.send_request(std::move(request), std::move(target), *transaction_id_, token_);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    // Send and socket errors become the session's failure; cancellation stays cancellation, for
    // connect_to_tracker to judge.
    fail(error.what());
  }
  // Any answer, even an error answer, counts as contact with the tracker.
  last_contact_ = unix_now();
  const bool connect = action == ACTION_CONNECT;
  if (const auto failure = udp_answer_failure(answer, action, *transaction_id_)) {
    // Three log texts: a too-short answer (hex dump only), a failing CONNECT and a failing SCRAPE;
    // each then fails with the extracted text.
    if (answer.size() < (connect ? 16u : 8u)) {
      logger_->error("{} Invalid response for UDP {}: {}", to_string(), connect ? "CONNECT" : "SCRAPE", metadata::to_hex(answer));
    } else if (connect) {
      logger_->error("{} Error response for UDP CONNECT [{}]: {}", to_string(), metadata::to_hex(answer), *failure);
    } else {
      logger_->error("{} Error response for UDP SCRAPE: [{}] [{}]", to_string(), metadata::to_hex(answer), *failure);
    }
    fail(*failure);
  }
  co_return answer;
}

common::awaitable<TrackerResponse> UdpTrackerSession::run_scrape() {
  UdpTarget target;
  target.address = {host_, port_};
  target.proxy = proxy_;
  // Without a proxy the name is resolved here, and the target records both the endpoint and its
  // address text.
  if (!proxy_) {
    // The first IPv4 address of the name.
    udp::resolver resolver(executor_);
    auto registration = token_.on_cancel([&resolver] { resolver.cancel(); });
    boost::system::error_code ec;
    const auto results = co_await resolver.async_resolve(udp::v4(), host_, std::to_string(port_),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    token_.throw_if_cancelled();
    if (ec) fail(ec.message());
    if (results.empty()) fail("no address for " + host_);
    target.endpoint = results.begin()->endpoint();
    // The host becomes the address literal, which send_request's warnings then show.
    target.address.host = target.endpoint->address().to_string();
  }
  // Through a proxy a name travels unresolved and the exit applies its own filter; an address
  // literal is checked here as well.
  if (target.endpoint || socks5::is_ipv4_literal(host_)) {
    // A resolved endpoint or a literal host is checked; a name sent through a proxy is not.
    const auto address = target.endpoint ? target.endpoint->address() : asio::ip::address(asio::ip::make_address_v4(host_));
    if (auto refused = refused_tracker_address(address, port_, allow_private_))
      fail("tracker address refused: " + address.to_string() + " (" + *refused + ")");
  }

  // Connect.
  draw_transaction_id();
  std::string connect_request;
  // The CONNECT request is 16 bytes: the protocol's fixed initial connection id, the action and
  // the transaction id.
  put_u64(connect_request, static_cast<std::uint64_t>(INITIAL_CONNECTION_ID));
  put_u32(connect_request, static_cast<std::uint32_t>(ACTION_CONNECT));
  put_u32(connect_request, *transaction_id_);
  auto answer = co_await exchange(std::move(connect_request), target, ACTION_CONNECT);
  // exchange has checked that the answer is at least 16 bytes with a matching action and id, so
  // the connection id at bytes 8 to 15 is present.
  const auto connection_id = get_u64(answer, 8);

  // Scrape.
  draw_transaction_id();
  // The scrape request is the 16-byte header followed by the raw infohashes in list order;
  // read_udp_scrape relies on that order to map the counts back.
  std::string scrape_request;
  put_u64(scrape_request, connection_id);
  put_u32(scrape_request, static_cast<std::uint32_t>(ACTION_SCRAPE));
  put_u32(scrape_request, *transaction_id_);
  for (const auto& infohash : infohash_list_) scrape_request += infohash;
  answer = co_await exchange(std::move(scrape_request), target, ACTION_SCRAPE);
  auto read = read_udp_scrape(answer, infohash_list_, unix_now());
  if (read.failure) {
    logger_->error("{} UDP SCRAPE response mismatch: {}", to_string(), answer.size());
    fail(*read.failure);
  }
  // The id is released on success; on failure, cleanup or the destructor releases it.
  release_transaction_id();
  co_return TrackerResponse{tracker_url_, std::move(read.health)};
}

// ---- HttpTrackerSession -------------------------------------------------------------------------

HttpTrackerSession::HttpTrackerSession(const SessionContext& context, std::string tracker_url, std::string host,
                                       std::uint16_t port, std::string announce_path, double timeout,
                                       std::optional<tcp::endpoint> proxy)
    : TrackerSession(context.executor, "http", std::move(tracker_url), std::move(host), port, std::move(announce_path),
                     timeout),
      allow_private_(context.allow_private_targets),
      proxy_(std::move(proxy)) {}

HttpTrackerSession::~HttpTrackerSession() {
  // Closing the client ends any request still in flight.
  if (client_) client_->close();
}

void HttpTrackerSession::cleanup() {
  TrackerSession::cleanup();
  if (client_) client_->close();
}

std::string HttpTrackerSession::scrape_url() const {
  std::string url = "http://" + host_ + ":" + std::to_string(port_) + replace_all(announce_path_, "announce", "scrape");
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& infohash : infohash_list_) {
    url += separator;
    url += "info_hash=" + percent_encode(infohash, "");
    separator = '&';
  }
  return url;
}

common::awaitable<TrackerResponse> HttpTrackerSession::run_scrape() {
  HttpClientOptions options;
  // The HTTP client gets its own timeout equal to the session's, alongside the session deadline.
  options.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_));
  // The client's body limit is set to MAX_SCRAPE_BODY_SIZE.
  options.max_body_size = MAX_SCRAPE_BODY_SIZE;
  if (proxy_) {
    // Through a proxy only an address literal can be checked here; a name goes to the proxy
    // unresolved.
    if (socks5::is_ipv4_literal(host_)) {
      if (auto refused = refused_tracker_address(asio::ip::make_address_v4(host_), port_, allow_private_))
        fail("tracker address refused: " + host_ + " (" + *refused + ")");
    }
    options.connector = std::make_shared<Socks5Connector>(*proxy_);
  } else {
    // Direct requests use CheckedConnector, which resolves the name and checks the address before
    // connecting.
    options.connector = std::make_shared<CheckedConnector>(allow_private_);
  }
  // Kept in a member so that cleanup and the destructor can close it mid-request.
  client_ = std::make_unique<HttpClient>(executor_, std::move(options));

  HttpResponse answer;
  try {
    const auto url = scrape_url();
    answer = co_await client_->get(url, {}, token_);
  } catch (const common::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    fail(error.what());
  }
  last_contact_ = unix_now();
  // A status that the response does not count as ok fails the session with that code, and the body
  // is not parsed.
  if (!answer.ok()) {
    logger_->warn("{} HTTP SCRAPE error response code {}", to_string(), answer.status);
    fail("error code " + std::to_string(answer.status));
  }
  co_return process_scrape_response(answer.body);
}

TrackerResponse HttpTrackerSession::process_scrape_response(const std::string& body) {
  auto read = read_http_scrape(body, infohash_list_, unix_now());
  if (read.failure) {
    // Only failures reported by the tracker are logged here, at info level; other parse failures
    // only carry their text in the thrown error.
    if (read.from_tracker) logger_->info("{} Failure as reported by tracker [{}]", to_string(), *read.failure);
    fail(*read.failure);
  }
  return TrackerResponse{tracker_url_, std::move(read.health)};
}

// ---- FakeDHTSession -----------------------------------------------------------------------------

FakeDHTSession::FakeDHTSession(common::Executor executor, MetainfoLookup lookup, double timeout)
    : TrackerSession(std::move(executor), "DHT", "DHT", "DHT", 0, "", timeout), lookup_(std::move(lookup)) {}

common::awaitable<TrackerResponse> FakeDHTSession::run_scrape() {
  // Infohashes are looked up one after another. The first failed or empty lookup fails the session
  // and discards the results gathered so far.
  TrackerResponse response{"DHT", {}};
  for (const auto& infohash : infohash_list_) {
    // The lookup runs on its own, so that cancelling the session does not wait for its time-out.
    OneShot<std::optional<BencodeValue>> result;
    // The detached lookup takes its own copies of the lookup function, infohash, timeout and
    // one-shot, as the session's frame may be gone when it ends.
    common::spawn_detached(executor_, [](MetainfoLookup lookup, std::string infohash, double timeout,
                                         OneShot<std::optional<BencodeValue>> result) -> common::awaitable<void> {
      try {
        auto pending = lookup(infohash, timeout);
        auto metainfo = co_await std::move(pending);
        result.set_value(std::move(metainfo));
      } catch (...) {
        result.set_error(std::current_exception());
      }
    }(lookup_, infohash, timeout_, result), "FakeDHTSession lookup");
    std::optional<BencodeValue> metainfo;
    try {
      // Waiting with the token lets a cancel end the session at once while the lookup keeps
      // running to its own timeout.
      metainfo = co_await result.wait(token_);
    } catch (const common::Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      fail(error.what());
    }
    if (!metainfo) fail("no metainfo for " + metadata::to_hex(infohash));
    last_contact_ = unix_now();
    HealthInfo health;
    health.infohash = infohash;
    // Seeders and leechers are read from the metainfo's top-level "seeders" and "leechers"
    // integers, and are 0 when absent.
    health.seeders = metainfo->find_int("seeders").value_or(0);
    health.leechers = metainfo->find_int("leechers").value_or(0);
    health.last_check = unix_now();
    health.self_checked = true;
    response.torrent_health_list.push_back(std::move(health));
  }
  co_return response;
}

// ---- Creation -----------------------------------------------------------------------------------

std::shared_ptr<TrackerSession> create_tracker_session(const std::string& tracker_url, double timeout,
                                                       std::optional<tcp::endpoint> proxy, const SessionContext& context) {
  auto address = parse_tracker_url(tracker_url);
  // Only the "udp" scheme gives a UDP session; every other scheme gets an HTTP session, which
  // keeps the path for its scrape URL.
  if (address.scheme == "udp")
    return std::make_shared<UdpTrackerSession>(context, tracker_url, std::move(address.host), address.port, timeout,
                                               std::move(proxy));
  return std::make_shared<HttpTrackerSession>(context, tracker_url, std::move(address.host), address.port,
                                              std::move(address.path), timeout, std::move(proxy));
}

}  // namespace corvane
