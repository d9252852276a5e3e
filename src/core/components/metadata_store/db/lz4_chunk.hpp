// Chunks of records: one LZ4 frame (auto-flush) of concatenated records, optionally followed
// by an uncompressed health block. Channel files and remote-search answers are made of them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace corvane::metadata {

// An LZ4 frame with no data: 04 22 4d 18 40 40 c0 00 00 00 00.
const std::string& lz4_empty_archive();

// Bytes that are not a complete LZ4 frame, or a frame that expands beyond the size limit.
class DecompressionError : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// Builds one chunk record by record, keeping it under a size limit.
class MetadataCompressor {
 public:
  // `size_limit` in bytes; `include_health` appends the health block.
  MetadataCompressor(std::size_t size_limit, bool include_health);
  ~MetadataCompressor();
  MetadataCompressor(const MetadataCompressor&) = delete;
  MetadataCompressor& operator=(const MetadataCompressor&) = delete;

  // Adds one record (with its health item text when health is included). Returns false, and
  // leaves the chunk as it was, when the record would take the chunk beyond the limit; the
  // first record is always taken.
  bool put(std::string_view record, std::string_view health_item = ";");
  std::size_t count() const { return count_; }
  // Ends the frame and returns the chunk. The compressor cannot be used afterwards.
  std::string close();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::size_t limit_;
  bool include_health_;
  std::size_t size_;
  std::size_t count_ = 0;
  std::string header_;
  std::vector<std::string> pieces_;
  std::string health_text_;
};

struct DecompressedChunk {
  std::string records;                   // the concatenated records
  std::optional<std::string> trailing;   // bytes after the frame (the health block), if any
};

// Decompresses the frame at the start of `chunk`. `max_size` bounds the expanded data.
DecompressedChunk decompress_chunk(std::string_view chunk, std::size_t max_size = 256u << 20);

}  // namespace corvane::metadata
