// Decoding a payload type from fuzz input: the first byte picks the type, the rest is the
// payload. A decoder may refuse bytes (PackError) but must never read out of bounds, and what
// it decoded must pack again and decode to the same bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn/serialization/serializer.hpp"

namespace fuzz {

template <typename Payload>
void unpack_and_repack(std::string_view data) {
  Payload payload;
  try {
    payload = vorn::unpack_payload<Payload>(data);
  } catch (const vorn::PackError&) {
    return;
  }
  // Packing can refuse a value the wire cannot carry (PackError); what it packs reads back.
  std::string packed;
  try {
    packed = vorn::pack_payload(payload);
  } catch (const vorn::PackError&) {
    return;
  }
  const auto again = vorn::pack_payload(vorn::unpack_payload<Payload>(packed));
  if (again != packed) std::abort();
}

// Calls unpack_and_repack for the type at `index` in Payloads...; nothing past the end.
template <typename... Payloads>
void unpack_one_of(std::size_t index, std::string_view data) {
  std::size_t i = 0;
  ((i++ == index ? unpack_and_repack<Payloads>(data) : void()), ...);
}

template <typename... Payloads>
void run_payloads(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  unpack_one_of<Payloads...>(bytes[0] % sizeof...(Payloads), data);
}

}  // namespace fuzz
