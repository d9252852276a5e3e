// Common parameters and entry lists of the metadata endpoints.
#include "core/components/metadata_store/restapi/metadata_endpoint_base.hpp"

#include <charconv>
#include <set>

#include "core/components/metadata_store/category_filter/family_filter.hpp"

namespace corvane {

using json = nlohmann::json;
using namespace metadata;

namespace {

// Trims surrounding whitespace and one leading '+', then requires the rest to be wholly a 64-bit
// decimal: " +7 " gives 7 and "-3" gives -3. Values such as "7x", "++7" or an empty value throw
// std::invalid_argument, quoting the parameter name and the untrimmed text.
std::int64_t parse_integer(const std::string& name, const std::string& text) {
  std::string_view view(text);
  while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
  while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back()))) view.remove_suffix(1);
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (view.empty() || error != std::errc() || end != view.data() + view.size())
    throw std::invalid_argument("invalid integer for " + name + ": '" + text + "'");
  return value;
}

// An absent parameter gives nothing, so the caller's default applies; a present but unparsable one
// throws.
std::optional<std::int64_t> integer_param(const RESTRequest& request, const char* name) {
  const auto value = request.get_param(name);
  if (!value) return std::nullopt;
  return parse_integer(name, *value);
}

// Kinds of one metadata_type value.
std::vector<std::int64_t> kinds_of(const std::string& value) {
  // An empty value selects all three kinds and "channel" selects channel torrents and collections.
  // The numeric strings must match exactly, and any other text throws, which sanitize_parameters
  // passes on to its caller.
  if (value.empty()) return {REGULAR_TORRENT, CHANNEL_TORRENT, COLLECTION_NODE};
  if (value == "channel") return {CHANNEL_TORRENT, COLLECTION_NODE};
  if (value == "torrent") return {REGULAR_TORRENT};
  if (value == "400") return {CHANNEL_TORRENT};
  if (value == "300") return {REGULAR_TORRENT};
  if (value == "220") return {COLLECTION_NODE};
  throw std::invalid_argument("Invalid metadata_type value: " + value);
}

}  // namespace

// The class name goes both to RESTEndpoint and to class_name_, which add_statements uses in its
// log message.
MetadataEndpointBase::MetadataEndpointBase(common::Executor executor, MetadataStore& mds, MetadataEndpointHooks hooks,
                                           std::string class_name)
    : RESTEndpoint(std::move(executor), class_name), mds_(mds), hooks_(std::move(hooks)),
      class_name_(std::move(class_name)) {}

// Several request names can share a column, e.g. "date" and "created" both sort by torrent_date;
// an unknown name yields nothing.
std::optional<std::string> MetadataEndpointBase::map_sort_by(const std::string& name) {
  static const std::map<std::string, std::string> columns = {
      {"category", "tags"},   {"name", "title"},         {"size", "size"},        {"infohash", "infohash"},
      {"date", "torrent_date"}, {"created", "torrent_date"}, {"status", "status"}, {"torrents", "num_entries"},
      {"votes", "votes"},     {"subscribed", "subscribed"}, {"health", "HEALTH"},
  };
  const auto found = columns.find(name);
  if (found == columns.end()) return std::nullopt;
  return found->second;
}

