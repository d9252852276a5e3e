// Metadata routes.
#include "core/components/metadata_store/restapi/metadata_endpoint.hpp"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace corvane {

using json = nlohmann::json;
using namespace metadata;

namespace {

// Builds the route documentation shared by this group: every route is tagged "Metadata", and the
// responses map HTTP status codes to short descriptions of the answer.
RouteDoc doc(std::string summary, std::map<int, std::string> responses) {
  RouteDoc route;
  route.tags = {"Metadata"};
  route.summary = std::move(summary);
  route.responses = std::move(responses);
  return route;
}

// The key and id of a list item; nothing when they are missing or malformed.
std::optional<std::pair<std::string, std::int64_t>> item_key(const json& item) {
  if (!item.is_object() || !item.contains("public_key") || !item["public_key"].is_string() || !item.contains("id") ||
      !item["id"].is_number_integer())
    return std::nullopt;
  // The key is returned decoded from hex, so callers look entries up by the raw key; an item such
  // as {"public_key": "zz", "id": 3} yields nothing because the hex does not decode.
  auto key = from_hex(item["public_key"].get<std::string>());
  if (!key) return std::nullopt;
  return std::make_pair(*key, item["id"].get<std::int64_t>());
}

}  // namespace

// Exact, case-sensitive lookup in a fixed set of eight names, so "Title" or "public_key" is
// refused while "title" passes.
bool MetadataEndpoint::is_changeable_attribute(const std::string& name) {
  static const std::set<std::string> names = {"title",  "tags",      "tracker_info", "subscribed",
                                              "share",  "status",    "origin_id",    "json_text"};
  return names.count(name) > 0;
}

// Registers the five routes of the group: the two bulk routes on the group's root take a JSON
// array, and the others address one entry or one torrent through path parameters.
MetadataEndpoint::MetadataEndpoint(common::Executor executor, MetadataStore& mds, MetadataEndpointHooks hooks)
    : MetadataEndpointBase(std::move(executor), mds, std::move(hooks), "MetadataEndpoint") {
  add_route("PATCH", "", [this](RESTRequest& r) { return update_channel_entries(r); },
            doc("Change several entries: [{\"public_key\", \"id\", attribute: value}].",
                {{200, "[entry dictionaries]"}, {400, "bad input"}, {404, "no such entry"}}));
  add_route("DELETE", "", [this](RESTRequest& r) { return delete_channel_entries(r); },
            doc("Delete entries at once: [{\"public_key\", \"id\"}].", {{200, "[{\"public_key\", \"id\", \"state\"}]"}}));
  add_route("GET", "/torrents/{infohash}/health", [this](RESTRequest& r) { return get_torrent_health(r); },
            doc("Start a health check of a torrent.", {{200, "{\"checking\": boolean}"}}));
  add_route("PATCH", "/{public_key}/{id}", [this](RESTRequest& r) { return update_channel_entry(r); },
            doc("Change one entry.", {{200, "the entry dictionary"}, {400, "bad input"}, {404, "no such entry"}}));
  add_route("GET", "/{public_key}/{id}", [this](RESTRequest& r) { return get_channel_entries(r); },
            doc("One entry.", {{200, "the entry dictionary"}, {404, "entry not found in database"}}));
}

