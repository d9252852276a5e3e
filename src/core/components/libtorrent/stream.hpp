// Streaming one file of a download while it downloads. A `Stream` steers the engine's piece
// priorities and deadlines: first the file's header, footer and prebuffer (the static stage),
// then the pieces ahead of every reader's position (the dynamic stage). Each HTTP range
// response reads through its own `StreamChunk`, whose cursor says which pieces it needs next.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "core/components/libtorrent/one_shot.hpp"
#include "core/errors.hpp"

namespace corvane {

class Download;

// A reader was asked of a stream that is not enabled.
class NotStreamingError : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// The file index lies beyond the torrent's file list.
class NoAvailableStreamError : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// Where one file lies in its torrent, in the terms the piece arithmetic needs.
struct StreamGeometry {
  std::int64_t file_offset = 0;  // of the file's byte 0 inside the torrent
  std::int64_t file_size = 0;
  std::int64_t piece_length = 0;
  std::int64_t total_size = 0;  // of the torrent
  int num_pieces = 0;           // of the torrent

  // The piece holding the file's byte 0, and the one holding its last byte.
  int first_piece() const;
  int last_piece() const;
  // The piece holding byte `offset` of the file, clamped to [first_piece, last_piece].
  int piece_of(std::int64_t offset) const;
  // The pieces holding `begin` and `end` (both clamped as the stream's byte-range rules say)
  // and every piece between them.
  std::vector<int> bytes_to_pieces(std::int64_t begin, std::int64_t end) const;
  // The bytes of the torrent that `piece` covers.
  std::int64_t piece_size(int piece) const;
  // The part of the file that `piece` covers, as [begin, end) file offsets.
  std::pair<std::int64_t, std::int64_t> piece_span_in_file(int piece) const;
};

// The pieces one reader needs next, nearest first.
struct StreamCursor {
  bool paused = false;
  std::vector<int> pieces;
};

// One piece whose priority an update changed; a deadline in milliseconds, or none.
struct PiecePriorityChange {
  int piece = 0;
  std::optional<int> deadline_ms;
  int old_priority = 0;
  int new_priority = 0;
  bool operator==(const PiecePriorityChange&) const = default;
};

// Priorities by a piece's position in a cursor's list.
inline constexpr std::array<int, 31> DEADLINE_PRIO_MAP = {7, 6, 6, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 2,
                                                          2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
inline constexpr int MIN_PIECE_PRIO = 1;

// The priority rules over the missing pieces of the streamed file, in order: footer, header
// and prebuffer pieces first (deadlines 0, 10 and 20 ms); every other piece after a missing
// static one waits (lowest priority, no deadline); the rest follow the nearest active cursor. `priorities` (one
// per piece of the torrent) is updated in place; the changed pieces are returned.
std::vector<PiecePriorityChange> plan_piece_priorities(const std::vector<int>& missing_pieces, std::vector<int>& priorities,
                                                       const std::set<int>& header, const std::set<int>& footer,
                                                       const std::set<int>& prebuffer,
                                                       const std::map<std::uint64_t, StreamCursor>& cursors);

// The share of `pieces` present: over the present pieces from `first` to `last` (only the
// leading run when `consec`). 1.0 for an empty list.
double calculate_progress(const std::vector<int>& pieces, const std::vector<bool>& have, int first, int last,
                          bool consec);

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  static constexpr std::int64_t HEADER_SIZE = 5242880;
  static constexpr std::int64_t FOOTER_SIZE = 1048576;
  static constexpr double PREBUFF_PERCENT = 0.05;
  // How long a write to a client may take before its reader pauses.
  static constexpr auto STREAM_PAUSE_TIME = std::chrono::seconds(1);
  // How often waits look at the engine again, and how often priorities are refreshed.
  static constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
  static constexpr auto UPDATE_INTERVAL = std::chrono::seconds(1);

  // Made by Download::add_stream, which starts the preparation.
  explicit Stream(std::weak_ptr<Download> download);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Waits for the engine handle and the metainfo, then takes the torrent's layout.
  void start_preparation();
  // Streams file `fileindex`: resumes the download, selects only that file and sets the static
  // pieces. Raises NoAvailableStreamError for an index beyond the file list. On the file
  // already streamed it only adds the prebuffer for `prebufpos`.
  common::awaitable<void> enable(std::int64_t fileindex = 0, std::optional<std::int64_t> prebufpos = {});
  bool enabled() const { return prepared_ && fileindex_.has_value(); }
  // Ends streaming: every reader stops, every piece goes back to priority 4 without deadline
  // and the download's own file selection applies again.
  void disable();
  // Abandons an unfinished preparation and disables.
  void close();

  // Shares of the static piece lists present (0 when streaming is off).
  double headerprogress() const;
  double footerprogress() const;
  double prebuffprogress() const;
  double prebuffprogress_consec() const;

  // The download's per-piece have-list (empty when off).
  std::vector<bool> pieceshave() const;
  bool have_piece(int piece) const;
  std::vector<int> bytestopieces(std::int64_t begin, std::int64_t end) const;
  // -1 when off.
  int bytetopiece(std::int64_t offset) const;
  // Pieces of the file in order from `startfrom`: all, only present (`have` true) or only
  // missing ones; with `consec` up to the first one that does not match.
  std::vector<int> iterpieces(std::optional<bool> have = {}, bool consec = false,
                              std::optional<int> startfrom = {}) const;
  void updateprios();
  // Clears the deadlines of `pieces` (every piece of the torrent by default) and gives them
  // `prio` (4 by default).
  void resetprios(std::optional<std::vector<int>> pieces = {}, int prio = 4);

  std::int64_t filesize() const { return enabled() ? geometry_.file_size : 0; }
  std::optional<std::int64_t> fileindex() const { return fileindex_; }
  const std::filesystem::path& filepath() const { return filepath_; }
  std::int64_t prebuffsize() const { return prebuffsize_; }
  const StreamGeometry& geometry() const { return geometry_; }
  const std::set<int>& headerpieces() const { return headerpieces_; }
  const std::set<int>& footerpieces() const { return footerpieces_; }
  const std::set<int>& prebuffpieces() const { return prebuffpieces_; }
  std::string infohash_hex() const { return infohash_hex_; }

  // ---- readers: each has an id and, once it seeks, a cursor ----
  std::uint64_t add_reader();
  // False when the reader is no longer known (streaming stopped or moved to another file).
  bool has_reader(std::uint64_t reader) const { return cursors_.contains(reader); }
  // Replaces the reader's pieces, keeping its paused flag, and updates the priorities.
  void set_cursor(std::uint64_t reader, std::vector<int> pieces);
  // Forgets the reader; its missing pieces go back to the lowest priority without deadline.
  void remove_reader(std::uint64_t reader);
  bool cursor_paused(std::uint64_t reader) const;
  void set_cursor_paused(std::uint64_t reader, bool paused);
  // Another reader has an unpaused cursor with pieces in it.
  bool other_reader_active(std::uint64_t reader) const;
  const std::map<std::uint64_t, StreamCursor>& cursors() const { return cursors_; }

 private:
  common::awaitable<void> prepare(common::CancelToken token);
  // The parts of enabling that do not wait (kept out of the coroutine on purpose: GCC 12
  // rejects some of these forms inside one).
  void check_enable(std::int64_t fileindex) const;
  void apply_enable(std::int64_t fileindex, std::optional<std::int64_t> prebufpos);
  void add_prebuffer(std::int64_t prebufpos);
  void clear_file_state();
  std::shared_ptr<Download> download() const { return download_.lock(); }

  std::weak_ptr<Download> download_;
  std::string infohash_hex_;
  OneShot<bool> prepared_event_;
  bool prepared_ = false;
  bool closed_ = false;
  // The torrent's layout from preparation.
  std::int64_t piece_length_ = 0;
  std::int64_t total_size_ = 0;
  int num_pieces_ = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> files_;  // offset, size
  std::vector<std::string> file_paths_;                        // inside the save path

  std::optional<std::int64_t> fileindex_;
  std::filesystem::path filepath_;
  StreamGeometry geometry_;
  std::int64_t prebuffsize_ = 0;
  std::set<int> headerpieces_;
  std::set<int> footerpieces_;
  std::set<int> prebuffpieces_;
  std::map<std::uint64_t, StreamCursor> cursors_;
  std::uint64_t next_reader_ = 1;
  common::Logger logger_;
};

// One reader of the streamed file, from its start position on. Closing it (or destroying it)
// releases its cursor.
class StreamChunk {
 public:
  // The most bytes one read returns.
  static constexpr std::int64_t MAX_READ = 1024 * 1024;