// Defaults are first 1, last 50 and descending order. The flag parameters are true only for
// integers above zero, so sort_desc=0 or hide_xxx=-1 turn them off. Parse errors from
// integer_param and kinds_of propagate as std::invalid_argument.
SanitizedParameters MetadataEndpointBase::sanitize_parameters(const RESTRequest& request) {
  SanitizedParameters parameters;
  auto& query = parameters.query;
  query.first = integer_param(request, "first").value_or(1);
  query.last = integer_param(request, "last").value_or(50);
  // An unknown sort_by leaves both the echoed name and the query's sort column unset rather than
  // failing.
  if (auto sort_by = request.get_param("sort_by")) {
    parameters.sort_by = map_sort_by(*sort_by);
    query.sort_by = parameters.sort_by;
  }
  query.sort_desc = integer_param(request, "sort_desc").value_or(1) > 0;
  if (auto text = request.get_param("txt_filter")) query.txt_filter = *text;
  query.hide_xxx = integer_param(request, "hide_xxx").value_or(0) > 0;
  if (auto category = request.get_param("category")) query.category = *category;
  query.exclude_deleted = integer_param(request, "exclude_deleted").value_or(0) > 0;
  parameters.tags = request.get_params("tags");
  parameters.remote = integer_param(request, "remote").value_or(0) > 0;
  // Repeated metadata_type values are merged through a set, so duplicates collapse and the kinds
  // come out in ascending order: "torrent" together with "300" gives a single kind.
  if (request.has_param("metadata_type")) {
    std::set<std::int64_t> kinds;
    for (const auto& value : request.get_params("metadata_type"))
      for (auto kind : kinds_of(value)) kinds.insert(kind);
    query.metadata_type = std::vector<std::int64_t>(kinds.begin(), kinds.end());
  }
  // Any non-empty value turns the total on, including "0".
  parameters.include_total = !request.get_param("include_total").value_or("").empty();
  return parameters;
}

json MetadataEndpointBase::entry_list(const std::vector<ChannelNode>& entries) {
  json results = json::array();
  for (const auto& entry : entries) results.push_back(mds_.to_simple_dict(entry));
  return results;
}

// Does nothing without the hook. Otherwise only regular torrents with a decodable infohash are
// asked, and "progress" is set only when the hook reports a download.
void MetadataEndpointBase::add_download_progress(json& results) {
  if (!hooks_.download_progress) return;
  for (auto& result : results) {
    if (result.value("type", 0) != REGULAR_TORRENT || !result.contains("infohash")) continue;
    const auto infohash = from_hex(result["infohash"].get<std::string>());
    if (!infohash) continue;
    if (auto progress = hooks_.download_progress(*infohash)) result["progress"] = *progress;
  }
}

// Without the knowledge hook the error is logged and the results stay untouched. Otherwise one
// hook call covers all regular torrents, and each of them then gets a "statements" array, which is
// empty when nothing was found for its infohash.
common::awaitable<void> MetadataEndpointBase::add_statements(json& results, bool hide_xxx) {
  if (!hooks_.knowledge_statements) {
    logger_->error("Cannot add statements to metadata list: knowledge_db is not set in {}", class_name_);
    co_return;
  }
  std::vector<std::string> infohashes;
  for (const auto& result : results)
    if (result.value("type", 0) == REGULAR_TORRENT && result.contains("infohash"))
      infohashes.push_back(result["infohash"].get<std::string>());
  if (infohashes.empty()) co_return;
  auto pending = hooks_.knowledge_statements(std::move(infohashes));
  const auto statements = co_await std::move(pending);
  for (auto& result : results) {
    if (result.value("type", 0) != REGULAR_TORRENT || !result.contains("infohash")) continue;
    json list = json::array();
    if (auto found = statements.find(result["infohash"].get<std::string>()); found != statements.end()) {
      for (const auto& statement : found->second) {
        // With hide_xxx, statements whose object the family filter flags are dropped; the torrent
        // itself stays.
        if (hide_xxx && FamilyFilter::instance().is_xxx(statement.value("object", ""), false)) continue;
        list.push_back(statement);
      }
    }
    result["statements"] = std::move(list);
  }
}

common::awaitable<void> MetadataEndpointBase::process_rules_queue() {
  if (!hooks_.process_rules_queue) co_return;
  auto pending = hooks_.process_rules_queue();
  co_await std::move(pending);
}

std::optional<std::string> MetadataEndpointBase::channel_key(const std::string& text) const {
  if (text == "mychannel") return mds_.my_public_key();
  return from_hex(text);
}

// Stricter than the query parameters: no whitespace or '+' is allowed, so " 5" and "+5" give
// nothing, while "-5" parses.
std::optional<std::int64_t> MetadataEndpointBase::parse_id(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace corvane
