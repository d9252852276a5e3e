// Packing of the operation record.
#include "core/components/knowledge/community/knowledge_payloads.hpp"

namespace corvane::knowledge {
namespace {

struct OperationRecord {
  std::int64_t subject_type = 0;
  std::string subject;
  std::int64_t predicate = 0;
  std::string object;
  std::int64_t operation = 0;
  std::int64_t clock = 0;
  std::string creator_public_key;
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

}  // namespace

std::string pack_operation(const StatementOperation& operation) {
  return vorn::pack_payload(OperationRecord{operation.subject_type, operation.subject, operation.predicate,
                                            operation.object, operation.operation, operation.clock,
                                            operation.creator_public_key});
}

StatementOperation unpack_operation(std::string_view bytes) {
  auto record = vorn::unpack_payload<OperationRecord>(bytes);
  return {record.subject_type,    std::move(record.subject), record.predicate,
          std::move(record.object), record.operation,       record.clock,
          std::move(record.creator_public_key)};
}

}  // namespace corvane::knowledge
