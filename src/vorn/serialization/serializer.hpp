// Payload formats of the overlay. A payload declares its fields once, in a `fields` member
// template that both packing and unpacking walk:
//
//   struct PingPayload {
//     static constexpr std::uint8_t msg_id = 1;
//     std::uint16_t identifier = 0;
//     template <typename Fields> void fields(Fields& f) { f(Format::H, identifier); }
//   };
//
// Every read checks the remaining length first; running short raises PackError, never reads
// past the input.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vorn/address.hpp"

namespace vorn {

// Bytes that do not decode to the expected payload, or a value that cannot be encoded.
class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Built-in field formats: unsigned big-endian integers of 1, 2, 4 and 8 bytes ("B", "H", "I",
// "Q"), a signed 8-byte integer ("q"), a boolean byte ("?"), fixed byte strings ("20s", "64s",
// "74s"), all remaining bytes ("raw"), length-prefixed byte strings ("varlenH", "varlenI"),
// and an IPv4 address with port ("address", 6 bytes).
enum class Format { B, H, I, Q, q, Bool, S20, S64, S74, Raw, VarlenH, VarlenI, Address };

// The text name of a built-in format ("varlenH").
std::string_view format_name(Format format);

class Writer {
 public:
  void u8(std::uint8_t value) { data_.push_back(static_cast<char>(value)); }
  void u16(std::uint16_t value);
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
  void boolean(bool value) { u8(value ? 1 : 0); }
  void bytes(std::string_view value) { data_.append(value); }
  // Exactly `size` bytes; PackError when the value has another size.
  void fixed(std::string_view value, std::size_t size);
  void varlen16(std::string_view value);
  void varlen32(std::string_view value);
  void address(const vorn::Address& value);

  const std::string& data() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  bool boolean();
  std::string fixed(std::size_t size);
  std::string_view fixed_view(std::size_t size);
  std::string rest();
  std::string varlen16();
  std::string varlen32();
  vorn::Address address();

  std::size_t remaining() const { return data_.size() - position_; }
  std::size_t position() const { return position_; }
  bool at_end() const { return remaining() == 0; }

 private:
  void need(std::size_t size, const char* what) const;
  std::string_view data_;
  std::size_t position_ = 0;
};

// Walks a payload's fields to pack them.
class PackFields {
 public:
  explicit PackFields(Writer& writer) : writer_(writer) {}
  void operator()(Format format, const std::uint8_t& value);
  void operator()(Format format, const std::uint16_t& value);
  void operator()(Format format, const std::uint32_t& value);
  void operator()(Format format, const std::uint64_t& value);
  void operator()(Format format, const std::int64_t& value);
  void operator()(Format format, const bool& value);
  void operator()(Format format, const std::string& value);
  void operator()(Format format, const vorn::Address& value);
  // A registered custom format: any type with `static void pack(Writer&, const T&)`.
  template <typename CustomFormat, typename T>
    requires(!std::is_same_v<CustomFormat, Format>)
  void operator()(const CustomFormat&, const T& value) {
    CustomFormat::pack(writer_, value);
  }

 private:
  Writer& writer_;
};

// Walks a payload's fields to unpack them.
class UnpackFields {
 public:
  explicit UnpackFields(Reader& reader) : reader_(reader) {}
  void operator()(Format format, std::uint8_t& value);
  void operator()(Format format, std::uint16_t& value);
  void operator()(Format format, std::uint32_t& value);
  void operator()(Format format, std::uint64_t& value);
  void operator()(Format format, std::int64_t& value);
  void operator()(Format format, bool& value);
  void operator()(Format format, std::string& value);
  void operator()(Format format, vorn::Address& value);
  // A registered custom format: any type with `static T unpack(Reader&)`.
  template <typename CustomFormat, typename T>
    requires(!std::is_same_v<CustomFormat, Format>)
  void operator()(const CustomFormat&, T& value) {
    value = CustomFormat::unpack(reader_);
  }

 private:
  Reader& reader_;
};

// A list of length-prefixed byte strings: a 2-byte count, then "varlenH" items.
struct VarlenHList {
  static void pack(Writer& writer, const std::vector<std::string>& values);
  static std::vector<std::string> unpack(Reader& reader);
};

template <typename Payload>
void pack_payload_into(Writer& writer, const Payload& payload) {
  PackFields fields(writer);
  const_cast<Payload&>(payload).fields(fields);  // the pack walk only reads
}

template <typename Payload>
std::string pack_payload(const Payload& payload) {
  Writer writer;
  pack_payload_into(writer, payload);
  return writer.take();
}

// Decodes a payload from `reader`. Throws PackError on short or malformed input.
template <typename Payload>
Payload unpack_payload_from(Reader& reader) {
  Payload payload{};
  UnpackFields fields(reader);
  payload.fields(fields);
  return payload;
}

// Decodes a payload that must fill `data` exactly.
template <typename Payload>
Payload unpack_payload(std::string_view data) {
  Reader reader(data);
  Payload payload = unpack_payload_from<Payload>(reader);
  if (!reader.at_end()) throw PackError(std::to_string(reader.remaining()) + " unexpected trailing bytes");
  return payload;
}

// Formats chosen by name at run time, for callers that build field lists dynamically.
using Value = std::variant<std::uint64_t, std::int64_t, bool, std::string, vorn::Address>;

struct FormatHandler {
  std::function<void(Writer&, const Value&)> pack;
  std::function<Value(Reader&)> unpack;
};

class Serializer {
 public:
  // Knows every built-in format by its name.
  Serializer();
  // The process-wide serializer.
  static Serializer& instance();

  // Adds or replaces a named format.
  void register_format(const std::string& name, FormatHandler handler);
  bool has_format(const std::string& name) const;

  // Packs `values` with `formats` (same length). PackError on an unknown format or a value
  // of the wrong kind.
  std::string pack(const std::vector<std::string>& formats, const std::vector<Value>& values) const;
  // Unpacks the formats in order from `data`; `consumed` receives the bytes used. PackError on
  // short input or an unknown format.
  std::vector<Value> unpack(const std::vector<std::string>& formats, std::string_view data,
                            std::size_t* consumed = nullptr) const;

 private:
  std::map<std::string, FormatHandler, std::less<>> formats_;
};

}  // namespace vorn