// Lookup, checks and update all run inside one write transaction, and commit() is reached only
// after update_properties succeeds, so every early error return leaves nothing committed. Both
// callers reach this method through run_threaded, so it runs on the database worker.
RESTResponse MetadataEndpoint::update_entry(const std::string& public_key, std::int64_t id, const json& changes) {
  db::Transaction transaction(mds_.database(), db::TransactionMode::Write);
  auto entry = mds_.find_entry(public_key, id);
  if (!entry)
    return RESTResponse::error("Object with the specified pk+id could not be found.", http_status::NOT_FOUND);
  // Only known attributes reach the store; the names map to fixed columns there.
  bool signed_change = false;
  // Every name must be changeable, and the first unknown one ends the whole request with 400. Only
  // a signed attribute whose value differs makes the change signed: sending {"title": "A"} for an
  // entry already titled "A" is no signed change.
  for (const auto& [name, value] : changes.items()) {
    if (!is_changeable_attribute(name))
      return RESTResponse::error("Unknown or unchangeable attribute: " + name, http_status::BAD_REQUEST);
    if (!is_signed_attribute(entry->metadata_type, name)) continue;
    const auto* column = find_entry_attribute(name);
    // The current value is compared only when both sides are strings or both are 64-bit integers;
    // any other pairing, such as a number sent for a string column, counts as a change.
    const auto current = column->get(*entry);
    if (value.is_string() && std::holds_alternative<std::string>(current) && value.get<std::string>() == std::get<std::string>(current))
      continue;
    if (value.is_number_integer() && std::holds_alternative<std::int64_t>(current) &&
        value.get<std::int64_t>() == std::get<std::int64_t>(current))
      continue;
    signed_change = true;
  }
  // A real change to a signed attribute forbids setting status in the same request, and it is
  // refused for legacy entries and for entries the store does not count as personal.
  if (signed_change) {
    if (changes.contains("status"))
      return RESTResponse::error("Cannot set status manually when changing signed attributes.", http_status::BAD_REQUEST);
    if (entry->status == LEGACY_ENTRY)
      return RESTResponse::error("Changing parameters of legacy entries is not supported.", http_status::BAD_REQUEST);
    if (!mds_.is_personal(*entry))
      return RESTResponse::error("Changing signed parameters in non-personal entries is not supported.",
                                 http_status::BAD_REQUEST);
  }
  // Only std::invalid_argument from the store becomes a 400 with its message; other exceptions
  // propagate.
  try {
    auto updated = mds_.update_properties(*entry, changes);
    transaction.commit();
    // The dictionary converts to a 200 answer whose body is that JSON, which
    // update_channel_entries relies on when it reparses answer.body.
    return mds_.to_simple_dict(updated);
  } catch (const std::invalid_argument& error) {
    return RESTResponse::error(error.what(), http_status::BAD_REQUEST);
  }
}

