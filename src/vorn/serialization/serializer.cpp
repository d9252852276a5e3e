// Packing and unpacking of the overlay's field formats.
#include "vorn/serialization/serializer.hpp"

namespace vorn {

// Gives the spellings under which the Serializer constructor registers its handlers, for example
// Bool as "?" and S20 as "20s". PackError messages use them too. A value outside the listed
// enumerators falls through the switch to "?".
std::string_view format_name(Format format) {
  switch (format) {
    case Format::B: return "B";
    case Format::H: return "H";
    case Format::I: return "I";
    case Format::Q: return "Q";
    case Format::q: return "q";
    case Format::Bool: return "?";
    case Format::S20: return "20s";
    case Format::S64: return "64s";
    case Format::S74: return "74s";
    case Format::Raw: return "raw";
    case Format::VarlenH: return "varlenH";
    case Format::VarlenI: return "varlenI";
    case Format::Address: return "address";
  }
  return "?";
}

namespace {

// PackFields and UnpackFields call this when a field's declared format does not match its C++
// type. For example, f(Format::H, x) with a uint32 x throws "Format H does not fit a field of type
// uint32".
[[noreturn]] void wrong_format(Format format, const char* type) {
  throw PackError("Format " + std::string(format_name(format)) + " does not fit a field of type " + type);
}

// Gives the byte length of the fixed-size string formats. It is reached only from their cases, so
// the 0 for other formats is never used as a length.
std::size_t fixed_size(Format format) {
  switch (format) {
    case Format::S20: return 20;
    case Format::S64: return 64;
    case Format::S74: return 74;
    default: return 0;
  }
}

}  // namespace

// ---- Writer

void Writer::u16(std::uint16_t value) {
  // Big-endian, high byte first: 0x1234 is written as 0x12 then 0x34. u32 and u64 build on this
  // half by half, so 0x01020304 becomes the bytes 01 02 03 04.
  u8(static_cast<std::uint8_t>(value >> 8));
  u8(static_cast<std::uint8_t>(value));
}

void Writer::u32(std::uint32_t value) {
  u16(static_cast<std::uint16_t>(value >> 16));
  u16(static_cast<std::uint16_t>(value));
}

void Writer::u64(std::uint64_t value) {
  u32(static_cast<std::uint32_t>(value >> 32));
  u32(static_cast<std::uint32_t>(value));
}

void Writer::fixed(std::string_view value, std::size_t size) {
  // The length must match exactly: a shorter value is not padded and a longer one is not cut, so a
  // 19-byte value for "20s" throws before anything is written.
  if (value.size() != size) {
    throw PackError("A field of " + std::to_string(size) + " bytes got " + std::to_string(value.size()));
  }
  bytes(value);
}

void Writer::varlen16(std::string_view value) {
  // The length prefix is two bytes, so 65535 is the longest value; the check runs before the
  // prefix is written, so a failure leaves the writer untouched.
  if (value.size() > 0xffff) throw PackError("varlenH value longer than 65535 bytes");
  u16(static_cast<std::uint16_t>(value.size()));
  bytes(value);
}

void Writer::varlen32(std::string_view value) {
  // The value's length must fit the four-byte prefix; the check runs before anything is written.
  if (value.size() > 0xffffffffULL) throw PackError("varlenI value too long");
  u32(static_cast<std::uint32_t>(value.size()));
  bytes(value);
}

// Six bytes: the IPv4 address as a big-endian 32-bit number, then the 16-bit port.
void Writer::address(const vorn::Address& value) {
  u32(value.ip);
  u16(value.port);
}

// ---- Reader

void Reader::need(std::size_t size, const char* what) const {
  // Throws before anything is read, so a failed read leaves the position where it was. The message
  // names the format and both byte counts.
  if (size > remaining()) {
    throw PackError(std::string("Not enough bytes for ") + what + ": need " + std::to_string(size) + ", have " +
                    std::to_string(remaining()));
  }
}

std::uint8_t Reader::u8() {
  need(1, "B");
  return static_cast<std::uint8_t>(data_[position_++]);
}

std::uint16_t Reader::u16() {
  need(2, "H");
  // Each char is cast to uint8_t before shifting, so a byte such as 0xff in a signed char cannot
  // sign-extend into the high bits of the result.
  const auto high = static_cast<std::uint8_t>(data_[position_]);
  const auto low = static_cast<std::uint8_t>(data_[position_ + 1]);
  position_ += 2;
  return static_cast<std::uint16_t>((high << 8) | low);
}

std::uint32_t Reader::u32() {
  // Checking all four bytes first means a short input throws without the first u16 consuming two
  // bytes; u64 does the same for eight.
  need(4, "I");
  const std::uint32_t high = u16();
  return (high << 16) | u16();
}

std::uint64_t Reader::u64() {
  need(8, "Q");
  const std::uint64_t high = u32();
  return (high << 32) | u32();
}

bool Reader::boolean() {
  need(1, "?");
  // Any nonzero byte reads as true, not only 1.
  return u8() != 0;
}

std::string_view Reader::fixed_view(std::size_t size) {
  need(size, "fixed string");
  // The view points into the reader's input and is valid only while that buffer lives; fixed()
  // copies it into a string.
  auto view = data_.substr(position_, size);
  position_ += size;
  return view;
}

std::string Reader::fixed(std::size_t size) { return std::string(fixed_view(size)); }

// Takes every byte left, or an empty string at the end of the input. This is why a Raw field can
// only come last.
std::string Reader::rest() { return fixed(remaining()); }

std::string Reader::varlen16() {
  const auto size = u16();
  // A length larger than what remains throws, but the two length bytes have already been consumed
  // by then.
  need(size, "varlenH");
  return fixed(size);
}

std::string Reader::varlen32() {
  const auto size = u32();
  need(size, "varlenI");
  return fixed(size);
}

vorn::Address Reader::address() {
  // Mirrors Writer::address: four bytes of IP, then two of port, checked as one six-byte block
  // first.
  need(6, "address");
  vorn::Address address;
  address.ip = u32();
  address.port = u16();
  return address;
}

// ---- PackFields / UnpackFields

void PackFields::operator()(Format format, const std::uint8_t& value) {
  // Each overload accepts exactly one format and throws before writing anything on a mismatch.
  if (format != Format::B) wrong_format(format, "uint8");
  writer_.u8(value);
}
void PackFields::operator()(Format format, const std::uint16_t& value) {
  if (format != Format::H) wrong_format(format, "uint16");
  writer_.u16(value);
}
void PackFields::operator()(Format format, const std::uint32_t& value) {
  if (format != Format::I) wrong_format(format, "uint32");
  writer_.u32(value);
}
void PackFields::operator()(Format format, const std::uint64_t& value) {
  if (format != Format::Q) wrong_format(format, "uint64");
  writer_.u64(value);
}
void PackFields::operator()(Format format, const std::int64_t& value) {
  if (format != Format::q) wrong_format(format, "int64");
  writer_.i64(value);
}
void PackFields::operator()(Format format, const bool& value) {
  if (format != Format::Bool) wrong_format(format, "bool");
  writer_.boolean(value);
}
void PackFields::operator()(Format format, const std::string& value) {
  switch (format) {
    case Format::S20:
    case Format::S64:
    // fixed_size supplies 20, 64 or 74, so Writer::fixed enforces the exact length.
    case Format::S74: writer_.fixed(value, fixed_size(format)); return;
    // Raw carries no length prefix; the reader takes everything remaining, so a Raw field must be
    // the last one in a payload, as in the eva payloads.
    case Format::Raw: writer_.bytes(value); return;
    case Format::VarlenH: writer_.varlen16(value); return;
    case Format::VarlenI: writer_.varlen32(value); return;
    default: wrong_format(format, "string");
  }
}
void PackFields::operator()(Format format, const vorn::Address& value) {
  if (format != Format::Address) wrong_format(format, "address");
  writer_.address(value);
}

void UnpackFields::operator()(Format format, std::uint8_t& value) {
  if (format != Format::B) wrong_format(format, "uint8");
  value = reader_.u8();
}
void UnpackFields::operator()(Format format, std::uint16_t& value) {
  if (format != Format::H) wrong_format(format, "uint16");
  value = reader_.u16();
}
void UnpackFields::operator()(Format format, std::uint32_t& value) {
  if (format != Format::I) wrong_format(format, "uint32");
  value = reader_.u32();
}
void UnpackFields::operator()(Format format, std::uint64_t& value) {
  if (format != Format::Q) wrong_format(format, "uint64");
  value = reader_.u64();
}
void UnpackFields::operator()(Format format, std::int64_t& value) {
  if (format != Format::q) wrong_format(format, "int64");
  value = reader_.i64();
}
void UnpackFields::operator()(Format format, bool& value) {
  if (format != Format::Bool) wrong_format(format, "bool");
  value = reader_.boolean();
}
void UnpackFields::operator()(Format format, std::string& value) {
  switch (format) {
    case Format::S20:
    case Format::S64:
    case Format::S74: value = reader_.fixed(fixed_size(format)); return;
    // rest() consumes all remaining input, so any field declared after a Raw field finds no bytes
    // left.
    case Format::Raw: value = reader_.rest(); return;
    case Format::VarlenH: value = reader_.varlen16(); return;
    case Format::VarlenI: value = reader_.varlen32(); return;
    default: wrong_format(format, "string");
  }
}
void UnpackFields::operator()(Format format, vorn::Address& value) {
  if (format != Format::Address) wrong_format(format, "address");
  value = reader_.address();
}

void VarlenHList::pack(Writer& writer, const std::vector<std::string>& values) {
  // The item count is a two-byte prefix, so 65535 items at most; each item then gets its own
  // two-byte length.
  if (values.size() > 0xffff) throw PackError("Too many list items");
  writer.u16(static_cast<std::uint16_t>(values.size()));
  for (const auto& value : values) writer.varlen16(value);
}

std::vector<std::string> VarlenHList::unpack(Reader& reader) {
  const auto count = reader.u16();
  // Each item needs at least its 2-byte length: reject counts the input cannot hold before
  // reserving anything.
  if (static_cast<std::size_t>(count) * 2 > reader.remaining()) throw PackError("List count exceeds the input");
  std::vector<std::string> values;
  values.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) values.push_back(reader.varlen16());
  return values;
}

