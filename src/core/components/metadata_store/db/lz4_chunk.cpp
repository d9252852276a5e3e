// LZ4 frame chunks through liblz4's frame API.
#include "core/components/metadata_store/db/lz4_chunk.hpp"

#include <lz4frame.h>

#include <fmt/format.h>

#include "core/components/metadata_store/db/serialization.hpp"

namespace corvane::metadata {
namespace {

constexpr std::size_t END_MARK_SIZE = 4;
constexpr std::size_t HEALTH_LENGTH_SIZE = 4;

// Auto-flush makes each compressUpdate call emit its record's compressed bytes at once, so put
// learns that record's size in the chunk right away.
LZ4F_preferences_t preferences() {
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  prefs.autoFlush = 1;
  return prefs;
}

}  // namespace

const std::string& lz4_empty_archive() {
  static const std::string archive("\x04\x22\x4d\x18\x40\x40\xc0\x00\x00\x00\x00", 11);
  return archive;
}

struct MetadataCompressor::Context {
  LZ4F_cctx* cctx = nullptr;
  LZ4F_preferences_t prefs = preferences();
  ~Context() { LZ4F_freeCompressionContext(cctx); }
};

MetadataCompressor::MetadataCompressor(std::size_t size_limit, bool include_health)
    : context_(std::make_unique<Context>()), limit_(size_limit), include_health_(include_health) {
  if (LZ4F_isError(LZ4F_createCompressionContext(&context_->cctx, LZ4F_VERSION)))
    throw std::runtime_error("Cannot create an LZ4 compression context");
  header_.resize(LZ4F_HEADER_SIZE_MAX);
  const auto written = LZ4F_compressBegin(context_->cctx, header_.data(), header_.size(), &context_->prefs);
  if (LZ4F_isError(written)) throw std::runtime_error(std::string("LZ4: ") + LZ4F_getErrorName(written));
  header_.resize(written);
  // The running size starts with what every chunk carries besides its records: the header, the
  // 4-byte end mark and, with health, 4 more bytes counted for the health block's length.
  size_ = header_.size() + END_MARK_SIZE + (include_health_ ? HEALTH_LENGTH_SIZE : 0);
}

MetadataCompressor::~MetadataCompressor() = default;

bool MetadataCompressor::put(std::string_view record, std::string_view health_item) {
  if (!context_) throw std::logic_error("The compressor is closed");
  std::string piece(LZ4F_compressBound(record.size(), &context_->prefs), '\0');
  const auto written =
      LZ4F_compressUpdate(context_->cctx, piece.data(), piece.size(), record.data(), record.size(), nullptr);
  if (LZ4F_isError(written)) throw std::runtime_error(std::string("LZ4: ") + LZ4F_getErrorName(written));
  piece.resize(written);
  const std::size_t grown = size_ + piece.size() + (include_health_ ? health_item.size() : 0);
  // The count test lets the first record in even above the limit. With limit 100, size 60 and a
  // 50-byte piece, a first record is taken at 110, while a later one is refused.
  if (grown > limit_ && count_ > 0) return false;
  size_ = grown;
  pieces_.push_back(std::move(piece));
  if (include_health_) health_text_ += health_item;
  ++count_;
  return true;
}

std::string MetadataCompressor::close() {
  if (!context_) throw std::logic_error("The compressor is closed");
  std::string end(LZ4F_compressBound(0, &context_->prefs), '\0');
  const auto written = LZ4F_compressEnd(context_->cctx, end.data(), end.size(), nullptr);
  if (LZ4F_isError(written)) throw std::runtime_error(std::string("LZ4: ") + LZ4F_getErrorName(written));
  end.resize(written);
  // Resetting the context frees the compression context, and makes any later put or close throw.
  context_.reset();
  // The chunk is laid out as the header, the record pieces in put order, the end mark, and then
  // the health block.
  std::string chunk = header_;
  for (const auto& piece : pieces_) chunk += piece;
  chunk += end;
  if (include_health_) chunk += pack_health_block({health_text_});
  return chunk;
}

DecompressedChunk decompress_chunk(std::string_view chunk, std::size_t max_size) {
  LZ4F_dctx* dctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)))
    throw std::runtime_error("Cannot create an LZ4 decompression context");
  // The guard frees the decompression context on every exit, including the throws inside the loop.
  struct Free {
    LZ4F_dctx* d;
    ~Free() { LZ4F_freeDecompressionContext(d); }
  } free_context{dctx};

  DecompressedChunk result;
  std::string buffer(64 * 1024, '\0');
  std::size_t offset = 0;
  while (true) {
    // Running out of input before the decompressor reports a finished frame means the frame was
    // cut short; empty input fails here on the first pass.
    if (offset >= chunk.size()) throw DecompressionError("LZ4 frame is truncated");
    std::size_t out_size = buffer.size();
    std::size_t in_size = chunk.size() - offset;
    const auto hint = LZ4F_decompress(dctx, buffer.data(), &out_size, chunk.data() + offset, &in_size, nullptr);
    if (LZ4F_isError(hint)) throw DecompressionError(std::string("LZ4: ") + LZ4F_getErrorName(hint));
    offset += in_size;
    result.records.append(buffer.data(), out_size);
    // Checked after each step of at most 64 KiB, so the output never grows more than one buffer
    // past the limit before the throw.
    if (result.records.size() > max_size)
      throw DecompressionError(fmt::format("LZ4 frame expands beyond {} bytes", max_size));
    if (hint == 0) break;  // the frame is complete
    if (in_size == 0 && out_size == 0) throw DecompressionError("LZ4 frame makes no progress");
  }
  // Bytes left after the end of the frame, which close writes as the health block, come back
  // untouched.
  if (offset < chunk.size()) result.trailing = std::string(chunk.substr(offset));
  return result;
}

}  // namespace corvane::metadata