// The whole array is copied into the worker lambda, which runs on the database thread. Each item
// is applied in order with its own transaction. The first failing item ends the loop with its
// error, so items before it stay changed; a malformed key or id gives 404.
common::awaitable<RESTResponse> MetadataEndpoint::update_channel_entries(RESTRequest& request) {
  const auto body = request.json_body();
  if (!body || !body->is_array()) co_return RESTResponse::error("Bad JSON", http_status::BAD_REQUEST);
  auto work = [this, items = *body]() -> RESTResponse {
    json results = json::array();
    for (const auto& item : items) {
      const auto key = item_key(item);
      if (!key) return RESTResponse::error("Object with the specified pk+id could not be found.", http_status::NOT_FOUND);
      // The key and id only address the entry; left in, they would be refused as unchangeable
      // attribute names.
      auto changes = item;
      changes.erase("public_key");
      changes.erase("id");
      auto answer = update_entry(key->first, key->second, changes);
      if (answer.status != http_status::OK) return answer;
      // Each successful answer carries the updated entry as its JSON body, which is parsed back so
      // all entries can be collected into one array.
      results.push_back(json::parse(answer.body));
    }
    return results;
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  co_return co_await std::move(pending);
}

// Deletes items in array order on the database thread. A collection goes through delete_collection
// with the flag set, and other entries go through delete_entry. The answer echoes each item's own
// hex key and id with the state "Deleted".
common::awaitable<RESTResponse> MetadataEndpoint::delete_channel_entries(RESTRequest& request) {
  const auto body = request.json_body();
  if (!body || !body->is_array()) co_return RESTResponse::error("Bad JSON", http_status::BAD_REQUEST);
  auto work = [this, items = *body]() -> RESTResponse {
    json results = json::array();
    for (const auto& item : items) {
      const auto key = item_key(item);
      std::optional<ChannelNode> entry;
      if (key) entry = mds_.find_entry(key->first, key->second);
      // A missing entry and a malformed item both end here with 400; the message shows the item's
      // integer id, or 0 when it has none, e.g. "Entry 0 not found".
      if (!entry) {
        // Entries before this one stay deleted.
        const auto id = item.is_object() && item.contains("id") && item["id"].is_number_integer()
                            ? item["id"].get<std::int64_t>()
                            : 0;
        return RESTResponse::error(fmt::format("Entry {} not found", id), http_status::BAD_REQUEST);
      }
      if (is_collection(entry->metadata_type)) mds_.delete_collection(*entry, true);
      else mds_.delete_entry(*entry);
      results.push_back({{"public_key", item["public_key"]}, {"id", item["id"]}, {"state", "Deleted"}});
    }
    return results;
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  co_return co_await std::move(pending);
}

// Answers 404 before any database work when the path key is not hex or the id is not a whole
// number, and 400 when the body is not a JSON object.
common::awaitable<RESTResponse> MetadataEndpoint::update_channel_entry(RESTRequest& request) {
  const auto key = from_hex(request.match_info.at("public_key"));
  const auto id = parse_id(request.match_info.at("id"));
  if (!key || !id)
    co_return RESTResponse::error("Object with the specified pk+id could not be found.", http_status::NOT_FOUND);
  const auto body = request.json_body();
  if (!body || !body->is_object()) co_return RESTResponse::error("Bad JSON input data", http_status::BAD_REQUEST);
  auto work = [this, key = *key, id = *id, changes = *body] { return update_entry(key, id, changes); };
  auto pending = mds_.database().run_threaded(std::move(work));
  co_return co_await std::move(pending);
}

// Uses the same path checks as update_channel_entry, then does a lookup on the database thread
// that answers with the entry dictionary or 404.
common::awaitable<RESTResponse> MetadataEndpoint::get_channel_entries(RESTRequest& request) {
  const auto key = from_hex(request.match_info.at("public_key"));
  const auto id = parse_id(request.match_info.at("id"));
  if (!key || !id) co_return RESTResponse::error("entry not found in database", http_status::NOT_FOUND);
  auto work = [this, key = *key, id = *id]() -> RESTResponse {
    auto entry = mds_.find_entry(key, id);
    if (!entry) return RESTResponse::error("entry not found in database", http_status::NOT_FOUND);
    return mds_.to_simple_dict(*entry);
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  co_return co_await std::move(pending);
}

// The time-out defaults to 20 seconds. A given value must be a plain decimal from 0 to 3600 with
// no sign or spaces, so "90" gives 90, while "+90", "4000" or "" give 400.
common::awaitable<RESTResponse> MetadataEndpoint::get_torrent_health(RESTRequest& request) {
  int timeout = 20;
  if (auto text = request.get_param("timeout")) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || error != std::errc() || end != text->data() + text->size() || value > 3600 || value < 0)
      co_return RESTResponse::error("Error processing timeout parameter: invalid integer: '" + *text + "'",
                                    http_status::BAD_REQUEST);
    timeout = static_cast<int>(value);
  }
  const auto infohash = from_hex(request.match_info.at("infohash"));
  // The infohash must decode from hex to exactly INFOHASH_SIZE bytes.
  if (!infohash || infohash->size() != INFOHASH_SIZE) co_return RESTResponse::error("Invalid infohash", http_status::BAD_REQUEST);
  // Without the torrent checker the answer is {"checking": false}; otherwise the check is only
  // started, not awaited, and the answer reports it as running.
  if (!hooks_.check_health) co_return json{{"checking", false}};
  hooks_.check_health(*infohash, timeout);
  co_return json{{"checking", true}};
}

}  // namespace corvane