// ---- Serializer

namespace {

template <typename T>
const T& value_as(const Value& value, const std::string& format) {
  // The variant must hold exactly T. All unsigned formats take a uint64_t, so passing an int64 for
  // "B" throws.
  if (const auto* typed = std::get_if<T>(&value)) return *typed;
  throw PackError("Value of the wrong kind for format " + format);
}

FormatHandler unsigned_format(int bytes, const std::string& name) {
  return {[bytes, name](Writer& writer, const Value& value) {
            const auto number = value_as<std::uint64_t>(value, name);
            // For two bytes, 70000 >> 16 is 1 and throws, while 65535 >> 16 is 0 and passes. Eight
            // bytes skip the check, since a shift by 64 would be undefined.
            if (bytes < 8 && number >> (bytes * 8)) throw PackError("Value out of range for format " + name);
            switch (bytes) {
              case 1: writer.u8(static_cast<std::uint8_t>(number)); break;
              case 2: writer.u16(static_cast<std::uint16_t>(number)); break;
              case 4: writer.u32(static_cast<std::uint32_t>(number)); break;
              default: writer.u64(number);
            }
          },
          [bytes](Reader& reader) -> Value {
            // Unsigned values are read back widened to uint64_t, the same kind the pack side
            // accepts, so a value unpacked here can be packed again unchanged.
            switch (bytes) {
              case 1: return std::uint64_t{reader.u8()};
              case 2: return std::uint64_t{reader.u16()};
              case 4: return std::uint64_t{reader.u32()};
              default: return reader.u64();
            }
          }};
}

FormatHandler fixed_format(std::size_t size, const std::string& name) {
  return {[size, name](Writer& writer, const Value& value) { writer.fixed(value_as<std::string>(value, name), size); },
          [size](Reader& reader) -> Value { return reader.fixed(size); }};
}

}  // namespace

