// Search routes.
#include "core/components/metadata_store/restapi/search_endpoint.hpp"

#include <charconv>

#include "common/errors.hpp"
#include "core/components/metadata_store/db/search_rank.hpp"
#include "core/errors.hpp"

namespace corvane {

using json = nlohmann::json;
using namespace metadata;

namespace {

constexpr std::size_t MAX_COMPLETIONS = 5;

std::string trim(const std::string& text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

}  // namespace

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
  // Tags need the knowledge database, which is not in the core yet: they are ignored, as when no
  // torrent carries them.

  std::exception_ptr failure;
  auto work = [this, parameters, &failure]() -> json {
    try {
      json answer;
      answer["results"] = entry_list(mds_.get_entries(parameters.query));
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
  if (failure) {
    logger_->error("Error while performing DB search: {}", common::describe_exception(failure));
    co_return RESTResponse::raw("", "text/plain", http_status::BAD_REQUEST);
  }
  add_statements(answer["results"]);
  // Snippets group results by the content items of the knowledge database; without it the
  // results stay as they are.
  answer["first"] = parameters.query.first;
  answer["last"] = *parameters.query.last;
  answer["sort_by"] = parameters.sort_by ? json(*parameters.sort_by) : json(nullptr);
  answer["sort_desc"] = parameters.query.sort_desc;
  co_return answer;
}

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
