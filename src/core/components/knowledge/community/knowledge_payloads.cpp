// Packing of the operation record.
#include "core/components/knowledge/community/knowledge_payloads.hpp"

namespace corvane::knowledge {

// Both directions use StatementOperation::fields, so unpacking the bytes a creator packed and
// signed gives back the same fields.
std::string pack_operation(const StatementOperation& operation) { return vorn::pack_payload(operation); }

StatementOperation unpack_operation(std::string_view bytes) { return vorn::unpack_payload<StatementOperation>(bytes); }

}  // namespace corvane::knowledge
