// Reads a core's bandwidth ledger file ("sqlite/bandwidth*.db") after the core has stopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

struct LedgerRow {
  std::int64_t sequence_number = 0;
  std::string public_key_a;  // hex
  std::string public_key_b;  // hex
  std::string signature_a;   // hex
  std::string signature_b;   // hex
  std::int64_t amount = 0;
  // B has signed: its signature is not the marker of 64 ASCII zeros.
  bool countersigned() const;
  bool operator==(const LedgerRow&) const = default;
};

// Every stored transaction; empty when the file does not exist.
std::vector<LedgerRow> read_ledger(const std::filesystem::path& database);

}  // namespace e2e
