// Engine settings (without the proxy password) and session counters.
#include "core/components/libtorrent/restapi/libtorrent_endpoint.hpp"

#include <charconv>

#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/one_shot.hpp"
#include "core/components/libtorrent/restapi/endpoint_helpers.hpp"

namespace corvane {

namespace {

// The "hop" query value; nothing when it is not an integer.
std::optional<int> hop_param(const RESTRequest& request) {
  // An absent "hop" defaults to "0", so only a present value can be rejected. "hop=" (empty), "2x"
  // and numbers outside int's range all give nothing, because from_chars must succeed and consume
  // the whole text.
  const auto text = request.get_param("hop").value_or("0");
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The message repeats the raw query value so the caller sees what was refused.
RESTResponse bad_hop(const RESTRequest& request) {
  return RESTResponse::error("wrong value of 'hop' parameter: " + request.get_param("hop").value_or(""),
                             http_status::BAD_REQUEST);
}

}  // namespace

LibTorrentEndpoint::LibTorrentEndpoint(common::Executor executor, DownloadManager& download_manager)
    : RESTEndpoint(std::move(executor), "LibTorrentEndpoint"), download_manager_(download_manager) {
  add_route("GET", "/settings", [this](RESTRequest& r) { return get_settings(r); },
            {{"Libtorrent"},
             "Return the engine settings of one session",
             "",
             {{"hop", "query", "integer", "the session's hop count (default 0)"}},
             {{200, "{\"hop\", \"settings\"}"}}});
  add_route("GET", "/session", [this](RESTRequest& r) { return get_session_info(r); },
            {{"Libtorrent"},
             "Return the engine counters of one session",
             "",
             {{"hop", "query", "integer", "the session's hop count (default 0)"}},
             {{200, "{\"hop\", \"session\"}"}}});
}

common::awaitable<RESTResponse> LibTorrentEndpoint::get_settings(RESTRequest& request) {
  const auto hop = hop_param(request);
  if (!hop) co_return bad_hop(request);
  nlohmann::json settings = nlohmann::json::object();
  // A hop count with no session answers 200 with an empty settings object instead of an error. Hop
  // 0 reads get_session_settings, while every other hop reads get_session_current_settings.
  if (download_manager_.has_session(*hop))
    settings = *hop == 0 ? download_manager_.get_session_settings(0) : download_manager_.get_session_current_settings(*hop);
  // The proxy credentials stay in the configuration file.
  settings.erase("proxy_password");
  co_return RESTResponse(nlohmann::json{{"hop", *hop}, {"settings", settings}});
}

common::awaitable<RESTResponse> LibTorrentEndpoint::get_session_info(RESTRequest& request) {
  const auto hop = hop_param(request);
  if (!hop) co_return bad_hop(request);
  if (!download_manager_.has_session(*hop))
    co_return RESTResponse(nlohmann::json{{"hop", *hop}, {"session", nlohmann::json::object()}});
  // Counters arrive later through the manager's stats callback. The OneShot carries the first
  // report for this hop back to this coroutine.
  OneShot<std::map<std::string, std::int64_t>> counters;
  const int wanted = *hop;
  // The callback is registered before the stats are posted, so a quick report cannot be missed.
  // Reports for other hop counts are ignored, leaving the OneShot unset.
  download_manager_.set_session_stats_callback([counters, wanted](int hops, const auto& values) mutable {
    if (hops == wanted) counters.set_value(values);
  });
  download_manager_.post_session_stats();
  // If no report for this hop comes within ten seconds, values is empty and the answer still
  // succeeds, with an empty session object.
  const auto values = co_await counters.wait_for(std::chrono::seconds(10));
  nlohmann::json session = nlohmann::json::object();
  if (values)
    for (const auto& [name, value] : *values) session[name] = value;
  co_return RESTResponse(nlohmann::json{{"hop", *hop}, {"session", session}});
}

}  // namespace corvane