// Registers one handler under each name format_name returns, so the string formats and the typed
// Format enum use the same spelling.
Serializer::Serializer() {
  register_format("B", unsigned_format(1, "B"));
  register_format("H", unsigned_format(2, "H"));
  register_format("I", unsigned_format(4, "I"));
  register_format("Q", unsigned_format(8, "Q"));
  register_format("q", {[](Writer& w, const Value& v) { w.i64(value_as<std::int64_t>(v, "q")); },
                        [](Reader& r) -> Value { return r.i64(); }});
  register_format("?", {[](Writer& w, const Value& v) { w.boolean(value_as<bool>(v, "?")); },
                        [](Reader& r) -> Value { return r.boolean(); }});
  register_format("20s", fixed_format(20, "20s"));
  register_format("64s", fixed_format(64, "64s"));
  register_format("74s", fixed_format(74, "74s"));
  register_format("raw", {[](Writer& w, const Value& v) { w.bytes(value_as<std::string>(v, "raw")); },
                          [](Reader& r) -> Value { return r.rest(); }});
  register_format("varlenH", {[](Writer& w, const Value& v) { w.varlen16(value_as<std::string>(v, "varlenH")); },
                              [](Reader& r) -> Value { return r.varlen16(); }});
  register_format("varlenI", {[](Writer& w, const Value& v) { w.varlen32(value_as<std::string>(v, "varlenI")); },
                              [](Reader& r) -> Value { return r.varlen32(); }});
  register_format("address", {[](Writer& w, const Value& v) { w.address(value_as<vorn::Address>(v, "address")); },
                              [](Reader& r) -> Value { return r.address(); }});
}

