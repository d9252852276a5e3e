// Every payload of the overlay kit's communities: introductions and punctures, the DHT,
// discovery, and bulk transfers (EVA).
#include "payload_fuzz.hpp"
#include "vorn/community/payloads.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/discovery_community.hpp"
#include "vorn/eva/eva.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // The order of this list is the selector: the first byte modulo 19 picks the type, e.g. byte 19
  // gives 0, IntroductionRequestPayload. seeds.cpp writes its overlay_payloads seeds with these
  // positions (0, 1, 4, 6, 8, 15, 18), so inserting or reordering a type shifts what those seeds
  // decode as.
  fuzz::run_payloads<vorn::IntroductionRequestPayload, vorn::IntroductionResponsePayload, vorn::PunctureRequestPayload,
                     vorn::PuncturePayload, vorn::DHTPingRequestPayload, vorn::DHTPingResponsePayload,
                     vorn::StoreRequestPayload, vorn::StoreResponsePayload, vorn::FindRequestPayload,
                     vorn::FindResponsePayload, vorn::SimilarityRequestPayload, vorn::SimilarityResponsePayload,
                     vorn::PingPayload, vorn::PongPayload, vorn::eva::WriteRequestPayload,
                     vorn::eva::AcknowledgementPayload, vorn::eva::DataPayload, vorn::eva::ErrorPayload,
                     vorn::eva::ReadRequestPayload>(bytes, size);
  return 0;
}
