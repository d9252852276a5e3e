// Typed rows: a table described once as a list of columns bound to the members of a row
// struct, with the reads and writes every table needs. Column names come only from these
// lists, so a name received from outside can be checked against them and never reaches SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/utilities/db/corvane_database.hpp"

namespace corvane::db {

enum class ColumnType { Integer, Real, Boolean, Text, Blob, OptionalInteger, OptionalBlob };

template <typename Row>
struct ColumnDef {
  using Member = std::variant<std::int64_t Row::*, double Row::*, bool Row::*, std::string Row::*,
                              std::optional<std::int64_t> Row::*, std::optional<std::string> Row::*>;
  std::string_view name;
  ColumnType type;
  Member member;

  Value get(const Row& row) const {
    return std::visit(
        [&](auto pointer) -> Value {
          const auto& value = row.*pointer;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::int64_t>) return value;
          else if constexpr (std::is_same_v<T, double>) return value;
          else if constexpr (std::is_same_v<T, bool>) return std::int64_t{value ? 1 : 0};
          else if constexpr (std::is_same_v<T, std::string>) {
            if (type == ColumnType::Blob) return Blob{value};
            return value;
          } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
            if (!value) return std::monostate{};
            return *value;
          } else {
            if (!value) return std::monostate{};
            return Blob{*value};
          }
        },
        member);
  }

  void read(Row& row, const Statement& statement, int column) const {
    std::visit(
        [&](auto pointer) {
          auto& value = row.*pointer;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::int64_t>) value = statement.get_int(column);
          else if constexpr (std::is_same_v<T, double>) value = statement.get_double(column);
          else if constexpr (std::is_same_v<T, bool>) value = statement.get_int(column) != 0;
          else if constexpr (std::is_same_v<T, std::string>)
            value = type == ColumnType::Blob ? statement.get_blob(column) : statement.get_text(column);
          else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) value = statement.get_optional_int(column);
          else {
            if (statement.is_null(column)) value.reset();
            else value = statement.get_blob(column);
          }
        },
        member);
  }
};

// A table whose first column is its integer key ("rowid", or a column that aliases it such as
// "id").
template <typename Row>
class Table {
 public:
  Table(std::string_view name, std::vector<ColumnDef<Row>> columns) : name_(name), columns_(std::move(columns)) {}

  std::string_view name() const { return name_; }
  const ColumnDef<Row>& key() const { return columns_.front(); }
  const std::vector<ColumnDef<Row>>& columns() const { return columns_; }

  // The column with this name, or nullptr: the only way a received name may reach SQL.
  const ColumnDef<Row>* find(std::string_view column) const {
    for (const auto& c : columns_)
      if (c.name == column) return &c;
    return nullptr;
  }

  // "alias"."a", "alias"."b", ... in column order.
  std::string select_list(std::string_view alias) const {
    std::string text;
    for (const auto& c : columns_) {
      if (!text.empty()) text += ", ";
      text += std::string(alias) + ".\"" + std::string(c.name) + "\"";
    }
    return text;
  }

  // Reads one row from `statement`, whose columns from `first` on follow select_list().
  Row read(const Statement& statement, int first = 0) const {
    Row row;
    for (std::size_t i = 0; i < columns_.size(); ++i) columns_[i].read(row, statement, first + static_cast<int>(i));
    return row;
  }

  // Inserts every column except the key (when it is 0 or absent) and stores the new key.
  void insert(Connection& connection, Row& row) const {
    std::string names, marks;
    std::vector<Value> values;
    for (const auto& c : columns_) {
      if (&c == &key()) {
        const Value key = c.get(row);
        if (std::holds_alternative<std::monostate>(key)) continue;
        if (const auto* integer = std::get_if<std::int64_t>(&key); integer && *integer == 0) continue;
      }
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += "\"" + std::string(c.name) + "\"";
      marks += "?";
      values.push_back(c.get(row));
    }
    connection.execute("INSERT INTO \"" + std::string(name_) + "\" (" + names + ") VALUES (" + marks + ")", values);
    set_rowid(row, connection.last_insert_rowid());
  }

  // Writes every column of the row with this key.
  void update(Connection& connection, const Row& row) const {
    std::string assignments;
    std::vector<Value> values;
    for (const auto& c : columns_) {
      if (&c == &key()) continue;
      if (!assignments.empty()) assignments += ", ";
      assignments += "\"" + std::string(c.name) + "\" = ?";
      values.push_back(c.get(row));
    }
    values.push_back(key().get(row));
    connection.execute("UPDATE \"" + std::string(name_) + "\" SET " + assignments + " WHERE rowid = ?", values);
  }

  std::optional<Row> get(Connection& connection, std::int64_t rowid) const {
    return select_one(connection, "rowid = ?", {rowid});
  }

  // The first row matching `where` (SQL written in code, values bound).
  std::optional<Row> select_one(Connection& connection, const std::string& where, const std::vector<Value>& values) const {
    auto statement = connection.prepare("SELECT " + select_list("t") + " FROM \"" + std::string(name_) + "\" t WHERE " +
                                        where + " LIMIT 1");
    statement.bind_all(values);
    if (!statement.step()) return std::nullopt;
    return read(statement);
  }

  std::vector<Row> select(Connection& connection, const std::string& where, const std::vector<Value>& values,
                          const std::string& tail = "") const {
    auto statement = connection.prepare("SELECT " + select_list("t") + " FROM \"" + std::string(name_) + "\" t WHERE " +
                                        where + " " + tail);
    statement.bind_all(values);
    std::vector<Row> rows;
    while (statement.step()) rows.push_back(read(statement));
    return rows;
  }

  void remove(Connection& connection, std::int64_t rowid) const {
    connection.execute("DELETE FROM \"" + std::string(name_) + "\" WHERE rowid = ?", {rowid});
  }

 private:
  void set_rowid(Row& row, std::int64_t rowid) const {
    std::visit(
        [&](auto pointer) {
          auto& value = row.*pointer;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::optional<std::int64_t>>) value = rowid;
        },
        key().member);
  }

  std::string_view name_;
  std::vector<ColumnDef<Row>> columns_;
};

}  // namespace corvane::db
