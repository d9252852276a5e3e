// Signed metadata records as peers send them, the LZ4 chunks that carry them with their
// health blocks, and tracker URLs found in records.
#include "core/components/metadata_store/db/lz4_chunk.hpp"
#include "core/components/metadata_store/db/serialization.hpp"
#include "core/components/metadata_store/db/tracker_url.hpp"

namespace {

using namespace corvane::metadata;
using corvane::get_uniformed_tracker_url;
using corvane::parse_tracker_url;

// Every record of a concatenation, as a chunk is read; the first that does not parse ends it.
void read_records(std::string_view data) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    try {
      const auto [payload, next] = read_payload_with_offset(data, offset);
      if (next <= offset || next > data.size()) std::abort();
      offset = next;
    } catch (const corvane::CorvaneException&) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 4) {
    case 0:
      read_records(data);
      try {
        (void)from_signed_blob(data, /*check_signature=*/false);
      } catch (const corvane::CorvaneException&) {
      }
      break;
    case 1:
      try {
        const auto chunk = decompress_chunk(data, 1 << 20);
        if (chunk.records.size() > (1u << 20)) std::abort();
        read_records(chunk.records);
        if (chunk.trailing) (void)unpack_health_block(*chunk.trailing);
      } catch (const corvane::CorvaneException&) {
      }
      break;
    case 2:
      (void)parse_health_items(data);
      try {
        (void)unpack_health_block(data);
      } catch (const corvane::CorvaneException&) {
      }
      (void)is_valid_utf8(data);
      break;
    case 3:
      (void)get_uniformed_tracker_url(data);
      try {
        (void)parse_tracker_url(data);
      } catch (const corvane::CorvaneException&) {
      }
      break;
  }
  return 0;
}
