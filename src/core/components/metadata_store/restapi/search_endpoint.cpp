// Search routes.
#include "core/components/metadata_store/restapi/search_endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "common/errors.hpp"
#include "core/components/metadata_store/db/search_rank.hpp"
#include "core/errors.hpp"

namespace corvane {

using json = nlohmann::json;
using namespace metadata;

namespace {

// Limits: at most five completions, three snippets, and four torrents shown inside each snippet.
constexpr std::size_t MAX_COMPLETIONS = 5;
constexpr std::size_t MAX_SNIPPETS = 3;
constexpr std::size_t TORRENTS_IN_SNIPPET = 4;

// Strips spaces, tabs, carriage returns and line feeds from both ends; a text made only of these
// gives an empty string.
std::string trim(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

}  // namespace

// Groups results by the content items their statements name, keeping each result once per group
// because indices arrive in ascending order. Groups are ranked by the seeders of their best
// member, and the top three become snippet entries placed first. Every member of a kept group
// leaves the plain list, and the rest keep their order. Example: item X is in results 1 and 3 (10
// and 50 seeders) and item Y is in 4 (20); the answer is X with [3, 1], then Y, then 0, 2, 5.
json build_snippets(const json& results) {
  // Content item -> the results about it, in result order.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& result = results[i];
    if (!result.contains("statements")) continue;
    for (const auto& statement : result["statements"]) {
      if (statement.value("predicate", 0) != CONTENT_ITEM_PREDICATE) continue;
      const auto item = statement.value("object", "");
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == item; });
      if (group == groups.end()) groups.emplace_back(item, std::vector<std::size_t>{i});
      else if (group->second.back() != i) group->second.push_back(i);
    }
  }
  // Without any content item the results come back unchanged.
  if (groups.empty()) return results;
  auto seeders = [&](std::size_t i) { return results[i].value("num_seeders", std::int64_t{0}); };
  for (auto& [item, members] : groups)
    std::stable_sort(members.begin(), members.end(), [&](auto a, auto b) { return seeders(a) > seeders(b); });
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const auto& a, const auto& b) { return seeders(a.second.front()) > seeders(b.second.front()); });
  // Members of dropped groups are not recorded below, so they remain plain results; a result in
  // two kept groups shows up in both snippets.
  if (groups.size() > MAX_SNIPPETS) groups.resize(MAX_SNIPPETS);

  json answer = json::array();
  std::set<std::size_t> in_snippets;
  for (const auto& [item, members] : groups) {
    json torrents = json::array();
    for (std::size_t k = 0; k < members.size() && k < TORRENTS_IN_SNIPPET; ++k) torrents.push_back(results[members[k]]);
    // The snippet's "torrents" counts all members, which can be more than the four listed.
    answer.push_back({{"type", static_cast<std::int64_t>(SNIPPET)},
                      {"infohash", item},
                      {"category", ""},
                      {"name", item},
                      {"torrents", members.size()},
                      {"torrents_in_snippet", std::move(torrents)}});
    in_snippets.insert(members.begin(), members.end());
  }
  for (std::size_t i = 0; i < results.size(); ++i)
    if (!in_snippets.count(i)) answer.push_back(results[i]);
  return answer;
}

SearchEndpoint::SearchEndpoint(common::Executor executor, MetadataStore& mds, MetadataEndpointHooks hooks)
    : MetadataEndpointBase(std::move(executor), mds, std::move(hooks), "SearchEndpoint") {
  RouteDoc search_doc;
  search_doc.tags = {"Metadata"};
  search_doc.summary = "Search the local metadata database.";
  search_doc.parameters = {{"txt_filter", "query", "string", "full-text expression"},
                           {"first", "query", "integer", "first row (default 1)"},
                           {"last", "query", "integer", "last row (default 50)"},
                           {"max_rowid", "query", "integer", "only entries up to this row"},
                           {"include_total", "query", "string", "non-empty: add total and max_rowid"}};
  search_doc.responses = {{200, "{\"results\": [...], \"first\", \"last\", \"sort_by\", \"sort_desc\"}"},
                          {400, "parameters that cannot be parsed"}};
  add_route("GET", "", [this](RESTRequest& r) { return search(r); }, search_doc);

  RouteDoc completions_doc;
  completions_doc.tags = {"Metadata"};
  completions_doc.summary = "Completions of a search text.";
  completions_doc.parameters = {{"q", "query", "string", "the text typed so far", true}};
  completions_doc.responses = {{200, "{\"completions\": [texts]}"}, {400, "query parameter missing"}};
  add_route("GET", "/completions", [this](RESTRequest& r) { return completions(r); }, completions_doc);
}

