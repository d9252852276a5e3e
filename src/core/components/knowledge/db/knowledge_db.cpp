// Opening "knowledge.db", storing operations and the lookups of statements.
#include "core/components/knowledge/db/knowledge_db.hpp"

#include <chrono>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/components/metadata_store/db/search_rank.hpp"
#include "core/utilities/db/table.hpp"

namespace corvane::knowledge {
namespace {

using db::ColumnType;
using db::Transaction;
using db::TransactionMode;

// Caps the random draws in get_operations_for_gossip, so asking for more operations than exist, or
// drawing the same id again and again, still ends after at most 100 queries.
constexpr std::size_t MAX_GOSSIP_DRAWS = 100;

// Every statement is IF NOT EXISTS, so running the script on each open leaves an existing database
// as it is. A statement's object resource carries the predicate as its type, which is why
// Statement has no predicate column. StatementOp keeps one row per creator and statement, and its
// UNIQUE constraint enforces that.
const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS "Peer" (
  "id" INTEGER PRIMARY KEY,
  "public_key" BLOB UNIQUE NOT NULL,
  "added_at" DATETIME
);
CREATE TABLE IF NOT EXISTS "Resource" (
  "id" INTEGER PRIMARY KEY,
  "name" TEXT NOT NULL,
  "type" INTEGER NOT NULL,
  CONSTRAINT "unq_resource__name_type" UNIQUE ("name", "type")
);
CREATE TABLE IF NOT EXISTS "Statement" (
  "id" INTEGER PRIMARY KEY,
  "subject" INTEGER NOT NULL REFERENCES "Resource" ("id") ON DELETE CASCADE,
  "object" INTEGER NOT NULL REFERENCES "Resource" ("id") ON DELETE CASCADE,
  "added_count" INTEGER DEFAULT 0,
  "removed_count" INTEGER DEFAULT 0,
  "local_operation" INTEGER,
  CONSTRAINT "unq_statement__subject_object" UNIQUE ("subject", "object")
);
CREATE INDEX IF NOT EXISTS "idx_statement__object" ON "Statement" ("object");
CREATE TABLE IF NOT EXISTS "StatementOp" (
  "id" INTEGER PRIMARY KEY,
  "statement" INTEGER NOT NULL REFERENCES "Statement" ("id") ON DELETE CASCADE,
  "peer" INTEGER NOT NULL REFERENCES "Peer" ("id") ON DELETE CASCADE,
  "operation" INTEGER NOT NULL,
  "clock" INTEGER NOT NULL,
  "signature" BLOB NOT NULL,
  "updated_at" DATETIME,
  "auto_generated" BOOLEAN DEFAULT 0,
  CONSTRAINT "unq_statementop__statement_peer" UNIQUE ("statement", "peer")
);
CREATE INDEX IF NOT EXISTS "idx_statementop__peer" ON "StatementOp" ("peer");
CREATE TABLE IF NOT EXISTS "Misc" (
  "name" TEXT PRIMARY KEY,
  "value" TEXT
);
-- Case-insensitive lookups read every resource of one type; gossip draws among signed
-- operations only, which are few beside the automatic ones.
CREATE INDEX IF NOT EXISTS "idx_resource__type" ON "Resource" ("type");
CREATE INDEX IF NOT EXISTS "idx_statementop__signed" ON "StatementOp" ("id") WHERE "auto_generated" = 0;
)SQL";

// Conditions on a statement "st".
const char* const SHOWN = "(st.local_operation = 1 OR (coalesce(st.local_operation, 0) = 0 AND "
                          "st.added_count - st.removed_count >= 1))";
// The score is added_count minus removed_count. With no local operation, a score of -1 or 0 is a
// suggestion, 1 or more is shown, and -2 or lower is neither. A local REMOVE (local_operation 2)
// keeps the statement out of both.
const char* const SUGGESTED = "(coalesce(st.local_operation, 0) = 0 AND st.added_count - st.removed_count > -2 AND "
                              "st.added_count - st.removed_count < 1)";
// Equal scores fall back to the statement id, lower first, so results with the same score keep a
// fixed order.
const char* const BY_SCORE = "ORDER BY st.added_count - st.removed_count DESC, st.id ASC";

// Any condition other than Shown selects the suggestion filter.
const char* condition_sql(Condition condition) { return condition == Condition::Shown ? SHOWN : SUGGESTED; }

// One StatementOp row; statement_op_table binds each field to its column.
struct StatementOpRow {
  std::int64_t id = 0;
  std::int64_t statement = 0;
  std::int64_t peer = 0;
  std::int64_t operation = 0;
  std::int64_t clock = 0;
  std::string signature;
  std::int64_t updated_at = 0;
  bool auto_generated = false;
};

const db::Table<StatementOpRow>& statement_op_table() {
  using R = StatementOpRow;
  // Built once, on first use. The column list maps each StatementOp column to its field for
  // select_one, update and insert.
  static const db::Table<R> table("StatementOp", {
                                                     {"id", ColumnType::Integer, &R::id},
                                                     {"statement", ColumnType::Integer, &R::statement},
                                                     {"peer", ColumnType::Integer, &R::peer},
                                                     {"operation", ColumnType::Integer, &R::operation},
                                                     {"clock", ColumnType::Integer, &R::clock},
                                                     {"signature", ColumnType::Blob, &R::signature},
                                                     {"updated_at", ColumnType::Integer, &R::updated_at},
                                                     {"auto_generated", ColumnType::Boolean, &R::auto_generated},
                                                 });
  return table;
}

// Unix time in whole seconds, stored as added_at and updated_at.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The counter column of an operation kind.
const char* counter_column(std::int64_t operation) {
  // ADD and REMOVE each have their own counter column on Statement; any other value throws
  // invalid_argument.
  if (operation == ADD) return "added_count";
  if (operation == REMOVE) return "removed_count";
  throw std::invalid_argument(fmt::format("Unknown operation: {}", operation));
}

// "s.name = ?" or its case-insensitive form, with the value to bind.
std::pair<std::string, std::string> name_match(const char* column, const std::string& name, bool case_sensitive) {
  // Without case sensitivity, the column is lowered in SQL through the registered unicode_lower
  // function and the value is lowered here by the same routine, so "Rock" and "ROCK" compare
  // equal.
  if (case_sensitive) return {fmt::format("{} = ?", column), name};
  return {fmt::format("unicode_lower({}) = ?", column), metadata::unicode_lower(name)};
}

// Each thread has its own engine, seeded once from random_device, so callers on different threads
// never share generator state.
std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

// Types 1 to 15 and 101 to 103 pass; for example 16 and 100 fail, while 15 and 103 pass.
bool is_resource_type(std::int64_t value) {
  return (value >= CONTRIBUTOR && value <= TYPE) || value == TAG || value == TORRENT || value == CONTENT_ITEM;
}

std::string StatementOperation::to_string() const {
  return fmt::format("({} {} {}), o:{}, c:{}))", subject, predicate, object, operation, clock);
}

KnowledgeDatabase::KnowledgeDatabase(const std::filesystem::path& path) : KnowledgeDatabase(path, Options{}) {}

KnowledgeDatabase::KnowledgeDatabase(const std::filesystem::path& path, Options options)
    : logger_(common::get_logger("KnowledgeDatabase")) {
  db::CorvaneDatabase::Options db_options;
  db_options.disable_sync = options.disable_sync;
  db_options.worker_threads = options.worker_threads;
  // The hook runs for every connection the database opens, so unicode_lower is registered on each
  // one before any lookup uses it.
  db_options.setup_connection = [this](db::Connection& connection) { setup_connection(connection); };
  database_ = std::make_unique<db::CorvaneDatabase>(path, std::move(db_options));
  // The whole schema runs in one write transaction. If it throws, commit is never reached and the
  // exception leaves the constructor.
  Transaction transaction(*database_, TransactionMode::Write);
  transaction->execute(SCHEMA);
  transaction.commit();
}

// Errors from closing are logged instead of thrown, because an exception escaping a destructor
// ends the program.
KnowledgeDatabase::~KnowledgeDatabase() {
  try {
    shutdown();
  } catch (const std::exception& error) {
    logger_->warn("Error while closing the knowledge database: {}", error.what());
  }
}

void KnowledgeDatabase::shutdown() {
  if (database_) database_->close();
}

void KnowledgeDatabase::setup_connection(db::Connection& connection) {
  // A NULL argument gives NULL; any text is lowered by the same routine that name_match applies to
  // bound values.
  connection.create_scalar_function("unicode_lower", 1, [](const db::FunctionArguments& args) -> db::Value {
    if (args.is_null(0)) return std::monostate{};
    return metadata::unicode_lower(args.get_text(0));
  });
}

// Looks the peer up, then inserts it if missing, on the caller's connection, so the new row
// belongs to the caller's write transaction. The key is bound as a blob to match the BLOB column.
std::int64_t KnowledgeDatabase::get_or_create_peer(db::Connection& connection, const std::string& public_key) {
  if (auto id = connection.query_value("SELECT id FROM Peer WHERE public_key = ?", {db::Blob{public_key}}))
    return std::get<std::int64_t>(*id);
  connection.execute("INSERT INTO Peer (public_key, added_at) VALUES (?, ?)", {db::Blob{public_key}, now_seconds()});
  return connection.last_insert_rowid();
}

// Resources are keyed by name and type together: "rock" as a TAG and "rock" as a TITLE are two
// rows.
std::int64_t KnowledgeDatabase::get_or_create_resource(db::Connection& connection, const std::string& name,
                                                       std::int64_t type) {
  if (auto id = connection.query_value("SELECT id FROM Resource WHERE name = ? AND type = ?", {name, type}))
    return std::get<std::int64_t>(*id);
  connection.execute("INSERT INTO Resource (name, type) VALUES (?, ?)", {name, type});
  return connection.last_insert_rowid();
}

std::int64_t KnowledgeDatabase::get_or_create_statement(db::Connection& connection, std::int64_t subject,
                                                        std::int64_t object) {
  if (auto id = connection.query_value("SELECT id FROM Statement WHERE subject = ? AND object = ?", {subject, object}))
    return std::get<std::int64_t>(*id);
  // A new statement starts with both counters at 0 and local_operation NULL; add_operation adjusts
  // them in the same transaction.
  connection.execute("INSERT INTO Statement (subject, object, added_count, removed_count) VALUES (?, ?, 0, 0)",
                     {subject, object});
  return connection.last_insert_rowid();
}

bool KnowledgeDatabase::add_operation(const StatementOperation& operation, std::string_view signature,
                                      bool is_local_peer, bool is_auto_generated, std::int64_t increment) {
  // Resolved before the transaction opens, so an unknown kind throws without touching the
  // database.
  const char* new_counter = counter_column(operation.operation);
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  const auto peer = get_or_create_peer(connection, operation.creator_public_key);
  const auto subject = get_or_create_resource(connection, operation.subject, operation.subject_type);
  // The predicate serves as the object's resource type, so one object name under two predicates
  // gives two statements.
  const auto object = get_or_create_resource(connection, operation.object, operation.predicate);
  const auto statement = get_or_create_statement(connection, subject, object);

  auto stored = statement_op_table().select_one(connection, "\"statement\" = ? AND \"peer\" = ?", {statement, peer});
  // For example, with a stored clock of 4, an incoming clock of 3 or 4 returns false and writes
  // nothing, while 5 replaces the row. Equal clocks are rejected, so replaying the same operation
  // changes nothing.
  if (stored && operation.clock <= stored->clock) return false;

  // The creator's earlier operation stops counting and the new one counts instead; the same
  // kind again leaves the counters as they are.
  std::vector<std::string> assignments;
  std::vector<db::Value> values;
  // For example, a stored ADD followed by a new REMOVE with increment 1 gives added_count -1 and
  // removed_count +1, so a score of 3 drops to 1. With no stored row, only the new counter gains
  // the increment.
  const char* old_counter = stored ? counter_column(stored->operation) : nullptr;
  if (old_counter != new_counter) {
    if (old_counter) {
      assignments.push_back(fmt::format("{0} = {0} - ?", old_counter));
      values.emplace_back(increment);
    }
    assignments.push_back(fmt::format("{0} = {0} + ?", new_counter));
    values.emplace_back(increment);
  }
  // Only the local user's operations set local_operation, to the kind's value (1 or 2). SHOWN and
  // SUGGESTED test that value before the score.
  if (is_local_peer) {
    assignments.push_back("local_operation = ?");
    values.emplace_back(operation.operation);
  }
  // When a non-local creator repeats the same kind, no column changes and the UPDATE is skipped.
  // The statement id is bound last, to fill the WHERE placeholder.
  if (!assignments.empty()) {
    values.emplace_back(statement);
    connection.execute(fmt::format("UPDATE Statement SET {} WHERE id = ?", fmt::join(assignments, ", ")), values);
  }

  // Starting from the stored row keeps its id, so update rewrites that row; a creator with no row
  // yet gets one through insert.
  StatementOpRow row = stored.value_or(StatementOpRow{});
  row.statement = statement;
  row.peer = peer;
  row.operation = operation.operation;
  row.clock = operation.clock;
  row.signature = std::string(signature);
  row.updated_at = now_seconds();
  row.auto_generated = is_auto_generated;
  if (stored) statement_op_table().update(connection, row);
  else statement_op_table().insert(connection, row);
  // The counter changes and the StatementOp row are committed together.
  transaction.commit();
  return true;
}

bool KnowledgeDatabase::add_auto_generated(std::int64_t subject_type, const std::string& subject,
                                           std::int64_t predicate, const std::string& object) {
  // The automatic creator's text is stored as an ordinary Peer key, so all automatic statements
  // share one creator row. With clock 0, a second call finds clock 0 already stored and returns
  // false. The increment of SHOW_THRESHOLD adds 1 to added_count, which lifts a new statement to a
  // shown score.
  StatementOperation operation{subject_type, subject, predicate, object, ADD, 0, std::string(AUTO_GENERATED_CREATOR)};
  return add_operation(operation, "", false, true, SHOW_THRESHOLD);
}

std::vector<SimpleStatement> KnowledgeDatabase::find_statements(bool by_object, const std::string& name,
                                                                std::optional<std::int64_t> subject_type,
                                                                std::optional<std::int64_t> predicate,
                                                                bool case_sensitive, Condition condition) {
  // When by_object is set, the object's name is matched; otherwise the subject's is.
  const auto [match, value] = name_match(by_object ? "o.name" : "s.name", name, case_sensitive);
  std::string sql = "SELECT s.type, s.name, o.type, o.name FROM Statement st JOIN Resource s ON s.id = st.subject "
                    "JOIN Resource o ON o.id = st.object WHERE " + match;
  // Values follow the placeholder order: the name, then the subject type, then the predicate, the
  // last two only when given.
  std::vector<db::Value> values{value};
  if (subject_type) {
    sql += " AND s.type = ?";
    values.emplace_back(*subject_type);
  }
  if (predicate) {
    sql += " AND o.type = ?";
    values.emplace_back(*predicate);
  }
  sql += fmt::format(" AND {} {}", condition_sql(condition), BY_SCORE);
  Transaction transaction(*database_);
  auto statement = transaction->prepare(sql);
  statement.bind_all(values);
  std::vector<SimpleStatement> statements;
  // Columns 0 to 3 fill subject_type, subject, predicate and object, in that order.
  while (statement.step())
    statements.push_back({statement.get_int(0), statement.get_text(1), statement.get_int(2), statement.get_text(3)});
  return statements;
}

std::vector<std::string> KnowledgeDatabase::get_objects(std::optional<std::int64_t> subject_type,
                                                        const std::string& subject,
                                                        std::optional<std::int64_t> predicate, bool case_sensitive,
                                                        Condition condition) {
  std::vector<std::string> objects;
  // Keys the lookup on the subject and keeps only the object names, in score order.
  for (auto& statement : find_statements(false, subject, subject_type, predicate, case_sensitive, condition))
    objects.push_back(std::move(statement.object));
  return objects;
}

std::vector<std::string> KnowledgeDatabase::get_subjects(std::optional<std::int64_t> subject_type,
                                                         std::optional<std::int64_t> predicate,
                                                         const std::string& object, bool case_sensitive) {
  std::vector<std::string> subjects;
  // Keys the lookup on the object and always uses the Shown condition.
  for (auto& statement : find_statements(true, object, subject_type, predicate, case_sensitive, Condition::Shown))
    subjects.push_back(std::move(statement.subject));
  return subjects;
}

std::vector<SimpleStatement> KnowledgeDatabase::get_statements(std::optional<std::int64_t> subject_type,
                                                               const std::string& subject, bool case_sensitive) {
  return find_statements(false, subject, subject_type, std::nullopt, case_sensitive, Condition::Shown);
}

std::vector<std::string> KnowledgeDatabase::get_suggestions(std::optional<std::int64_t> subject_type,
                                                            const std::string& subject,
                                                            std::optional<std::int64_t> predicate,
                                                            bool case_sensitive) {
  // Object names of the subject's statements that have no local operation and a score of -1 or 0.
  return get_objects(subject_type, subject, predicate, case_sensitive, Condition::Suggestion);
}

std::set<std::string> KnowledgeDatabase::get_subjects_intersection(const std::set<std::string>& objects,
                                                                   std::int64_t predicate, bool case_sensitive) {
  // With no objects there is nothing to intersect, so no query runs.
  if (objects.empty()) return {};
  std::set<std::string> wanted;
  // Lowering before counting collapses names that differ only in case: {"Rock", "rock"} becomes a
  // single wanted key, so a subject needs a shown statement for that one key only.
  for (const auto& object : objects) wanted.insert(case_sensitive ? object : metadata::unicode_lower(object));
  // Without case sensitivity the Resource name is lowered in SQL as well, so the JSON list and the
  // column are compared in the same form.
  const char* name = case_sensitive ? "name" : "unicode_lower(name)";
  // The object resources first (few), each with its compared name; then their statements
  // through the object index. A subject qualifies when its shown statements reach every name.
  const auto sql = fmt::format(
      "WITH wanted(id, key) AS MATERIALIZED (SELECT id, {0} FROM Resource WHERE type = ? AND {0} IN "
      "(SELECT value FROM json_each(?))) "
      "SELECT s.name FROM (SELECT st.subject AS subject FROM wanted w JOIN Statement st ON st.object = w.id "
      "WHERE {1} GROUP BY st.subject HAVING count(DISTINCT w.key) = ?) g JOIN Resource s ON s.id = g.subject",
      name, SHOWN);
  Transaction transaction(*database_);
  auto statement = transaction->prepare(sql);
  // Placeholder 1 is the resource type, which limits the objects to those of the predicate's type.
  statement.bind(1, predicate);
  // Texts from a request may be any bytes: undecodable ones match nothing.
  statement.bind_text(2, nlohmann::json(wanted).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Bound to the number of distinct wanted keys. A subject passes only when its shown statements
  // cover that many distinct keys, and two resources that lower to the same key count only once.
  statement.bind(3, static_cast<std::int64_t>(wanted.size()));
  std::set<std::string> names;
  while (statement.step()) names.insert(statement.get_text(0));
  return names;
}

std::int64_t KnowledgeDatabase::get_clock(const StatementOperation& operation) {
  Transaction transaction(*database_);
  // Names and types are compared exactly as add_operation stored them, so a variant that differs
  // only in case is a different resource.
  auto value = transaction->query_value(
      "SELECT op.clock FROM Peer p, Resource s, Resource o, Statement st, StatementOp op "
      "WHERE p.public_key = ? AND s.name = ? AND s.type = ? AND o.name = ? AND o.type = ? "
      "AND st.subject = s.id AND st.object = o.id AND op.statement = st.id AND op.peer = p.id",
      {db::Blob{operation.creator_public_key}, operation.subject, operation.subject_type, operation.object,
       operation.predicate});
  if (!value) return 0;
  return std::get<std::int64_t>(*value);
}

std::vector<SignedOperation> KnowledgeDatabase::get_operations_for_gossip(std::size_t count) {
  Transaction transaction(*database_);
  auto& connection = transaction.connection();
  // Only signed rows take part; the partial index on id covers this filter.
  auto bounds = connection.prepare("SELECT min(id), max(id) FROM StatementOp WHERE auto_generated = 0");
  // With no signed rows, min(id) is NULL and the result is empty.
  if (!bounds.step() || bounds.is_null(0)) return {};
  const auto low = bounds.get_int(0), high = bounds.get_int(1);

  std::set<std::int64_t> drawn;
  // Each draw picks a value between the lowest and highest signed id, then takes the first signed
  // id at or above it. For example, with ids 3, 7 and 20, a draw of 10 gives 20.
  std::uniform_int_distribution<std::int64_t> uniform(low, high);
  // A repeated id uses up a draw but adds nothing, so fewer than count operations may come back
  // even when enough exist. A count of 0 skips the loop.
  for (std::size_t draw = 0; draw < MAX_GOSSIP_DRAWS && drawn.size() < count; ++draw) {
    auto next = connection.query_value(
        "SELECT id FROM StatementOp WHERE auto_generated = 0 AND id >= ? ORDER BY id LIMIT 1",
        {uniform(random_engine())});
    if (next) drawn.insert(std::get<std::int64_t>(*next));
  }

  std::vector<SignedOperation> operations;
  // The set yields ids in ascending order, so operations come back in id order, not in draw order.
  for (const auto id : drawn) {
    auto row = connection.prepare(
        "SELECT s.type, s.name, o.type, o.name, op.operation, op.clock, p.public_key, op.signature "
        "FROM StatementOp op JOIN Statement st ON st.id = op.statement JOIN Resource s ON s.id = st.subject "
        "JOIN Resource o ON o.id = st.object JOIN Peer p ON p.id = op.peer WHERE op.id = ?");
    row.bind(1, id);
    // An id whose joined row is not found is skipped.
    if (!row.step()) continue;
    SignedOperation signed_operation;
    auto& op = signed_operation.operation;
    op.subject_type = row.get_int(0);
    op.subject = row.get_text(1);
    op.predicate = row.get_int(2);
    op.object = row.get_text(3);
    op.operation = row.get_int(4);
    op.clock = row.get_int(5);
    // The key and the signature are read as blobs, the same way they were bound when stored.
    op.creator_public_key = row.get_blob(6);
    signed_operation.signature = row.get_blob(7);
    operations.push_back(std::move(signed_operation));
  }
  return operations;
}

std::optional<std::string> KnowledgeDatabase::get_misc(const std::string& name,
                                                       std::optional<std::string> default_value) {
  Transaction transaction(*database_);
  auto statement = transaction->prepare("SELECT value FROM Misc WHERE name = ?");
  statement.bind_text(1, name);
  // A missing name and a NULL value both return default_value.
  if (!statement.step() || statement.is_null(0)) return default_value;
  return statement.get_text(0);
}

void KnowledgeDatabase::set_misc(const std::string& name, const std::string& value) {
  Transaction transaction(*database_, TransactionMode::Write);
  // Since name is the primary key, INSERT OR REPLACE overwrites any earlier value under that name.
  transaction->execute("INSERT OR REPLACE INTO Misc (name, value) VALUES (?, ?)", {name, value});
  transaction.commit();
}

}  // namespace corvane::knowledge
