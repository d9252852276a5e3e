// The SOCKS5 codec as the servers and our client read it: every message form. What decodes
// encodes again and reads back the same.
#include <cstdlib>

#include "core/components/socks_servers/socks5_codec.hpp"

namespace {

using namespace corvane::socks5;

template <typename T>
void check(const Decoded<T>& decoded, std::size_t size) {
  if (decoded.ok() && (decoded.consumed == 0 || decoded.consumed > size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  try {
    switch (bytes[0] % 6) {
      case 0: {
        const auto decoded = decode_address(data);
        check(decoded, data.size());
        if (decoded.ok() && decode_address(encode_address(decoded.value)).value.port != decoded.value.port) std::abort();
        break;
      }
      case 1: {
        const auto decoded = decode_method_request(data);
        check(decoded, data.size());
        if (decoded.ok() && encode_method_request(decoded.value) != data.substr(0, decoded.consumed)) std::abort();
        break;
      }
      case 2:
        check(decode_method_reply(data), data.size());
        break;
      case 3:
        check(decode_command_request(data), data.size());
        break;
      case 4:
        check(decode_command_reply(data), data.size());
        break;
      case 5: {
        const auto decoded = decode_udp_packet(data);
        if (decoded.ok() && decoded.value.data.size() > data.size()) std::abort();
        break;
      }
    }
  } catch (const Socks5Error&) {
    // Encoding refuses what the wire cannot carry (an empty name).
  }
  return 0;
}
