// Knowledge routes. Database work and signing run on the knowledge database's workers.
#include "core/components/knowledge/restapi/knowledge_endpoint.hpp"

#include <algorithm>
#include <set>

#include "core/components/knowledge/community/knowledge_community.hpp"
#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/knowledge/db/validation.hpp"

namespace corvane::knowledge {

using json = nlohmann::json;

namespace {

// The infohash of the path, lower-cased; nothing unless it is 40 hexadecimal digits.
std::optional<std::string> path_infohash(const RESTRequest& request) {
  // The path is lower-cased before the check, so "ABCDEF..." is accepted as "abcdef..." and stored
  // subjects are always lower-case.
  std::string text = request.match_info.at("infohash");
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!is_infohash_hex(text)) return std::nullopt;
  return text;
}

using Pair = std::pair<std::int64_t, std::string>;  // (predicate, object)

}  // namespace

KnowledgeEndpoint::KnowledgeEndpoint(common::Executor executor, KnowledgeDatabase& database,
                                     KnowledgeCommunity* community)
    : RESTEndpoint(std::move(executor), "KnowledgeEndpoint"), database_(database), community_(community) {
  RouteDoc patch_doc;
  patch_doc.tags = {"Knowledge"};
  patch_doc.summary = "Set the statements of a torrent: {\"statements\": [{\"predicate\", \"object\"}]}.";
  patch_doc.parameters = {{"infohash", "path", "string", "40 hexadecimal digits", true},
                          {"statements", "body", "array", "the complete wanted set of statements", true}};
  patch_doc.responses = {{200, "{\"success\": true}"},
                         {400, "Invalid infohash, Invalid tag length, Invalid tag, Invalid predicate, Bad JSON"}};
  // PATCH replaces the torrent's whole statement set, not just adding to it.
  add_route("PATCH", "/{infohash}", [this](RESTRequest& r) { return update_knowledge_entries(r); }, patch_doc);

  RouteDoc suggestions_doc;
  suggestions_doc.tags = {"Knowledge"};
  suggestions_doc.summary = "Tags that peers suggest for a torrent, highest score first.";
  suggestions_doc.parameters = {{"infohash", "path", "string", "40 hexadecimal digits", true}};
  suggestions_doc.responses = {{200, "{\"suggestions\": [texts]}"}, {400, "Invalid infohash"}};
  add_route("GET", "/{infohash}/tag_suggestions", [this](RESTRequest& r) { return get_tag_suggestions(r); },
            suggestions_doc);
}

// The body must be an object with a "statements" array, and each item needs a string "object" and
// an integer "predicate" that is a resource type. An empty array is valid and asks to remove every
// shown statement.
common::awaitable<RESTResponse> KnowledgeEndpoint::update_knowledge_entries(RESTRequest& request) {
  const auto infohash = path_infohash(request);
  if (!infohash) co_return RESTResponse::error("Invalid infohash", http_status::BAD_REQUEST);
  const auto body = request.json_body();
  if (!body || !body->is_object() || !body->contains("statements") || !(*body)["statements"].is_array())
    co_return RESTResponse::error("Bad JSON", http_status::BAD_REQUEST);

  std::set<Pair> wanted;
  for (const auto& statement : (*body)["statements"]) {
    if (!statement.is_object() || !statement.contains("object") || !statement["object"].is_string())
      co_return RESTResponse::error("Bad JSON", http_status::BAD_REQUEST);
    // A missing predicate becomes JSON null, which fails the integer check, so it is reported as
    // "Invalid predicate" rather than "Bad JSON".
    const auto predicate = statement.value("predicate", json());
    if (!predicate.is_number_integer() || !is_resource_type(predicate.get<std::int64_t>()))
      co_return RESTResponse::error("Invalid predicate", http_status::BAD_REQUEST);
    const auto object = statement["object"].get<std::string>();
    if (!is_valid_resource(object)) co_return RESTResponse::error("Invalid tag length", http_status::BAD_REQUEST);
    if (!has_valid_characters(object, predicate.get<std::int64_t>()))
      co_return RESTResponse::error("Invalid tag", http_status::BAD_REQUEST);
    // The set drops repeated (predicate, object) pairs, so a statement listed twice produces one
    // operation.
    wanted.emplace(predicate.get<std::int64_t>(), object);
  }
  // Input is still validated, but without a community nothing can be signed, so the request
  // succeeds while storing nothing.
  if (!community_) co_return json{{"success", true}};

  // Works out the difference from what is currently shown. For example, shown
  // {(TAG,"a"),(TAG,"b")} and wanted {(TAG,"b"),(TAG,"c")} give ADD "c" and REMOVE "a", two
  // operations. Reading and writing happen in one transaction.
  auto work = [this, subject = *infohash, wanted = std::move(wanted)] {
    db::Transaction transaction(database_.database(), db::TransactionMode::Write);
    std::set<Pair> shown;
    for (const auto& statement : database_.get_statements(TORRENT, subject)) shown.emplace(statement.predicate, statement.object);
    std::vector<StatementOperation> operations;
    const auto& creator = community_->key().pub().key_to_bin();
    for (const auto& [predicate, object] : wanted)
      if (!shown.count({predicate, object})) operations.push_back({TORRENT, subject, predicate, object, ADD, 0, creator});
    for (const auto& [predicate, object] : shown)
      if (!wanted.count({predicate, object})) operations.push_back({TORRENT, subject, predicate, object, REMOVE, 0, creator});
    for (auto& operation : operations) {
      // The clock is raised before signing, so the signature covers the stored clock.
      operation.clock = database_.get_clock(operation) + 1;
      database_.add_operation(operation, community_->sign(operation), true);
    }
    transaction.commit();
    return operations.size();
  };
  auto pending = database_.database().run_threaded(std::move(work));
  const auto changed = co_await std::move(pending);
  // Nothing is logged when the wanted set already matched what was shown.
  if (changed) logger_->info("{} knowledge operations for {}", changed, *infohash);
  co_return json{{"success", true}};
}

common::awaitable<RESTResponse> KnowledgeEndpoint::get_tag_suggestions(RESTRequest& request) {
  const auto infohash = path_infohash(request);
  if (!infohash) co_return RESTResponse::error("Invalid infohash", http_status::BAD_REQUEST);
  // The lookup runs on a database worker, and the subject is the lower-cased hex from the path.
  auto pending = database_.database().run_threaded(
      [this, subject = *infohash] { return database_.get_suggestions(TORRENT, subject, TAG); });
  const auto suggestions = co_await std::move(pending);
  co_return json{{"suggestions", suggestions}};
}

}  // namespace corvane::knowledge