Serializer& Serializer::instance() {
  // A function-local static, built on first use. A format registered through it is seen by every
  // caller of instance().
  static Serializer serializer;
  return serializer;
}

void Serializer::register_format(const std::string& name, FormatHandler handler) {
  // A handler under an existing name replaces the old one.
  formats_[name] = std::move(handler);
}

bool Serializer::has_format(const std::string& name) const { return formats_.find(name) != formats_.end(); }

std::string Serializer::pack(const std::vector<std::string>& formats, const std::vector<Value>& values) const {
  // A count mismatch throws before anything is written.
  if (formats.size() != values.size()) throw PackError("Formats and values differ in number");
  Writer writer;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    auto found = formats_.find(formats[i]);
    if (found == formats_.end()) throw PackError("Unknown format " + formats[i]);
    // A failing field throws out of the loop, and the bytes written so far are discarded with the
    // local writer.
    found->second.pack(writer, values[i]);
  }
  return writer.take();
}

std::vector<Value> Serializer::unpack(const std::vector<std::string>& formats, std::string_view data,
                                      std::size_t* consumed) const {
  Reader reader(data);
  std::vector<Value> values;
  values.reserve(formats.size());
  for (const auto& format : formats) {
    auto found = formats_.find(format);
    if (found == formats_.end()) throw PackError("Unknown format " + format);
    values.push_back(found->second.unpack(reader));
  }
  // consumed receives the number of bytes read, so a caller can detect trailing input; unpack
  // itself does not reject leftover bytes.
  if (consumed) *consumed = reader.position();
  return values;
}

}  // namespace vorn
