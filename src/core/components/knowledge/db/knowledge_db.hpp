// The knowledge database "knowledge.db": statements about torrents (tags, content items and
// other Dublin Core facts), each the sum of the signed operations that peers made on it. A
// peer's latest operation on a statement counts once; a statement is shown when enough peers
// added it, or when the local user added it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.hpp"
#include "core/utilities/db/corvane_database.hpp"
#include "vorn/serialization/serializer.hpp"

namespace corvane::knowledge {

// The type of a subject, and (as predicate) the type of an object.
enum ResourceType : std::int64_t {
  CONTRIBUTOR = 1,
  COVERAGE = 2,
  CREATOR = 3,
  DATE = 4,
  DESCRIPTION = 5,
  FORMAT = 6,
  IDENTIFIER = 7,
  LANGUAGE = 8,
  PUBLISHER = 9,
  RELATION = 10,
  RIGHTS = 11,
  SOURCE = 12,
  SUBJECT = 13,
  TITLE = 14,
  TYPE = 15,
  TAG = 101,
  TORRENT = 102,
  CONTENT_ITEM = 103,
};
bool is_resource_type(std::int64_t value);

enum Operation : std::int64_t { ADD = 1, REMOVE = 2 };

inline constexpr std::int64_t SHOW_THRESHOLD = 1;
inline constexpr std::int64_t HIDE_THRESHOLD = -2;

// The creator of automatic statements, and what their operations carry.
inline constexpr std::string_view AUTO_GENERATED_CREATOR = "auto_generated";

// One operation on a statement: also the signed record that peers gossip.
struct StatementOperation {
  std::int64_t subject_type = 0;
  std::string subject;
  std::int64_t predicate = 0;
  std::string object;
  std::int64_t operation = 0;
  std::int64_t clock = 0;           // the creator's counter for this statement
  std::string creator_public_key;   // the overlay's 74-byte public key

  // "(subject predicate object), o:operation, c:clock))" for logs.
  std::string to_string() const;
  bool operator==(const StatementOperation&) const = default;

  // The signed record in field order: integers as signed 8-byte "q", texts as UTF-8 "varlenH",
  // the creator key as "74s". Every peer must pack it exactly so: signatures cover the bytes.
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::q, subject_type);
    f(vorn::Format::VarlenH, subject);
    f(vorn::Format::q, predicate);
    f(vorn::Format::VarlenH, object);
    f(vorn::Format::q, operation);
    f(vorn::Format::q, clock);
    f(vorn::Format::S74, creator_public_key);
  }
};

// A statement as the endpoints show it.
struct SimpleStatement {
  std::int64_t subject_type = 0;
  std::string subject;
  std::int64_t predicate = 0;
  std::string object;
  bool operator==(const SimpleStatement&) const = default;
};

// Which statements a lookup returns.
enum class Condition {
  Shown,       // local ADD, or no local operation and a score of at least SHOW_THRESHOLD
  Suggestion,  // no local operation and a score between HIDE_THRESHOLD and SHOW_THRESHOLD (exclusive)
};

// An operation as stored, with the signature its creator made.
struct SignedOperation {
  StatementOperation operation;
  std::string signature;
};

class KnowledgeDatabase {
 public:
  struct Options {
    bool disable_sync = false;
    int worker_threads = 2;
  };

  // Opens (or creates) the database at `path`, or db::CorvaneDatabase::MEMORY.
  explicit KnowledgeDatabase(const std::filesystem::path& path, Options options);
  explicit KnowledgeDatabase(const std::filesystem::path& path);
  ~KnowledgeDatabase();
  KnowledgeDatabase(const KnowledgeDatabase&) = delete;
  KnowledgeDatabase& operator=(const KnowledgeDatabase&) = delete;

  db::CorvaneDatabase& database() { return *database_; }

  // Stores the creator's operation unless it already has one with the same or a higher clock.
  // A new operation adds `increment` to the statement's counter of its kind; one that replaces
  // an older operation moves `increment` from the old kind's counter to the new one. For the
  // local user the statement also records the operation as its local operation.
  bool add_operation(const StatementOperation& operation, std::string_view signature, bool is_local_peer = false,
                     bool is_auto_generated = false, std::int64_t increment = 1);
  // An ADD by the automatic creator with clock 0: shown at once, and adding it again changes
  // nothing.
  bool add_auto_generated(std::int64_t subject_type, const std::string& subject, std::int64_t predicate,
                          const std::string& object);

  // Object names of the subject's statements that meet `condition`, highest score first. An
  // absent type or predicate matches any; without case sensitivity both sides are compared
  // after Unicode lowercasing.
  std::vector<std::string> get_objects(std::optional<std::int64_t> subject_type, const std::string& subject,
                                       std::optional<std::int64_t> predicate, bool case_sensitive = true,
                                       Condition condition = Condition::Shown);
  // Subject names of the object's shown statements, highest score first.
  std::vector<std::string> get_subjects(std::optional<std::int64_t> subject_type, std::optional<std::int64_t> predicate,
                                        const std::string& object, bool case_sensitive = true);
  // The subject's shown statements, highest score first.
  std::vector<SimpleStatement> get_statements(std::optional<std::int64_t> subject_type, const std::string& subject,
                                              bool case_sensitive = true);
  std::vector<std::string> get_suggestions(std::optional<std::int64_t> subject_type, const std::string& subject,
                                           std::optional<std::int64_t> predicate, bool case_sensitive = true);
  // Names of the subjects that have a shown statement for every one of `objects` (objects of
  // type `predicate`). Empty for no objects.
  std::set<std::string> get_subjects_intersection(const std::set<std::string>& objects, std::int64_t predicate,
                                                  bool case_sensitive = true);
  // The stored clock of the creator's operation on that statement; 0 when any part is unknown.
  std::int64_t get_clock(const StatementOperation& operation);
  // Up to `count` distinct signed (not automatic) operations, drawn at random, at most 100 draws.
  std::vector<SignedOperation> get_operations_for_gossip(std::size_t count = 10);

  std::optional<std::string> get_misc(const std::string& name, std::optional<std::string> default_value = {});
  void set_misc(const std::string& name, const std::string& value);

  void shutdown();

 private:
  void setup_connection(db::Connection& connection);
  // Statements of the resource named `name` (their subject, or their object when `by_object`)
  // that meet `condition`, highest score first; an absent subject type or predicate matches any.
  std::vector<SimpleStatement> find_statements(bool by_object, const std::string& name,
                                               std::optional<std::int64_t> subject_type,
                                               std::optional<std::int64_t> predicate, bool case_sensitive,
                                               Condition condition);
  std::int64_t get_or_create_peer(db::Connection& connection, const std::string& public_key);
  std::int64_t get_or_create_resource(db::Connection& connection, const std::string& name, std::int64_t type);
  std::int64_t get_or_create_statement(db::Connection& connection, std::int64_t subject, std::int64_t object);

  std::unique_ptr<db::CorvaneDatabase> database_;
  common::Logger logger_;
};

}  // namespace corvane::knowledge
