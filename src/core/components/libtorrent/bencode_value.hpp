// A decoded bencoded value (integer, byte string, list or dictionary) that the download engine
// passes around instead of libtorrent's own types, so its headers stay light.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

class BencodeValue {
 public:
  using Integer = std::int64_t;
  using String = std::string;  // raw bytes
  using List = std::vector<BencodeValue>;
  // Keys keep the order in which they were decoded, so encoding a decoded value gives back the
  // same bytes (and the same infohash) even for a dictionary whose keys were not sorted. Keys
  // added with set() go to their sorted place.
  using Dict = std::vector<std::pair<std::string, BencodeValue>>;

  BencodeValue() : value_(Dict{}) {}
  BencodeValue(Integer value) : value_(value) {}
  BencodeValue(int value) : value_(static_cast<Integer>(value)) {}
  BencodeValue(String value) : value_(std::move(value)) {}
  BencodeValue(const char* value) : value_(String(value)) {}
  BencodeValue(List value) : value_(std::move(value)) {}
  BencodeValue(Dict value) : value_(std::move(value)) {}

  static BencodeValue dict() { return BencodeValue(Dict{}); }
  static BencodeValue list() { return BencodeValue(List{}); }

  bool is_int() const { return std::holds_alternative<Integer>(value_); }
  bool is_string() const { return std::holds_alternative<String>(value_); }
  bool is_list() const { return std::holds_alternative<List>(value_); }
  bool is_dict() const { return std::holds_alternative<Dict>(value_); }

  // Typed access; the wrong type throws std::bad_variant_access.
  Integer as_int() const { return std::get<Integer>(value_); }
  const String& as_string() const { return std::get<String>(value_); }
  String& as_string() { return std::get<String>(value_); }
  const List& as_list() const { return std::get<List>(value_); }
  List& as_list() { return std::get<List>(value_); }
  const Dict& as_dict() const { return std::get<Dict>(value_); }
  Dict& as_dict() { return std::get<Dict>(value_); }

  // Dictionary access; nullptr when this is not a dictionary or the key is absent.
  const BencodeValue* find(std::string_view key) const;
  BencodeValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Typed dictionary lookups: nothing when absent or of another type.
  std::optional<Integer> find_int(std::string_view key) const;
  const String* find_string(std::string_view key) const;
  const List* find_list(std::string_view key) const;
  const BencodeValue* find_dict(std::string_view key) const;

  // Sets a key of a dictionary, replacing an existing value in place.
  BencodeValue& set(std::string_view key, BencodeValue value);
  void erase(std::string_view key);

  bool operator==(const BencodeValue& other) const = default;

 private:
  std::variant<Integer, String, List, Dict> value_;
};

// The bencoding of `value`.
std::string bencode(const BencodeValue& value);

// libtorrent's decoder; any decoding failure (including trailing bytes) gives nothing.
std::optional<BencodeValue> bdecode_compat(std::string_view data);

// Strict shape check of bencoded bytes: canonical integers and string lengths, every element
// terminated, the whole input consumed. Never throws.
bool is_bencoded(std::string_view data);

}  // namespace corvane
