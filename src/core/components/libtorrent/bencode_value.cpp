// Bencoding of BencodeValue, decoding through libtorrent, and the strict shape checker.
#include "core/components/libtorrent/bencode_value.hpp"

#include <algorithm>
#include <charconv>

#include <libtorrent/bdecode.hpp>

namespace corvane {

// Scans the entries in stored order, and the first entry whose key matches wins. Asking a value
// that is not a dictionary gives nullptr.
const BencodeValue* BencodeValue::find(std::string_view key) const {
  const auto* dict = std::get_if<Dict>(&value_);
  if (!dict) return nullptr;
  for (const auto& [k, v] : *dict)
    if (k == key) return &v;
  return nullptr;
}

BencodeValue* BencodeValue::find(std::string_view key) {
  // Delegates to the const overload. Casting the constness away is allowed here because *this is
  // itself non-const.
  return const_cast<BencodeValue*>(std::as_const(*this).find(key));
}

std::optional<BencodeValue::Integer> BencodeValue::find_int(std::string_view key) const {
  const auto* v = find(key);
  if (!v || !v->is_int()) return std::nullopt;
  return v->as_int();
}

const BencodeValue::String* BencodeValue::find_string(std::string_view key) const {
  const auto* v = find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

const BencodeValue::List* BencodeValue::find_list(std::string_view key) const {
  const auto* v = find(key);
  return v && v->is_list() ? &v->as_list() : nullptr;
}

const BencodeValue* BencodeValue::find_dict(std::string_view key) const {
  const auto* v = find(key);
  return v && v->is_dict() ? v : nullptr;
}

// std::get throws std::bad_variant_access when this is not a dictionary. An existing key keeps its
// position. A new key goes before the first key greater than it: in ["a", "c"], setting "b" gives
// ["a", "b", "c"]; in the unsorted ["z", "a"], setting "m" gives ["m", "z", "a"].
BencodeValue& BencodeValue::set(std::string_view key, BencodeValue value) {
  auto& dict = std::get<Dict>(value_);
  for (auto& [k, v] : dict)
    if (k == key) {
      v = std::move(value);
      return v;
    }
  auto position = std::find_if(dict.begin(), dict.end(), [&](const auto& entry) { return entry.first > key; });
  return dict.emplace(position, std::string(key), std::move(value))->second;
}

// Removes every entry with that key, including duplicates from a decoded dictionary. A value that
// is not a dictionary is left as it is.
void BencodeValue::erase(std::string_view key) {
  auto* dict = std::get_if<Dict>(&value_);
  if (!dict) return;
  std::erase_if(*dict, [&](const auto& entry) { return entry.first == key; });
}

namespace {

// -3 becomes "i-3e" and "spam" becomes "4:spam". Dictionary keys are written in stored order and
// are not re-sorted, which keeps a decoded dictionary byte-identical.
void encode_into(const BencodeValue& value, std::string& out) {
  if (value.is_int()) {
    out += 'i';
    out += std::to_string(value.as_int());
    out += 'e';
  } else if (value.is_string()) {
    out += std::to_string(value.as_string().size());
    out += ':';
    out += value.as_string();
  } else if (value.is_list()) {
    out += 'l';
    for (const auto& item : value.as_list()) encode_into(item, out);
    out += 'e';
  } else {
    out += 'd';
    for (const auto& [key, item] : value.as_dict()) {
      out += std::to_string(key.size());
      out += ':';
      out += key;
      encode_into(item, out);
    }
    out += 'e';
  }
}

// Thrown by integer_of and caught only in bdecode_compat, where it turns the whole decode into
// nothing.
struct IntegerOutOfRange {};

// libtorrent reads an integer past 64 bits (and the smallest one) as 0; the text itself is
// read here so such a value is refused rather than taken as another number.
BencodeValue::Integer integer_of(const lt::bdecode_node& node) {
  // The data section covers "i...e", so fewer than 3 bytes cannot hold even one digit. For "i42e",
  // first points at '4' and last at 'e', which gives 42.
  const auto section = node.data_section();
  if (section.size() < 3) throw IntegerOutOfRange{};
  const char* first = section.data() + 1;
  const char* last = section.data() + section.size() - 1;
  BencodeValue::Integer value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  // std::from_chars reports a value beyond 64 bits as result_out_of_range, and stops early at any
  // stray character. Both cases are refused.
  if (error != std::errc() || end != last) throw IntegerOutOfRange{};
  return value;
}

// Any other node type becomes the default value, an empty dictionary.
BencodeValue from_node(const lt::bdecode_node& node) {
  switch (node.type()) {
    case lt::bdecode_node::int_t:
      return BencodeValue(integer_of(node));
    case lt::bdecode_node::string_t:
      return BencodeValue(std::string(node.string_value()));
    case lt::bdecode_node::list_t: {
      BencodeValue::List list;
      list.reserve(static_cast<std::size_t>(node.list_size()));
      for (int i = 0; i < node.list_size(); ++i) list.push_back(from_node(node.list_at(i)));
      return BencodeValue(std::move(list));
    }
    case lt::bdecode_node::dict_t: {
      BencodeValue::Dict dict;
      dict.reserve(static_cast<std::size_t>(node.dict_size()));
      for (int i = 0; i < node.dict_size(); ++i) {
        auto [key, item] = node.dict_at(i);
        // Keys keep the order libtorrent decoded them in, duplicates included, so bencode() can
        // reproduce the original bytes.
        dict.emplace_back(std::string(key), from_node(item));
      }
      return BencodeValue(std::move(dict));
    }
    default:
      return BencodeValue();
  }
}

// The strict checker: positions are indexes into `data`; every step checks its bounds.
class BencodeChecker {
 public:
  explicit BencodeChecker(std::string_view data) : data_(data) {}

  // The whole input must be a single element: "i1ei2e" fails even though "i1e" alone passes.
  bool check() {
    if (!element()) return false;
    return position_ == data_.size();
  }

 private:
  bool element(int depth = 0) {
    // The depth cap of 1000 bounds the recursion on deeply nested input. An empty input, or one
    // cut off before an element, fails here.
    if (depth > 1000 || position_ >= data_.size()) return false;
    const char kind = data_[position_];
    if (kind == 'i') return integer();
    if (kind >= '0' && kind <= '9') return string();
    if (kind == 'l') {
      ++position_;
      // Reaching the end of the data before an 'e' means the list was never closed, and the check
      // after the loop refuses it.
      while (position_ < data_.size() && data_[position_] != 'e')
        if (!element(depth + 1)) return false;
      if (position_ >= data_.size()) return false;
      ++position_;
      return true;
    }
    if (kind == 'd') {
      ++position_;
      while (position_ < data_.size() && data_[position_] != 'e') {
        // Each key must be a string that starts with a digit. Key order and duplicate keys are not
        // checked.
        if (data_[position_] < '0' || data_[position_] > '9' || !string()) return false;
        if (!element(depth + 1)) return false;
      }
      if (position_ >= data_.size()) return false;
      ++position_;
      return true;
    }
    return false;
  }

  // "i", an optional minus, digits without a leading zero (a lone 0 aside, never "-0"), "e".
  bool integer() {
    const auto end = data_.find('e', position_ + 1);
    if (end == std::string_view::npos) return false;
    auto digits = data_.substr(position_ + 1, end - position_ - 1);
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // "i0e" passes, while "i03e", "i-0e" and "i-e" are refused.
    if (digits.front() == '0' && (digits.size() > 1 || negative)) return false;
    // Beyond 64 bits no reader here can hold it.
    std::int64_t value = 0;
    const char* first = data_.data() + position_ + 1;
    const char* last = data_.data() + end;
    // Parses the text including any minus sign, so "i9223372036854775808e" fails while
    // "i-9223372036854775808e" passes.
    const auto [stop, error] = std::from_chars(first, last, value);
    if (error != std::errc() || stop != last) return false;
    position_ = end + 1;
    return true;
  }

  bool string() {
    const auto colon = data_.find(':', position_);
    if (colon == std::string_view::npos) return false;
    const auto digits = data_.substr(position_, colon - position_);
    // A length with a leading zero ("04:spam") is refused, but the lone "0:" for an empty string
    // passes.
    if (digits.size() > 1 && digits.front() == '0') return false;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return false;
    // The length is compared with the bytes left after the colon, written as a subtraction so a
    // huge length cannot wrap an addition.
    if (length > data_.size() - colon - 1) return false;
    position_ = colon + 1 + length;
    return true;
  }

  std::string_view data_;
  std::size_t position_ = 0;
};

}  // namespace

std::string bencode(const BencodeValue& value) {
  std::string out;
  encode_into(value, out);
  return out;
}

std::optional<BencodeValue> bdecode_compat(std::string_view data) {
  lt::error_code error;
  int error_position = 0;
  const auto node = lt::bdecode({data.data(), static_cast<std::ptrdiff_t>(data.size())}, error, &error_position);
  // A none_t node, as well as any decoder error, gives nothing.
  if (error || node.type() == lt::bdecode_node::none_t) return std::nullopt;
  try {
    return from_node(node);
  } catch (const IntegerOutOfRange&) {
    return std::nullopt;
  }
}

bool is_bencoded(std::string_view data) { return BencodeChecker(data).check(); }

}  // namespace corvane
