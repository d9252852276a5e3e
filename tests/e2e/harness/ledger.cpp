/*
 * Reads a ledger database's BandwidthTransaction rows into LedgerRow values, turning every key and
 * signature blob into lowercase hex so rows print and compare as text; countersigned compares B's
 * hex signature with the hex form of the unsigned marker.
 */
#include "harness/ledger.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace e2e {

namespace {

// Two lowercase digits per byte, high nibble first: the byte 0xA7 gives "a7", and a 64-byte blob
// gives 128 characters.
std::string hex(const void* data, int size) {
  static const char* digits = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  for (int i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string blob_hex(const SQLite::Column& column) { return hex(column.getBlob(), column.getBytes()); }

}  // namespace

bool LedgerRow::countersigned() const {
  std::string marker;
  // Built in hex, as signature_b is stored, so the marker is "30" repeated to 128 characters.
  for (int i = 0; i < 64; ++i) marker += "30";
  return signature_b != marker;
}

std::vector<LedgerRow> read_ledger(const std::filesystem::path& database) {
  std::vector<LedgerRow> rows;
  if (!std::filesystem::exists(database)) return rows;
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY, 5000);
  // rowid order is insertion order, so tests can compare whole row sequences.
  SQLite::Statement query(db, "SELECT sequence_number, public_key_a, public_key_b, signature_a, signature_b, amount "
                              "FROM BandwidthTransaction ORDER BY rowid");
  while (query.executeStep()) {
    LedgerRow row;
    row.sequence_number = query.getColumn(0).getInt64();
    row.public_key_a = blob_hex(query.getColumn(1));
    row.public_key_b = blob_hex(query.getColumn(2));
    row.signature_a = blob_hex(query.getColumn(3));
    row.signature_b = blob_hex(query.getColumn(4));
    row.amount = query.getColumn(5).getInt64();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace e2e