// Any unparsable parameter, including a max_rowid that is not wholly decimal, ends in one generic
// 400.
common::awaitable<RESTResponse> SearchEndpoint::search(RESTRequest& request) {
  SanitizedParameters parameters;
  try {
    parameters = sanitize_parameters(request);
    if (auto max_rowid = request.get_param("max_rowid")) {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(max_rowid->data(), max_rowid->data() + max_rowid->size(), value);
      if (max_rowid->empty() || error != std::errc() || end != max_rowid->data() + max_rowid->size())
        throw std::invalid_argument("max_rowid");
      parameters.query.max_rowid = value;
    }
  } catch (const std::invalid_argument&) {
    co_return RESTResponse::error("Error processing request parameters", http_status::BAD_REQUEST);
  }
  // Tags restrict the results to the torrents that carry all of them; when none does, they are
  // ignored.
  if (!parameters.tags.empty() && hooks_.torrents_with_tags) {
    auto pending_tags = hooks_.torrents_with_tags(parameters.tags);
    auto infohashes = co_await std::move(pending_tags);
    if (!infohashes.empty()) parameters.query.infohash_set = std::move(infohashes);
  }

  // The worker stores any failure except a corrupted database in `failure`, which is read after
  // the await; DatabaseIsCorrupted is rethrown and leaves this coroutine through the awaited task.
  std::exception_ptr failure;
  auto work = [this, parameters, &failure]() -> json {
    try {
      json answer;
      answer["results"] = entry_list(mds_.get_entries(parameters.query));
      // The total and max_rowid are added only on request, through two more store calls.
      if (parameters.include_total) {
        answer["total"] = mds_.get_total_count(parameters.query);
        answer["max_rowid"] = mds_.get_max_rowid();
      }
      return answer;
    } catch (const DatabaseIsCorrupted&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
      return json();
    }
  };
  auto pending = mds_.database().run_threaded(std::move(work));
  json answer = co_await std::move(pending);
  // Other failures are logged and answered with an empty plain-text 400.
  if (failure) {
    logger_->error("Error while performing DB search: {}", common::describe_exception(failure));
    co_return RESTResponse::raw("", "text/plain", http_status::BAD_REQUEST);
  }
  // Statements are added on the event loop after the database work. Snippets are built only for a
  // first page (first of 1 or less) and only when the knowledge hook exists.
  co_await add_statements(answer["results"], parameters.query.hide_xxx);
  if (parameters.query.first <= 1 && hooks_.knowledge_statements) answer["results"] = build_snippets(answer["results"]);
  answer["first"] = parameters.query.first;
  // last is always set here, since sanitize_parameters defaults it to 50.
  answer["last"] = *parameters.query.last;
  answer["sort_by"] = parameters.sort_by ? json(*parameters.sort_by) : json(nullptr);
  answer["sort_desc"] = parameters.query.sort_desc;
  co_return answer;
}

// q is required but may be empty; it is trimmed and lower-cased before the store returns up to
// MAX_COMPLETIONS terms on the database thread.
common::awaitable<RESTResponse> SearchEndpoint::completions(RESTRequest& request) {
  const auto text = request.get_param("q");
  if (!text) co_return RESTResponse::error("query parameter missing", http_status::BAD_REQUEST);
  const auto keywords = unicode_lower(trim(*text));
  auto work = [this, keywords] { return mds_.get_auto_complete_terms(keywords, MAX_COMPLETIONS); };
  auto pending = mds_.database().run_threaded(std::move(work));
  const auto terms = co_await std::move(pending);
  co_return json{{"completions", terms}};
}

}  // namespace corvane
