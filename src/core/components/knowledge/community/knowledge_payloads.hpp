// Messages of the knowledge community and the packed operation record that creators sign.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/components/knowledge/db/knowledge_db.hpp"
#include "vorn/serialization/serializer.hpp"

namespace corvane::knowledge {

// Asks a peer for `count` random operations.
struct RequestStatementOperationMessage {
  static constexpr std::uint8_t msg_id = 1;
  std::int64_t count = 0;
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::q, count);
  }
};

// One operation: its packed record and the creator's 64-byte signature over those bytes.
struct StatementOperationMessage {
  static constexpr std::uint8_t msg_id = 2;
  std::string operation;
  std::string signature;
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::VarlenH, operation);
    f(vorn::Format::VarlenH, signature);
  }
};

// The record's bytes, as its creator signs them (field order in StatementOperation::fields).
std::string pack_operation(const StatementOperation& operation);
// Throws vorn::PackError on bytes that are not exactly one record.
StatementOperation unpack_operation(std::string_view bytes);

}  // namespace corvane::knowledge
