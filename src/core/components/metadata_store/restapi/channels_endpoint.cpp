// Channel routes. Database work runs on the store's worker threads; every value from the
// request reaches the store as a bound value or through the fixed column list.
#include "core/components/metadata_store/restapi/channels_endpoint.hpp"

#include <sodium.h>

#include <libtorrent/magnet_uri.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "core/components/metadata_store/db/torrent_description.hpp"
#include "core/errors.hpp"

namespace corvane {

using json = nlohmann::json;
using namespace metadata;
namespace fs = std::filesystem;

namespace {

// Returns the raw bytes of standard base64 text, or nothing when libsodium rejects the input.
// Decoded output is never longer than its base64 input, so a buffer the size of the text always
// suffices; it is then cut to the decoded length. For example, 8 characters of input decode to at
// most 6 bytes, and the 8-byte buffer shrinks to 6.
std::optional<std::string> decode_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  // Spaces, carriage returns, newlines and tabs are skipped, so line-wrapped base64 still decodes.
  // A non-zero return means the text is malformed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        " \r\n\t", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

// Each char is cast to unsigned char before std::tolower, because passing a negative char value (a
// byte of 0x80 or above) to tolower is undefined behaviour.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Checks the prefix only, since rfind from position 0 can match nowhere but the start. Case is
// ignored: "Image/PNG" passes, while "text/image/x" fails.
bool is_image_type(const std::string& type) { return lower(type).rfind("image/", 0) == 0; }

// Builds the route documentation, with every route filed under the "Metadata" tag.
RouteDoc doc(std::string summary, std::map<int, std::string> responses, std::vector<ParameterDoc> parameters = {}) {
  RouteDoc route;
  route.tags = {"Metadata"};
  route.summary = std::move(summary);
  route.responses = std::move(responses);
  route.parameters = std::move(parameters);
  return route;
}

// Built once, on the first call, as a function-local static and shared by the three listing
// routes. It only documents the parameters; the values themselves are parsed by
// sanitize_parameters.
const std::vector<ParameterDoc>& listing_parameters() {
  static const std::vector<ParameterDoc> parameters = {
      {"first", "query", "integer", "first row, counted from 1 (default 1)"},
      {"last", "query", "integer", "last row, inclusive (default 50)"},
      {"sort_by", "query", "string", "category, name, size, infohash, date, created, status, torrents, votes, subscribed, health"},
      {"sort_desc", "query", "integer", "> 0 sorts descending (default 1)"},
      {"txt_filter", "query", "string", "full-text expression"},
      {"hide_xxx", "query", "integer", "> 0 hides adult entries"},
      {"category", "query", "string", "exact category"},
      {"exclude_deleted", "query", "integer", "> 0 hides entries marked for deletion"},
      {"metadata_type", "query", "string", "repeatable: empty, channel, torrent, 400, 300 or 220"},
      {"include_total", "query", "string", "any non-empty value adds the total count"},
  };
  return parameters;
}

}  // namespace

// Each handler lambda captures this, so the endpoint must outlive its registered routes. Every
// route below the base path takes channel_pk and channel_id, and path_target parses them.
ChannelsEndpoint::ChannelsEndpoint(common::Executor executor, MetadataStore& mds, MetadataEndpointHooks hooks)
    : MetadataEndpointBase(std::move(executor), mds, std::move(hooks), "ChannelsEndpoint") {
  add_route("GET", "", [this](RESTRequest& r) { return get_channels(r); },
            doc("List channels.", {{200, "{\"results\": [...], \"first\", \"last\", \"sort_by\", \"sort_desc\"}"}},
                listing_parameters()));
  add_route("GET", "/popular_torrents", [this](RESTRequest& r) { return get_popular_torrents(r); },
            doc("Torrents with the most peers among recently checked ones.", {{200, "{\"results\", \"first\", \"last\"}"}},
                listing_parameters()));
  // Serves both channels and collections: the same pair of a public key and an id names either
  // one.
  add_route("GET", "/{channel_pk}/{channel_id}", [this](RESTRequest& r) { return get_channel_contents(r); },
            doc("Contents of a channel or collection.", {{200, "{\"results\": [...], ...}"}}, listing_parameters()));
  add_route("GET", "/{channel_pk}/{channel_id}/description", [this](RESTRequest& r) { return get_description(r); },
            doc("The description JSON of a channel.", {{200, "the stored JSON object or {}"}}));
  add_route("PUT", "/{channel_pk}/{channel_id}/description", [this](RESTRequest& r) { return put_description(r); },
            doc("Set the description of an own channel.", {{200, "the stored JSON object"}},
                {{"description_text", "body", "string", "the text", true}}));
  add_route("GET", "/{channel_pk}/{channel_id}/thumbnail", [this](RESTRequest& r) { return get_thumbnail(r); },
            doc("The thumbnail image of a channel.", {{200, "image bytes"}, {400, "no thumbnail"}}));
  add_route("PUT", "/{channel_pk}/{channel_id}/thumbnail", [this](RESTRequest& r) { return put_thumbnail(r); },
            doc("Set the thumbnail of an own channel (image bytes, image MIME type).", {{201, "stored"}}));
  add_route("POST", "/{channel_pk}/{channel_id}/copy", [this](RESTRequest& r) { return copy_channel(r); },
            doc("Copy entries into an own channel.", {{200, "[entry dictionaries]"}, {404, "target not found"}}));
  add_route("POST", "/{channel_pk}/{channel_id}/channels", [this](RESTRequest& r) { return create_channel(r); },
            doc("Create an own channel.", {{200, "{\"results\": [channel]}"}}));
  add_route("POST", "/{channel_pk}/{channel_id}/collections", [this](RESTRequest& r) { return create_collection(r); },
            doc("Create a collection in an own channel.", {{200, "{\"results\": [collection]}"}}));
  add_route("PUT", "/{channel_pk}/{channel_id}/torrents", [this](RESTRequest& r) { return add_torrent_to_channel(r); },
            doc("Add torrents by file (base64), link or directory.", {{200, "{\"added\": count}"}, {404, "unknown channel"}}));
  add_route("GET", "/{channel_pk}/{channel_id}/commit", [this](RESTRequest& r) { return is_channel_dirty(r); },
            doc("Whether own entries await a commit.", {{200, "{\"dirty\": boolean}"}}));
  add_route("POST", "/{channel_pk}/{channel_id}/commit", [this](RESTRequest& r) { return commit_channel(r); },
            doc("Publish the changes of the own channels (id 0: all of them) as new channel files.",
                {{200, "{\"success\": true}"}, {404, "{\"success\": false}"}}));
}

// Returns either the parsed key and id or the 400 response to send, and handlers return that
// response first. The key is checked before the id, so a request where both are bad reports the
// key.
std::variant<ChannelsEndpoint::Target, RESTResponse> ChannelsEndpoint::path_target(const RESTRequest& request) const {
  const auto key = channel_key(request.match_info.at("channel_pk"));
  if (!key) return RESTResponse::error("Invalid public key", http_status::BAD_REQUEST);
  const auto id = parse_id(request.match_info.at("channel_id"));
  if (!id) return RESTResponse::error("Invalid channel id", http_status::BAD_REQUEST);
  return Target{*key, *id};
}

// Lists channels from the local store. The client's sort and range parameters are kept, but the
// type and origin filters are replaced below.
common::awaitable<RESTResponse> ChannelsEndpoint::get_channels(RESTRequest& request) {
  SanitizedParameters parameters;
  // sanitize_parameters signals a bad parameter with std::invalid_argument, and its message is
  // passed on in the 400 text.
  try {
    parameters = sanitize_parameters(request);
  } catch (const std::invalid_argument& error) {
    co_return RESTResponse::error(std::string("Error processing request parameters: ") + error.what(),
                                  http_status::BAD_REQUEST);
  }
  // Any metadata_type or origin sent by the client is overwritten here, so this route only ever
  // returns CHANNEL_TORRENT entries whose origin_id is 0.
  parameters.query.metadata_type = std::vector<std::int64_t>{CHANNEL_TORRENT};
  parameters.query.origin_id = 0;
  parameters.query.cls = CHANNEL_TORRENT;
  // Only the presence of the parameter is tested, so "?subscribed=0" also limits the list to
  // subscribed channels.
  if (request.has_param("subscribed")) parameters.query.subscribed = true;

  // The parameters are captured by value because the lambda runs on a worker thread after this
  // coroutine has suspended.
  auto work = [this, parameters] {
    json answer;
    const auto channels = mds_.get_entries(parameters.query);
    json results = json::array();
    for (const auto& channel : channels) {
      auto dict = mds_.to_simple_dict(channel);
      // Progress is computed only for subscribed channels in the "Updating" state. A failure there
      // is logged and the channel is listed without progress, so one bad channel does not fail the
      // whole listing.
      if (channel.subscribed && dict["state"] == "Updating") {
        try {
          dict["progress"] = mds_.compute_channel_update_progress(channel);
        } catch (const std::exception& error) {
          logger_->error("Error during channel update progress computation: {}", error.what());
        }
      }
      results.push_back(std::move(dict));
    }
    answer["results"] = std::move(results);
    // The total count costs a second query and runs only when include_total was given.
    if (parameters.include_total) answer["total"] = mds_.get_total_count(parameters.query);
    return answer;
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  json answer = co_await std::move(pending);
  // A subscribed channel whose torrent is being fetched shows as downloading.
  if (hooks_.is_downloading) {
    for (auto& channel : answer["results"]) {
      // value() falls back to its default when the key is missing, so an entry without
      // "subscribed" or "state" is simply skipped.
      if (!channel.value("subscribed", false) || channel.value("state", "") != "Searching for metainfo") continue;
      // An infohash that from_hex cannot decode leaves the state unchanged.
      const auto infohash = from_hex(channel["infohash"].get<std::string>());
      if (infohash && hooks_.is_downloading(*infohash)) channel["state"] = "Downloading";
    }
  }
  // The response echoes the range and sort that were actually used after sanitizing, not the raw
  // request values.
  answer["first"] = parameters.query.first;
  answer["last"] = *parameters.query.last;
  answer["sort_by"] = parameters.sort_by ? json(*parameters.sort_by) : json(nullptr);
  // sort_desc goes back as 1 or 0, the same form the request uses.
  answer["sort_desc"] = parameters.query.sort_desc ? 1 : 0;
  co_return answer;
}

// Popular torrents: the client's type filter is replaced with REGULAR_TORRENT, and the popular
// flag is forced on.
common::awaitable<RESTResponse> ChannelsEndpoint::get_popular_torrents(RESTRequest& request) {
  SanitizedParameters parameters;
  try {
    parameters = sanitize_parameters(request);
  } catch (const std::invalid_argument& error) {
    co_return RESTResponse::error(std::string("Error processing request parameters: ") + error.what(),
                                  http_status::BAD_REQUEST);
  }
  parameters.query.metadata_type = std::vector<std::int64_t>{REGULAR_TORRENT};
  parameters.query.popular = true;
  auto work = [this, parameters] { return entry_list(mds_.get_entries(parameters.query)); };
  auto pending = mds_.database().run_threaded(std::move(work));
  json results = co_await std::move(pending);
  // The rules queue is awaited before progress and statements are attached, so the results reflect
  // its outcome.
  co_await process_rules_queue();
  add_download_progress(results);
  co_await add_statements(results, parameters.query.hide_xxx);
  json answer;
  answer["results"] = std::move(results);
  answer["first"] = parameters.query.first;
  answer["last"] = *parameters.query.last;
  co_return answer;
}

// The path is validated before the query parameters, so a bad key or id gives its own 400 before
// any parameter error.
common::awaitable<RESTResponse> ChannelsEndpoint::get_channel_contents(RESTRequest& request) {
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto [key, id] = std::get<Target>(target);
  SanitizedParameters parameters;
  try {
    parameters = sanitize_parameters(request);
  } catch (const std::invalid_argument& error) {
    co_return RESTResponse::error(std::string("Error processing request parameters: ") + error.what(),
                                  http_status::BAD_REQUEST);
  }
  parameters.query.channel_pk = key.empty() ? std::string(1, '\0') : key;
  // The id from the path becomes the origin filter of the query, and the key from the path becomes
  // its channel_pk.
  parameters.query.origin_id = id;
  json answer;
  bool answered = false;
  if (parameters.remote && hooks_.remote_channel_contents) {
    // The peers that hold the channel answer; without them the local copy does.
    auto remote = hooks_.remote_channel_contents(parameters.query.to_json());
    auto results = co_await std::move(remote);
    // When the hook yields nothing, the local store answers instead. A remote answer carries no
    // "total", even when include_total was given.
    if (results) {
      answer["results"] = std::move(*results);
      answered = true;
    }
  }
  if (!answered) {
    auto work = [this, parameters] {
      json local;
      local["results"] = entry_list(mds_.get_entries(parameters.query));
      if (parameters.include_total) local["total"] = mds_.get_total_count(parameters.query);
      return local;
    };
    auto pending = mds_.database().run_threaded(std::move(work));
    answer = co_await std::move(pending);
  }
  // Remote and local results take the same route from here: rules queue, download progress,
  // statements, then the echoed range and sort.
  co_await process_rules_queue();
  add_download_progress(answer["results"]);
  co_await add_statements(answer["results"], parameters.query.hide_xxx);
  answer["first"] = parameters.query.first;
  answer["last"] = *parameters.query.last;
  answer["sort_by"] = parameters.sort_by ? json(*parameters.sort_by) : json(nullptr);
  answer["sort_desc"] = parameters.query.sort_desc ? 1 : 0;
  co_return answer;
}

// Reads the stored description text of one channel or collection.
common::awaitable<RESTResponse> ChannelsEndpoint::get_description(RESTRequest& request) {
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto [key, id] = std::get<Target>(target);
  auto work = [this, key = key, id = id]() -> std::optional<std::string> {
    EntriesQuery query;
    query.metadata_type = std::vector<std::int64_t>{CHANNEL_DESCRIPTION};
    query.channel_pk = key;
    query.origin_id = id;
    query.sort_desc = false;
    // An ascending sort with last set to 1 keeps at most a single row, the first in sort order.
    query.last = 1;
    const auto found = mds_.get_entries(query);
    if (found.empty()) return std::nullopt;
    return found.front().json_text;
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  const auto text = co_await std::move(pending);
  // A missing description gives an empty object with status 200, not an error.
  if (!text) co_return json::object();
  // Passing false turns off exceptions, so text that is not valid JSON yields a discarded value.
  // Valid JSON that is not an object, such as an array, is also answered with {}.
  auto parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    logger_->warn("A channel description is not a JSON object");
    co_return json::object();
  }
  co_return parsed;
}

// Checks run in order: a JSON object body, a string description_text, then ownership. A request
// with a foreign key and a good body therefore gets the ownership 400.
common::awaitable<RESTResponse> ChannelsEndpoint::put_description(RESTRequest& request) {
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto [key, id] = std::get<Target>(target);
  const auto body = request.json_body();
  if (!body || !body->is_object()) co_return RESTResponse::error("Bad JSON", http_status::BAD_REQUEST);
  if (!body->contains("description_text") || !(*body)["description_text"].is_string())
    co_return RESTResponse::error("description_text parameter missing", http_status::BAD_REQUEST);
  if (key != mds_.my_public_key())
    co_return RESTResponse::error("Changing signed parameters in non-personal entries is not supported.",
                                  http_status::BAD_REQUEST);
  // Only description_text is kept. Any other keys in the body are dropped, and the stored text is
  // this object's dump, for example {"description_text":"hi"}.
  json stored = {{"description_text", (*body)["description_text"]}};
  auto work = [this, key = key, id = id, text = stored.dump()] {
    // The lookup and the update or insert happen inside one write transaction, which is committed
    // only after the entry is written.
    db::Transaction transaction(mds_.database(), db::TransactionMode::Write);
    EntriesQuery query;
    query.metadata_type = std::vector<std::int64_t>{CHANNEL_DESCRIPTION};
    query.channel_pk = key;
    query.origin_id = id;
    query.sort_desc = false;
    query.last = 1;
    const auto found = mds_.get_entries(query);
    // The existing description row is updated in place. Without one, a new entry is created with
    // status NEW under the path's id.
    if (!found.empty()) {
      mds_.update_properties(found.front(), json{{"json_text", text}});
    } else {
      EntryInit init;
      init.values.metadata_type = CHANNEL_DESCRIPTION;
      init.values.json_text = text;
      init.values.origin_id = id;
      init.values.status = NEW;
      mds_.create_entry(std::move(init));
    }
    transaction.commit();
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  co_await std::move(pending);
  // The response is the object that was sent for storage; it is not read back from the store.
  co_return stored;
}

// Serves the first CHANNEL_THUMBNAIL entry of the target, found with the same single-row query
// used for descriptions.
common::awaitable<RESTResponse> ChannelsEndpoint::get_thumbnail(RESTRequest& request) {
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto [key, id] = std::get<Target>(target);
  auto work = [this, key = key, id = id]() -> std::optional<ChannelNode> {
    EntriesQuery query;
    query.metadata_type = std::vector<std::int64_t>{CHANNEL_THUMBNAIL};
    query.channel_pk = key;
    query.origin_id = id;
    query.sort_desc = false;
    query.last = 1;
    const auto found = mds_.get_entries(query);
    if (found.empty()) return std::nullopt;
    return found.front();
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  const auto thumbnail = co_await std::move(pending);
  // Only images are served, and the browser is told not to guess another type.
  if (!thumbnail || !is_image_type(thumbnail->data_type))
    co_return RESTResponse::raw("", "text/plain", http_status::BAD_REQUEST);
  // The bytes go out with the MIME type stored alongside them.
  auto response = RESTResponse::raw(thumbnail->binary_data, thumbnail->data_type);
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  co_return response;
}

// Stores the raw request body as the thumbnail. Its type comes from the Content-Type header, with
// everything after ';' dropped and the rest lower-cased: "Image/PNG; q=1" becomes "image/png".
common::awaitable<RESTResponse> ChannelsEndpoint::put_thumbnail(RESTRequest& request) {
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto [key, id] = std::get<Target>(target);
  // A missing header gives an empty type, which the image check then rejects.
  const auto type = request.header("content-type").value_or("");
  const auto mime = lower(type.substr(0, type.find(';')));
  // The type is checked before ownership, so a non-image upload to a foreign channel reports the
  // type error.
  if (!is_image_type(mime)) co_return RESTResponse::error("The thumbnail must be an image", http_status::BAD_REQUEST);
  if (key != mds_.my_public_key())
    co_return RESTResponse::error("Changing signed parameters in non-personal entries is not supported.",
                                  http_status::BAD_REQUEST);
  // The body is copied into the lambda, because the request is not touched once the work runs on a
  // worker thread.
  auto work = [this, key = key, id = id, mime, data = request.body] {
    db::Transaction transaction(mds_.database(), db::TransactionMode::Write);
    EntriesQuery query;
    query.metadata_type = std::vector<std::int64_t>{CHANNEL_THUMBNAIL};
    query.channel_pk = key;
    query.origin_id = id;
    query.sort_desc = false;
    query.last = 1;
    const auto found = mds_.get_entries(query);
    // The single thumbnail row of the target is reused when one exists; otherwise a NEW entry is
    // created.
    if (!found.empty()) {
      mds_.update_properties(found.front(), json{{"binary_data", to_hex(data)}, {"data_type", mime}});
    } else {
      EntryInit init;
      init.values.metadata_type = CHANNEL_THUMBNAIL;
      init.values.binary_data = data;
      init.values.data_type = mime;
      init.values.origin_id = id;
      init.values.status = NEW;
      mds_.create_entry(std::move(init));
    }
    transaction.commit();
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  co_await std::move(pending);
  // Success is a 201 with an empty text body.
  co_return RESTResponse::raw("", "text/plain", 201);
}

// The body must be a JSON array of objects, each holding a hex "public_key" and an integer "id"
// that together name a source entry.
common::awaitable<RESTResponse> ChannelsEndpoint::copy_channel(RESTRequest& request) {
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto [key, id] = std::get<Target>(target);
  const auto body = request.json_body();
  if (!body || !body->is_array()) co_return RESTResponse::error("Bad JSON", http_status::BAD_REQUEST);

  auto work = [this, key = key, id = id, sources = *body]() -> RESTResponse {
    db::Transaction transaction(mds_.database(), db::TransactionMode::Write);
    // Copying to the root of the own channel (id 0 with our own key) needs no target entry. Any
    // other target must exist and be a collection, or the answer is 404.
    const bool own_root = id == 0 && key == mds_.my_public_key();
    std::optional<ChannelNode> target_node;
    if (!own_root) {
      auto found = mds_.find_entry(key, id);
      if (!found || !is_collection(found->metadata_type))
        return RESTResponse::error("Target channel not found", http_status::NOT_FOUND);
      target_node = found;
    }
    json copies = json::array();
    // An item that is malformed, has a key that is not valid hex, or names no stored entry is
    // handled as "not found".
    for (const auto& item : sources) {
      std::optional<ChannelNode> source;
      if (item.is_object() && item.contains("public_key") && item["public_key"].is_string() && item.contains("id") &&
          item["id"].is_number_integer()) {
        if (auto source_key = from_hex(item["public_key"].get<std::string>()))
          source = mds_.find_entry(*source_key, item["id"].get<std::int64_t>());
      }
      if (!source) {
        // Copies made before stay: answer with the error.
        transaction.commit();
        return RESTResponse::error("Source entry not found", http_status::BAD_REQUEST);
      }
      ChannelNode copy;
      // A collection source becomes a new channel named after its title when the target is the
      // root (id 0). Otherwise it becomes a NEW collection node under the target, keeping the
      // title, tags and entry count.
      if (is_collection(source->metadata_type)) {
        if (id == 0) {
          copy = mds_.create_channel(source->title);
        } else {
          EntryInit init;
          init.values.metadata_type = COLLECTION_NODE;
          init.values.title = source->title;
          init.values.tags = source->tags;
          init.values.num_entries = source->num_entries;
          init.values.origin_id = id;
          init.values.status = NEW;
          copy = mds_.create_entry(std::move(init));
        }
        // The children that actual_contents returns for the source are copied under the new node,
        // one make_copy call each.
        for (const auto& child : mds_.actual_contents(*source)) mds_.make_copy(child, copy.id_);
      } else {
        // Any other entry is copied straight under the target id.
        copy = mds_.make_copy(*source, id);
      }
      // Only the top-level copies are listed in the response; copied children are not.
      copies.push_back(mds_.to_simple_dict(copy));
    }
    transaction.commit();
    return copies;
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  co_return co_await std::move(pending);
}

// The new channel is created with an empty second argument and with the id from the path as its
// last argument.
common::awaitable<RESTResponse> ChannelsEndpoint::create_channel(RESTRequest& request) {
  // Built before the co_await: GCC 12 mishandles closures made inside one.
  std::function<ChannelNode(const std::string&, std::int64_t)> create = [this](const std::string& name,
                                                                               std::int64_t id) {
    return mds_.create_channel(name, "", id);
  };
  auto pending = create_node(request, "New channel", std::move(create));
  co_return co_await std::move(pending);
}

common::awaitable<RESTResponse> ChannelsEndpoint::create_collection(RESTRequest& request) {
  std::function<ChannelNode(const std::string&, std::int64_t)> create = [this](const std::string& name,
                                                                               std::int64_t id) {
    return mds_.create_collection(name, id);
  };
  auto pending = create_node(request, "New collection", std::move(create));
  co_return co_await std::move(pending);
}

// A new channel or collection under the target, named by the body's "name" when it has one.
common::awaitable<RESTResponse> ChannelsEndpoint::create_node(
    RESTRequest& request, std::string name, std::function<ChannelNode(const std::string&, std::int64_t)> create) {
  // Only the id of the path is used here. The key is validated by path_target and then ignored.
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto id = std::get<Target>(target).id;
  const auto body = request.json_body();
  // A missing, non-JSON or nameless body keeps the default name given by the caller, such as "New
  // channel".
  if (body && body->is_object() && body->contains("name") && (*body)["name"].is_string())
    name = (*body)["name"].get<std::string>();
  auto work = [this, id, name, create = std::move(create)] {
    json results = json::array();
    // The answer wraps the single created node in a "results" array.
    results.push_back(mds_.to_simple_dict(create(name, id)));
    return json{{"results", results}};
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  co_return co_await std::move(pending);
}

// Looks up the target collection first, so an unknown or non-collection target gives 404 before
// the body is read.
common::awaitable<RESTResponse> ChannelsEndpoint::add_torrent_to_channel(RESTRequest& request) {
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto [key, id] = std::get<Target>(target);
  auto find_collection = [this, key = key, id = id]() -> std::optional<ChannelNode> {
    auto found = mds_.find_entry(key, id);
    if (!found || !is_collection(found->metadata_type)) return std::nullopt;
    return found;
  };
  auto pending_collection = mds_.database().run_threaded(find_collection);
  const auto collection = co_await std::move(pending_collection);
  if (!collection) co_return RESTResponse::error("Unknown channel", http_status::NOT_FOUND);

  const auto parsed = request.json_body();
  // A body that is not a JSON object counts as empty and ends in "torrent parameter missing".
  const json body = parsed && parsed->is_object() ? *parsed : json::object();
  json extra = json::object();
  // An empty description is not forwarded to the store.
  if (body.contains("description") && body["description"].is_string() && !body["description"].get<std::string>().empty())
    extra["description"] = body["description"];

  // Sources are tried in a fixed order: "uri" first, then "torrents_dir", then a base64 "torrent".
  if (body.contains("uri") && body["uri"].is_string()) {
    const auto uri = body["uri"].get<std::string>();
    // The scheme is the text before the first ':', lower-cased. A uri without a colon is
    // lower-cased whole and usually lands in "unknown uri type".
    const auto scheme = lower(uri.substr(0, uri.find(':')));
    std::string metainfo;
    if (scheme == "http" || scheme == "https") {
      if (!hooks_.fetch_url) co_return RESTResponse::error("Cannot fetch " + uri + ": no download engine", http_status::BAD_REQUEST);
      std::exception_ptr failure;
      // Any std::exception from the hook or from the awaited fetch is captured and turned into a
      // 400 that carries its message.
      try {
        auto fetch = hooks_.fetch_url(uri);
        metainfo = co_await std::move(fetch);
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          co_return RESTResponse::error("Cannot fetch " + uri + ": " + error.what(), http_status::BAD_REQUEST);
        }
      }
    } else if (scheme == "magnet") {
      lt::error_code error;
      const auto params = lt::parse_magnet_uri(uri, error);
      // get_best picks the v2 hash when the link has one and the v1 hash otherwise. An all-zero
      // hash means the link named no usable hash.
      const auto hash = params.info_hashes.get_best();
      if (error || hash.is_all_zeros()) co_return RESTResponse::error("Invalid magnet link: " + uri, http_status::BAD_REQUEST);
      // The raw hash bytes are used as the infohash: 20 bytes for v1, 32 for v2.
      const std::string infohash(hash.data(), hash.size());
      // A torrent already in the personal channel, or one that copy_torrent_from_infohash can copy
      // from a known entry, counts as added without fetching its metainfo.
      auto known = [this, collection = *collection, infohash] {
        if (mds_.torrent_exists_in_personal_channel(infohash)) return true;
        return mds_.copy_torrent_from_infohash(collection, infohash).has_value();
      };
      auto pending_known = mds_.database().run_threaded(known);
      const bool already_known = co_await std::move(pending_known);
      if (already_known) co_return json{{"added", 1}};
      std::optional<std::string> fetched;
      // Without a fetch hook the result stays empty and is reported like a timeout.
      if (hooks_.fetch_metainfo) {
        auto fetch = hooks_.fetch_metainfo(infohash, uri);
        fetched = co_await std::move(fetch);
      }
      // This failure is plain text, unlike the JSON errors above.
      if (!fetched) co_return RESTResponse::raw("Metainfo request for " + uri + " timed out.", "text/plain", http_status::BAD_REQUEST);
      metainfo = std::move(*fetched);
    } else {
      co_return RESTResponse::error("unknown uri type", http_status::BAD_REQUEST);
    }
    auto adding = add_torrent_bytes(*collection, extra, std::move(metainfo));
    co_return co_await std::move(adding);
  }

  if (body.contains("torrents_dir")) {
    // A non-string value becomes an empty path, which is not absolute and so gets the 400 below.
    const auto directory = body["torrents_dir"].is_string() ? fs::path(body["torrents_dir"].get<std::string>()) : fs::path();
    // The error_code overload keeps is_directory from throwing on paths it cannot check; such
    // paths just count as not a directory.
    std::error_code ignored;
    if (!directory.is_absolute() || !fs::is_directory(directory, ignored))
      co_return RESTResponse::error("the torrents_dir should point to a directory", http_status::BAD_REQUEST);
    // Any value except null, false or 0 turns recursion on, so the string "no" enables it.
    const bool recursive = body.contains("recursive") && !body["recursive"].is_null() && body["recursive"] != false &&
                           body["recursive"] != 0;
    auto work = [this, collection = *collection, directory, recursive] {
      auto [found, failed] = mds_.add_torrents_from_dir(collection, directory, recursive);
      json errors = json::array();
      for (const auto& path : failed) errors.push_back(path.string());
      // "added" counts the torrents read from the directory, and "errors" lists the paths that
      // failed.
      return json{{"added", found.size()}, {"errors", errors}};
    };
    auto pending = mds_.database().run_threaded(std::move(work));
    co_return co_await std::move(pending);
  }
  // "recursive" given without "torrents_dir" is rejected rather than ignored.
  if (body.contains("recursive"))
    co_return RESTResponse::error("the torrents_dir parameter should be provided when the recursive parameter is set",
                                  http_status::BAD_REQUEST);
  if (!body.contains("torrent") || !body["torrent"].is_string())
    co_return RESTResponse::error("torrent parameter missing", http_status::BAD_REQUEST);
  // Leading, trailing and embedded whitespace in the base64 is tolerated by decode_base64.
  auto decoded = decode_base64(body["torrent"].get<std::string>());
  if (!decoded) co_return RESTResponse::error("The torrent parameter is not base64", http_status::BAD_REQUEST);
  auto adding = add_torrent_bytes(*collection, extra, std::move(*decoded));
  co_return co_await std::move(adding);
}

// Adds one torrent file's bytes to the collection; a torrent that cannot be read or added is
// the caller's mistake (400), a damaged database is not.
common::awaitable<RESTResponse> ChannelsEndpoint::add_torrent_bytes(metadata::ChannelNode collection, json extra,
                                                                   std::string metainfo) {
  // Parsing the metainfo and adding it both run on the worker thread, so a parse error surfaces
  // here when the work is awaited.
  auto work = [this, collection = std::move(collection), extra = std::move(extra), metainfo = std::move(metainfo)] {
    mds_.add_torrent_to_channel(collection, load_torrent_description(metainfo), extra);
  };
  std::exception_ptr failure;
  try {
    auto pending_add = mds_.database().run_threaded(std::move(work));
    co_await std::move(pending_add);
  } catch (const DatabaseIsCorrupted&) {
    throw;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      // Every other error becomes a 400 carrying the exception message.
      co_return RESTResponse::error(error.what(), http_status::BAD_REQUEST);
    }
  }
  co_return json{{"added", 1}};
}

// Only the key from the path is passed to has_dirty_entries; the id is validated and then ignored.
common::awaitable<RESTResponse> ChannelsEndpoint::is_channel_dirty(RESTRequest& request) {
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto key = std::get<Target>(target).public_key;
  auto work = [this, key] { return mds_.has_dirty_entries(key); };
  auto pending = mds_.database().run_threaded(std::move(work));
  const bool dirty = co_await std::move(pending);
  co_return json{{"dirty", dirty}};
}

// Id 0 commits all own channels, whatever key the path holds. A missing or non-collection id gives
// 404.
common::awaitable<RESTResponse> ChannelsEndpoint::commit_channel(RESTRequest& request) {
  auto target = path_target(request);
  if (auto* error = std::get_if<RESTResponse>(&target)) co_return *error;
  const auto [key, id] = std::get<Target>(target);
  auto work = [this, key = key, id = id]() -> std::optional<std::vector<MetadataStore::ChannelTorrent>> {
    if (id == 0) return mds_.commit_all_channels();
    auto node = mds_.find_entry(key, id);
    if (!node || !is_collection(node->metadata_type)) return std::nullopt;
    std::vector<MetadataStore::ChannelTorrent> torrents;
    // The first element from get_parent_nodes is taken as the top channel. It is committed only
    // when it is a CHANNEL_TORRENT we own; otherwise the list stays empty and the answer still
    // reports success.
    const auto top = mds_.get_parent_nodes(*node).front();
    if (top.metadata_type == CHANNEL_TORRENT && mds_.is_personal(top)) {
      // A commit that yields no torrent adds nothing to the list.
      if (auto torrent = mds_.commit_channel_torrent(top)) torrents.push_back(std::move(*torrent));
    }
    return torrents;
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  auto torrents = co_await std::move(pending);
  if (!torrents) co_return RESTResponse(json{{"success", false}}, http_status::NOT_FOUND);
  // Each committed torrent is handed to the seeding hook in turn, each awaited before the next.
  // Without the hook the commit still stands and success is reported.
  if (hooks_.seed_channel_torrent) {
    for (auto& torrent : *torrents) {
      auto seeding = hooks_.seed_channel_torrent(std::move(torrent));
      co_await std::move(seeding);
    }
  }
  co_return json{{"success", true}};
}

}  // namespace corvane
