// Tunnel cells and their layers: every cell payload, the peer flags of introductions, one
// onion layer opened with a hop's key, the handshake answer and sealed boxes.
#include <cstring>

#include "payload_fuzz.hpp"
#include "vorn/crypto/keys.hpp"
#include "vorn/tunnel/tunnel_crypto.hpp"
#include "vorn/tunnel/tunnel_payloads.hpp"

namespace {

const vorn::PrivateKey& identity() {
  static const vorn::PrivateKey key = vorn::PrivateKey::generate();
  return key;
}

// A layer that does not authenticate is refused and leaves the window as it was; one that
// does (the fuzzer cannot forge a tag, so only our own round trip) decrypts to its plaintext.
void open_layer(std::string_view data) {
  static vorn::LayerKey receiver(std::string(32, '\x42'));
  const auto before = receiver.window().highest();
  std::string out(data.size(), '\0');
  if (receiver.decrypt(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       reinterpret_cast<unsigned char*>(out.data()), vorn::LayerDirection::forward)) {
    std::abort();
  }
  if (receiver.window().highest() != before) std::abort();

  vorn::LayerKey sender(std::string(32, '\x17'));
  vorn::LayerKey own(std::string(32, '\x17'));
  std::string layer(8 + data.size() + 16, '\0');
  std::memcpy(layer.data() + 8, data.data(), data.size());
  auto* raw = reinterpret_cast<unsigned char*>(layer.data());
  if (!sender.encrypt(raw + 8, data.size(), raw, raw + 8 + data.size(), vorn::LayerDirection::backward)) std::abort();
  std::string plain(data.size(), '\0');
  if (!own.decrypt(raw, layer.size(), reinterpret_cast<unsigned char*>(plain.data()), vorn::LayerDirection::backward) ||
      plain != data) {
    std::abort();
  }
  // The same layer again is a replay.
  if (own.decrypt(raw, layer.size(), reinterpret_cast<unsigned char*>(plain.data()), vorn::LayerDirection::backward)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0]) {
    case 0xf0:
      if (auto flags = vorn::decode_peer_flags(data); flags && flags->size() > vorn::MAX_PEER_FLAGS) std::abort();
      return 0;
    case 0xf1:
      open_layer(data);
      return 0;
    case 0xf2: {
      auto response = vorn::handshake_respond(identity(), data);
      if (response && (response->public_key.size() != 32 || response->auth.size() != 32)) std::abort();
      vorn::HandshakeState initiator;
      (void)initiator.finish(data.substr(0, 32), data.substr(std::min<std::size_t>(32, data.size()), 32),
                             data.substr(std::min<std::size_t>(64, data.size())));
      return 0;
    }
    case 0xf3:
      (void)vorn::open_sealed(identity(), data);
      return 0;
    default:
      break;
  }
  fuzz::run_payloads<vorn::DestroyPayload, vorn::CreatePayload, vorn::CreatedPayload, vorn::ExtendPayload,
                     vorn::ExtendedPayload, vorn::PingPayload, vorn::PongPayload, vorn::DataPayload,
                     vorn::EstablishIntroPayload, vorn::IntroEstablishedPayload, vorn::EstablishRendezvousPayload,
                     vorn::RendezvousEstablishedPayload, vorn::IntroduceRequestPayload, vorn::IntroductionPayload,
                     vorn::IntroduceAckPayload, vorn::LinkRendezvousPayload, vorn::RendezvousLinkedPayload,
                     vorn::E2ECreatedPayload>(bytes, size);
  return 0;
}
