// The streaming rules without an engine: where a file's header, footer and prebuffer lie in
// its torrent's pieces, the priorities and deadlines a priority update gives, and progress.
#include <gtest/gtest.h>

#include "core/components/libtorrent/stream.hpp"

using namespace corvane;

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

// A single-file torrent of `size` bytes in pieces of `piece` bytes.
StreamGeometry single_file(std::int64_t size, std::int64_t piece) {
  const auto pieces = static_cast<int>((size + piece - 1) / piece);
  return {0, size, piece, size, pieces};
}

}  // namespace

TEST(StreamGeometryTest, HeaderFooterAndPrebufferOfALargeFile) {
  const auto geometry = single_file(100 * MiB, 4 * MiB);
  EXPECT_EQ(geometry.first_piece(), 0);
  EXPECT_EQ(geometry.last_piece(), 24);
  EXPECT_EQ(geometry.bytes_to_pieces(0, Stream::HEADER_SIZE), (std::vector<int>{0, 1}));
  EXPECT_EQ(geometry.bytes_to_pieces(-Stream::FOOTER_SIZE, 0), (std::vector<int>{24}));
  EXPECT_EQ(static_cast<std::int64_t>(static_cast<double>(geometry.file_size) * Stream::PREBUFF_PERCENT), 5242880);
}

TEST(StreamGeometryTest, AFileInsideAMultiFileTorrentKeepsToItsOwnPieces) {
  // Files of 100000, 1000000 and 50000 bytes in pieces of 65536: the middle one starts inside
  // piece 1 and ends inside piece 16, which it shares with the last file.
  const StreamGeometry geometry{100000, 1000000, 65536, 1150000, 18};
  EXPECT_EQ(geometry.first_piece(), 1);
  EXPECT_EQ(geometry.last_piece(), 16);
  EXPECT_EQ(geometry.piece_of(0), 1);
  EXPECT_EQ(geometry.piece_of(999999), 16);
  EXPECT_EQ(geometry.piece_of(5000000), 16);  // clamped to the file's last piece
  // Piece 1 covers file bytes [0, 31072): the torrent's bytes 65536..131071 less the first file.
  EXPECT_EQ(geometry.piece_span_in_file(1), (std::pair<std::int64_t, std::int64_t>{0, 31072}));
  EXPECT_EQ(geometry.piece_span_in_file(16), (std::pair<std::int64_t, std::int64_t>{948576, 1000000}));
  // A negative begin counts back from the end; an end of 0 means the end.
  EXPECT_EQ(geometry.bytes_to_pieces(-100, 0), (std::vector<int>{16}));
  // The last piece of the torrent is shorter than the rest.
  EXPECT_EQ(geometry.piece_size(17), 1150000 - 17 * 65536);
  // A file ending exactly on a piece boundary does not reach into the next piece.
  const StreamGeometry aligned{0, 2 * 65536, 65536, 3 * 65536, 3};
  EXPECT_EQ(aligned.last_piece(), 1);
}

TEST(StreamPrioritiesTest, StaticPiecesFirstThenCursorsByDistance) {
  // Pieces 0-1 header, 2 prebuffer, 9 footer, 3-8 the middle.
  const std::set<int> header = {0, 1}, prebuffer = {2}, footer = {9};
  std::map<std::uint64_t, StreamCursor> cursors;
  cursors[1] = StreamCursor{false, {4, 5, 6, 7}};

  // Header and footer missing: they come first, and every middle piece after the first
  // missing static piece waits at the lowest priority, even one a reader wants.
  std::vector<int> priorities(10, 4);
  auto changes = plan_piece_priorities({1, 2, 4, 5, 9}, priorities, header, footer, prebuffer, cursors);
  EXPECT_EQ(priorities, (std::vector<int>{4, 7, 7, 4, 1, 1, 4, 4, 4, 7}));
  EXPECT_EQ(changes, (std::vector<PiecePriorityChange>{
                         {1, 10, 4, 7}, {2, 20, 4, 7}, {4, std::nullopt, 4, 1}, {5, std::nullopt, 4, 1}, {9, 0, 4, 7}}));

  // Static pieces complete: the reader's pieces get 7, 6, 6, 4 with deadlines growing by
  // 10 ms; a missing piece no active reader wants gets the lowest priority.
  changes = plan_piece_priorities({3, 4, 5, 6, 7, 8}, priorities, header, footer, prebuffer, cursors);
  EXPECT_EQ(priorities, (std::vector<int>{4, 7, 7, 1, 7, 6, 6, 4, 1, 7}));
  EXPECT_EQ(changes, (std::vector<PiecePriorityChange>{{3, std::nullopt, 4, 1},
                                                       {4, 0, 1, 7},
                                                       {5, 10, 1, 6},
                                                       {6, 20, 4, 6},
                                                       {8, std::nullopt, 4, 1}}));

  // A second reader nearer to piece 6 takes it over; a paused reader counts for nothing.
  cursors[2] = StreamCursor{false, {6, 7, 8}};
  plan_piece_priorities({4, 5, 6, 7, 8}, priorities, header, footer, prebuffer, cursors);
  EXPECT_EQ(std::vector<int>(priorities.begin() + 4, priorities.begin() + 9), (std::vector<int>{7, 6, 7, 6, 6}));
  cursors[2].paused = true;
  plan_piece_priorities({4, 5, 6, 7, 8}, priorities, header, footer, prebuffer, cursors);
  EXPECT_EQ(std::vector<int>(priorities.begin() + 4, priorities.begin() + 9), (std::vector<int>{7, 6, 6, 4, 1}));

  // Far down a long cursor the map runs out: lowest priority, the deadline still by distance.
  std::vector<int> far(40);
  for (int i = 0; i < 40; ++i) far[i] = i;
  std::map<std::uint64_t, StreamCursor> long_cursor = {{1, StreamCursor{false, far}}};
  std::vector<int> many(40, 4);
  changes = plan_piece_priorities(far, many, {}, {}, {}, long_cursor);
  EXPECT_EQ(many[30], 2);
  EXPECT_EQ(many[35], MIN_PIECE_PRIO);
  EXPECT_EQ(changes.back(), (PiecePriorityChange{39, 390, 4, MIN_PIECE_PRIO}));
}

TEST(StreamPrioritiesTest, ProgressCountsPresentPiecesOfTheList) {
  const std::vector<bool> have = {true, true, false, true, true, false};
  EXPECT_DOUBLE_EQ(calculate_progress({}, have, 0, 5, false), 1.0);
  EXPECT_DOUBLE_EQ(calculate_progress({0, 1, 2, 3}, have, 0, 5, false), 0.75);
  // Counting only the leading run of present pieces.
  EXPECT_DOUBLE_EQ(calculate_progress({0, 1, 2, 3}, have, 0, 5, true), 0.5);
  EXPECT_DOUBLE_EQ(calculate_progress({3, 4}, have, 0, 5, true), 0.0);
  EXPECT_DOUBLE_EQ(calculate_progress({3, 4}, have, 3, 5, true), 1.0);
}