  // Raises NotStreamingError when the stream is not enabled.
  StreamChunk(std::shared_ptr<Stream> stream, std::int64_t startpos = 0);
  ~StreamChunk();
  StreamChunk(const StreamChunk&) = delete;
  StreamChunk& operator=(const StreamChunk&) = delete;

  // Registers the cursor, waits until the file exists and opens it.
  common::awaitable<void> open(const common::CancelToken& token = {});
  // Bytes from the read position up to the end of its piece (at most MAX_READ), once that piece
  // is present; empty at the end of the file or when streaming stopped. It never returns bytes
  // of a piece the download does not have.
  common::awaitable<std::string> read(const common::CancelToken& token = {});
  // Moves the read position and points the cursor at the missing pieces from there on.
  void seek(std::int64_t position);
  // Pauses when another reader is active (or when forced); resumes when no other reader is
  // active (or when forced). True when the state changed.
  bool pause(bool force = false);
  bool resume(bool force = false);
  std::int64_t seekpos() const { return position_; }
  std::int64_t startpos() const { return startpos_; }
  bool isclosed() const { return fd_ < 0; }
  bool isstarted() const { return started_; }
  bool ispaused() const;
  bool shouldpause() const;
  void close(const std::string& reason = "close");

 private:
  bool open_file();

  std::shared_ptr<Stream> stream_;
  std::uint64_t reader_;
  std::int64_t startpos_;
  std::int64_t position_;
  int fd_ = -1;
  bool started_ = false;
  bool released_ = false;
  common::Logger logger_;
};

}  // namespace corvane
