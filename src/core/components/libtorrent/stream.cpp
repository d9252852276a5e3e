// Streaming: piece arithmetic, the priority rules, the stream's engine calls and its readers.
#include "core/components/libtorrent/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/components/libtorrent/download.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Engine priorities run 0..7. TOP_PRIO marks the streamed file and urgent pieces, and DEFAULT_PRIO
// is the file priority restored by disable.
constexpr int DEFAULT_PRIO = 4;
constexpr int TOP_PRIO = 7;
// Task names under the download's task manager, by which disable and close cancel the tasks.
const std::string UPDATE_TASK = "stream_updateprios";
const std::string PREPARE_TASK = "stream_prepare";

// The share present of one of a stream's piece lists (0 when it streams nothing).
double static_progress(const Stream& stream, const std::set<int>& pieces, bool consec) {
  // A stream that is not enabled reports 0 rather than 1. On an enabled stream an empty list
  // counts as complete.
  if (!stream.enabled()) return 0;
  return calculate_progress({pieces.begin(), pieces.end()}, stream.pieceshave(), stream.geometry().first_piece(),
                            stream.geometry().last_piece(), consec);
}

}  // namespace

// ------------------------------------------------------------------------------ geometry

int StreamGeometry::first_piece() const {
  // An unprepared or default geometry has zero sizes and maps to piece 0 instead of dividing by
  // zero.
  if (piece_length <= 0 || num_pieces <= 0) return 0;
  // A file at offset 300 with 256-byte pieces starts in piece 1. The clamp keeps an offset past
  // the torrent's end on the last piece.
  return static_cast<int>(std::min<std::int64_t>(file_offset / piece_length, num_pieces - 1));
}

int StreamGeometry::last_piece() const {
  if (piece_length <= 0 || num_pieces <= 0) return 0;
  // The piece of the file's last byte: a file ending on a piece boundary does not reach into
  // the next piece, which belongs to the next file only.
  const std::int64_t last_byte = file_offset + std::max<std::int64_t>(file_size, 1) - 1;
  // Offset 0, size 512, piece length 256: the last byte is 511, in piece 1, not 2. An empty file
  // counts as one byte, so its last piece equals its first.
  return static_cast<int>(std::min<std::int64_t>(last_byte / piece_length, num_pieces - 1));
}

int StreamGeometry::piece_of(std::int64_t offset) const {
  if (piece_length <= 0) return 0;
  // Negative offsets count as 0. The result is clamped to the file's own pieces, so an offset at
  // or past the file's end gives its last piece.
  const auto piece = (file_offset + std::max<std::int64_t>(offset, 0)) / piece_length;
  return static_cast<int>(std::clamp<std::int64_t>(piece, first_piece(), last_piece()));
}

std::vector<int> StreamGeometry::bytes_to_pieces(std::int64_t begin, std::int64_t end) const {
  // A negative begin counts back from the file's end: with file_size 1000, begin -100 becomes 900.
  // Both bounds are clamped to the file.
  begin = begin >= 0 ? std::min(begin, file_size) : std::max<std::int64_t>(0, file_size + begin);
  // An end of 0 or less also counts from the end, so (-FOOTER_SIZE, 0) reaches the file's last
  // byte, e.g. end 0 becomes 1000.
  end = end > 0 ? std::min(end, file_size) : std::max<std::int64_t>(0, file_size + end);
  std::vector<int> pieces;
  // Both bounds' pieces are included: with offset 0 and 256-byte pieces, (0, 256) gives pieces 0
  // and 1, because piece_of(256) is 1.
  for (int piece = piece_of(begin); piece <= piece_of(end); ++piece) pieces.push_back(piece);
  return pieces;
}

std::int64_t StreamGeometry::piece_size(int piece) const {
  // Only the torrent's last piece can be short. With total 1000 and 256-byte pieces, piece 3 has
  // 232 bytes and piece 4 has 0.
  const std::int64_t start = static_cast<std::int64_t>(piece) * piece_length;
  return std::clamp<std::int64_t>(total_size - start, 0, piece_length);
}

std::pair<std::int64_t, std::int64_t> StreamGeometry::piece_span_in_file(int piece) const {
  // The span is relative to the file and clamped to it. For a file at offset 300 of size 500 with
  // 256-byte pieces, piece 1 gives [0, 212) and piece 3 gives [468, 500).
  const std::int64_t begin = static_cast<std::int64_t>(piece) * piece_length - file_offset;
  const std::int64_t end = begin + piece_size(piece);
  return {std::clamp<std::int64_t>(begin, 0, file_size), std::clamp<std::int64_t>(end, 0, file_size)};
}

// ------------------------------------------------------------------------------ rules

std::vector<PiecePriorityChange> plan_piece_priorities(const std::vector<int>& missing_pieces, std::vector<int>& priorities,
                                                       const std::set<int>& header, const std::set<int>& footer,
                                                       const std::set<int>& prebuffer,
                                                       const std::map<std::uint64_t, StreamCursor>& cursors) {
  // Walks the missing pieces in list order and rewrites priorities in place. It returns only the
  // pieces whose priority actually changed, each with its deadline.
  std::vector<PiecePriorityChange> changes;
  // Latches at the first missing static piece. Pieces before it in the list still follow the
  // cursors, and pieces after it are held back.
  bool static_missing = false;
  for (const int piece : missing_pieces) {
    // Piece numbers outside the engine's priority vector are skipped, not treated as errors.
    if (piece < 0 || static_cast<std::size_t>(piece) >= priorities.size()) continue;
    int priority = MIN_PIECE_PRIO;
    std::optional<int> deadline;
    // Footer is checked before header and prebuffer. A piece in several sets therefore takes the
    // footer's deadline of 0, then the header's 10, then the prebuffer's 20.
    if (footer.contains(piece)) {
      priority = TOP_PRIO;
      deadline = 0;
      static_missing = true;
    } else if (header.contains(piece)) {
      priority = TOP_PRIO;
      deadline = 10;
      static_missing = true;
    } else if (prebuffer.contains(piece)) {
      priority = TOP_PRIO;
      deadline = 20;
      static_missing = true;
    } else if (static_missing) {
      // Held back behind the static pieces at the lowest priority, not at 0: with nothing else
      // wanted the engine counts the torrent finished the moment the static pieces are in,
      // drops its seeds and reconnects only after its reconnect delay (a minute), which stalls
      // the stream.
      priority = MIN_PIECE_PRIO;
    } else {
      // The active cursor where this piece stands nearest the front; the first one on ties.
      std::optional<std::size_t> nearest;
      for (const auto& [reader, cursor] : cursors) {
        // A paused reader claims no pieces, so its pieces drop to the minimum unless another
        // reader wants them.
        if (cursor.paused) continue;
        const auto found = std::find(cursor.pieces.begin(), cursor.pieces.end(), piece);
        if (found == cursor.pieces.end()) continue;
        const auto position = static_cast<std::size_t>(found - cursor.pieces.begin());
        if (!nearest || position < *nearest) nearest = position;
      }
      if (nearest) {
        // Priority comes from the piece's position in the nearest cursor, and positions past the
        // end of DEADLINE_PRIO_MAP get MIN_PIECE_PRIO. The deadline grows 10 ms per position:
        // position 2 gets 20. Pieces in no active cursor keep MIN_PIECE_PRIO with no deadline.
        priority = *nearest < DEADLINE_PRIO_MAP.size() ? DEADLINE_PRIO_MAP[*nearest] : MIN_PIECE_PRIO;
        deadline = static_cast<int>(*nearest) * 10;
      }
    }
    auto& current = priorities[static_cast<std::size_t>(piece)];
    // An unchanged piece yields no change, so re-planning an unchanged state makes no engine
    // calls.
    if (current == priority) continue;
    // The old priority is recorded before it is overwritten, for the debug log.
    changes.push_back({piece, deadline, current, priority});
    current = priority;
  }
  return changes;
}

// Counts wanted pieces present between first and last. With consec the scan stops at the first
// missing piece in range, even one not wanted. For wanted {2,3} with 0..2 present: 0.5 either way.
// With piece 1 missing, consec gives 0. Wanted pieces outside first..last never count.
double calculate_progress(const std::vector<int>& pieces, const std::vector<bool>& have, int first, int last,
                          bool consec) {
  if (pieces.empty()) return 1.0;
  const std::set<int> wanted(pieces.begin(), pieces.end());
  std::size_t count = 0;
  for (int piece = first; piece <= last; ++piece) {
    const bool present = piece >= 0 && static_cast<std::size_t>(piece) < have.size() && have[static_cast<std::size_t>(piece)];
    if (!present) {
      if (consec) break;
      continue;
    }
    // Stops as soon as every distinct wanted piece has been found.
    if (wanted.contains(piece) && ++count == wanted.size()) break;
  }
  return static_cast<double>(count) / static_cast<double>(wanted.size());
}

// ------------------------------------------------------------------------------ stream

Stream::Stream(std::weak_ptr<Download> download) : download_(std::move(download)), logger_(common::get_logger("Stream")) {
  // The hex infohash is computed once, for log lines. It stays empty if the download is already
  // gone.
  if (auto owner = download_.lock()) infohash_hex_ = to_hex(owner->infohash());
}

Stream::~Stream() = default;

void Stream::start_preparation() {
  auto owner = download();
  if (!owner) return;
  // The task holds a strong reference, so the stream outlives any caller until preparation ends or
  // the task is cancelled.
  owner->tasks().register_task(PREPARE_TASK, [self = shared_from_this()](common::CancelToken token) -> common::awaitable<void> {
    co_await self->prepare(token);
  });
}

common::awaitable<void> Stream::prepare(common::CancelToken token) {
  {
    auto owner = download();
    if (!owner) co_return;
    auto pending = owner->get_handle();
    // The download is released before suspending, so waiting for its handle never keeps it alive.
    owner.reset();
    co_await std::move(pending);
  }
  // A download started from a magnet link learns its layout only with its metainfo.
  std::shared_ptr<const lt::torrent_info> info;
  // Polls once a second until the metainfo is valid, the stream is closed or the download is gone.
  // The sleep takes the task's token, so cancelling the task can end the wait.
  while (!closed_) {
    auto owner = download();
    if (!owner) co_return;
    if (owner->get_def()->has_metainfo() && owner->handle_is_valid()) info = owner->handle().torrent_file();
    owner.reset();
    if (info && info->is_valid()) break;
    co_await common::sleep_for(std::chrono::seconds(1), token);
  }
  // Ending here leaves prepared_ false. The event is then resolved only by close's error.
  if (closed_ || !info) co_return;
  const auto& files = info->files();
  piece_length_ = info->piece_length();
  num_pieces_ = info->num_pieces();
  total_size_ = info->total_size();
  // files_ holds (offset, size) per file in the engine's order, and file_paths_ lines up with it
  // index for index.
  for (const auto index : files.file_range()) {
    files_.emplace_back(files.file_offset(index), files.file_size(index));
    file_paths_.push_back(files.file_path(index));
  }
  prepared_ = true;
  // Releases every enable call that waits for the layout.
  prepared_event_.set_value(true);
}

common::awaitable<void> Stream::enable(std::int64_t fileindex, std::optional<std::int64_t> prebufpos) {
  auto self = shared_from_this();
  // enable may be called before preparation ends and then waits for the layout instead of failing.
  if (!prepared_) co_await prepared_event_.wait();
  // Throws before any state changes when the index is out of range or the download is gone, so
  // owner below is non-null.
  check_enable(fileindex);
  auto owner = download();
  owner->resume();
  // Built before the await: a braced list inside one is miscompiled by GCC 12.
  std::vector<DownloadStatus> running = {DownloadStatus::DOWNLOADING, DownloadStatus::SEEDING};
  co_await owner->wait_for_status(std::move(running));
  // apply_enable checks again, because the status wait suspends and the download may vanish or the
  // stream close meanwhile.
  apply_enable(fileindex, prebufpos);
}

void Stream::check_enable(std::int64_t fileindex) const {
  if (fileindex < 0 || fileindex >= static_cast<std::int64_t>(files_.size()))
    throw NoAvailableStreamError(fmt::format("file index {} is not in the torrent's {} files", fileindex, files_.size()));
  if (closed_ || !download()) throw NotStreamingError("the download is gone");
}

void Stream::add_prebuffer(std::int64_t prebufpos) {
  // From a later start position the prebuffer covers the same number of bytes from there on.
  const auto begin = std::clamp<std::int64_t>(prebufpos, 0, geometry_.file_size);
  for (const int piece : geometry_.bytes_to_pieces(begin, std::max(begin + prebuffsize_, begin + 1)))
    prebuffpieces_.insert(piece);
}

void Stream::apply_enable(std::int64_t fileindex, std::optional<std::int64_t> prebufpos) {
  auto owner = download();
  if (closed_ || !owner || !owner->handle_is_valid()) throw NotStreamingError("the download is gone");
  // Re-enabling the same file keeps its static pieces and readers and only adds a prebuffer
  // window.
  if (fileindex_ == fileindex) {
    if (prebufpos) add_prebuffer(*prebufpos);
    return;
  }
  // Switching files drops every reader's cursor and the previous file's piece sets before the new
  // geometry is built.
  clear_file_state();
  fileindex_ = fileindex;
  const auto index = static_cast<std::size_t>(fileindex);
  const auto save_path = owner->handle().status(lt::torrent_handle::query_save_path).save_path;
  // The engine's file paths already hold the torrent's directory of a multi-file torrent.
  filepath_ = fs::path(save_path) / file_paths_[index];
  // Order is file offset, file size, piece length, total size, piece count, as StreamGeometry lays
  // them out.
  geometry_ = {files_[index].first, files_[index].second, piece_length_, total_size_, num_pieces_};
  // The prebuffer is a fraction of the file size, truncated to whole bytes.
  prebuffsize_ = static_cast<std::int64_t>(static_cast<double>(geometry_.file_size) * PREBUFF_PERCENT);

  // Only this file is wanted while it streams; the download's own selection stays in its
  // config and applies again when streaming ends.
  std::vector<int> file_priorities(files_.size(), 0);
  file_priorities[index] = TOP_PRIO;
  owner->set_file_priorities(file_priorities);

  // For a file shorter than HEADER_SIZE or FOOTER_SIZE the clamps make the header or footer cover
  // the whole file.
  for (const int piece : geometry_.bytes_to_pieces(0, HEADER_SIZE)) headerpieces_.insert(piece);
  for (const int piece : geometry_.bytes_to_pieces(-FOOTER_SIZE, 0)) footerpieces_.insert(piece);
  if (prebufpos) add_prebuffer(*prebufpos);
  logger_->info("Streaming file {} of {}: {} bytes, pieces {}-{}", fileindex, infohash_hex_, geometry_.file_size,
                geometry_.first_piece(), geometry_.last_piece());

  // Pieces complete while nobody reads: the static stage must hand over to the readers (and to
  // the rest of the file) without waiting for the next read.
  owner->tasks().register_periodic(UPDATE_TASK, UPDATE_INTERVAL, [weak = weak_from_this()]() -> common::awaitable<void> {
    // A weak reference: the periodic task never keeps the stream alive, and once the stream is
    // gone each tick does nothing.
    if (auto stream = weak.lock()) stream->updateprios();
    co_return;
  });
}

void Stream::clear_file_state() {
  fileindex_.reset();
  filepath_.clear();
  geometry_ = {};
  prebuffsize_ = 0;
  headerpieces_.clear();
  footerpieces_.clear();
  prebuffpieces_.clear();
  // Every reader's cursor goes too, so their pieces no longer steer the plan.
  cursors_.clear();
}

void Stream::disable() {
  // Disabling twice is a no-op, since the guard returns once the state is cleared.
  if (!enabled()) return;
  logger_->info("Streaming of {} ends", infohash_hex_);
  clear_file_state();
  auto owner = download();
  if (!owner) return;
  // The periodic task is cancelled before the priorities are reset, so a pending tick cannot
  // reapply the stream's plan afterwards.
  owner->tasks().cancel(UPDATE_TASK);
  resetprios();
  // Restores the download's own file selection after resetprios has cleared the stream's piece
  // priorities.
  owner->set_selected_files(std::nullopt, DEFAULT_PRIO, true);
}

void Stream::close() {
  // Only a stream still preparing needs its waiters failed and its preparation task cancelled.
  // After preparation the event already holds true.
  if (!prepared_ && !closed_) {
    prepared_event_.set_error(std::make_exception_ptr(NotStreamingError("the stream was closed")));
    if (auto owner = download()) owner->tasks().cancel(PREPARE_TASK);
  }
  disable();
  // Set last; prepare's polling loop and apply_enable both check it.
  closed_ = true;
}

double Stream::headerprogress() const { return static_progress(*this, headerpieces_, false); }
double Stream::footerprogress() const { return static_progress(*this, footerpieces_, false); }
double Stream::prebuffprogress() const { return static_progress(*this, prebuffpieces_, false); }
double Stream::prebuffprogress_consec() const { return static_progress(*this, prebuffpieces_, true); }

// Empty when streaming is off or the handle is invalid, so callers treat every piece as missing.
std::vector<bool> Stream::pieceshave() const {
  if (!enabled()) return {};
  auto owner = download();
  if (!owner || !owner->handle_is_valid()) return {};
  const auto status = owner->handle().status(lt::torrent_handle::query_pieces);
  // Each entry starts as is_seeding, so a seeding torrent whose status carries fewer piece bits
  // still reads as complete. The bits then overwrite it.
  std::vector<bool> have(static_cast<std::size_t>(num_pieces_), status.is_seeding);
  for (int piece = 0; piece < status.pieces.size() && piece < num_pieces_; ++piece)
    have[static_cast<std::size_t>(piece)] = status.pieces.get_bit(lt::piece_index_t(piece));
  return have;
}

bool Stream::have_piece(int piece) const {
  if (!enabled() || piece < 0 || piece >= num_pieces_) return false;
  auto owner = download();
  return owner && owner->handle_is_valid() && owner->handle().have_piece(lt::piece_index_t(piece));
}

std::vector<int> Stream::bytestopieces(std::int64_t begin, std::int64_t end) const {
  if (!enabled()) return {};
  return geometry_.bytes_to_pieces(begin, end);
}

int Stream::bytetopiece(std::int64_t offset) const {
  if (!enabled()) return -1;
  return geometry_.piece_of(offset);
}

std::vector<int> Stream::iterpieces(std::optional<bool> have, bool consec, std::optional<int> startfrom) const {
  std::vector<int> pieces;
  if (!enabled()) return pieces;
  // Piece states are fetched only when filtering by them.
  const auto haves = have ? pieceshave() : std::vector<bool>();
  // A startfrom below the file's first piece is raised to it; pieces of other files are never
  // listed.
  for (int piece = std::max(geometry_.first_piece(), startfrom.value_or(0)); piece <= geometry_.last_piece(); ++piece) {
    if (have) {
      const bool present = static_cast<std::size_t>(piece) < haves.size() && haves[static_cast<std::size_t>(piece)];
      if (present != *have) {
        // With consec, listing stops at the first piece whose state differs, giving the unbroken
        // run from the start.
        if (consec) break;
        continue;
      }
    }
    pieces.push_back(piece);
  }
  return pieces;
}

void Stream::updateprios() {
  if (!enabled()) return;
  auto owner = download();
  if (!owner || !owner->handle_is_valid()) return;
  auto priorities = owner->get_piece_priorities();
  if (priorities.empty()) return;
  // Only the streamed file's missing pieces enter the plan; other files' priorities stay as the
  // vector holds them.
  const auto missing = iterpieces(false);
  const auto changes = plan_piece_priorities(missing, priorities, headerpieces_, footerpieces_, prebuffpieces_, cursors_);
  if (changes.empty()) return;
  // Deadlines first: the engine raises a piece it gives a deadline to the top priority, and
  // the list applied after them is what holds.
  for (const auto& change : changes) {
    if (change.deadline_ms)
      owner->set_piece_deadline(change.piece, *change.deadline_ms);
    else
      owner->reset_piece_deadline(change.piece);
  }
  // One call writes the whole vector, including pieces the plan did not touch.
  owner->set_piece_priorities(priorities);
  // The text is built only when debug is on: "piece:deadline:old->new", with "-" for no deadline.
  if (logger_->should_log(spdlog::level::debug)) {
    std::string text;
    for (const auto& change : changes) {
      if (!text.empty()) text += ", ";
      text += fmt::format("{}:{}:{}->{}", change.piece, change.deadline_ms ? std::to_string(*change.deadline_ms) : "-",
                          change.old_priority, change.new_priority);
    }
    logger_->debug("Piece Piority changed: {}", text);
  }
}

void Stream::resetprios(std::optional<std::vector<int>> pieces, int prio) {
  auto owner = download();
  if (!owner || !owner->handle_is_valid()) return;
  auto priorities = owner->get_piece_priorities();
  if (priorities.empty()) return;
  // With a list, only those pieces lose their deadline and take prio. Without one, all deadlines
  // are cleared and every piece takes prio.
  if (pieces) {
    for (const int piece : *pieces) {
      if (piece < 0 || static_cast<std::size_t>(piece) >= priorities.size()) continue;
      owner->reset_piece_deadline(piece);
      priorities[static_cast<std::size_t>(piece)] = prio;
    }
  } else {
    owner->handle().clear_piece_deadlines();
    std::fill(priorities.begin(), priorities.end(), prio);
  }
  owner->set_piece_priorities(priorities);
}

std::uint64_t Stream::add_reader() {
  // Ids only grow and are never reused, so a stale id finds no cursor and its calls do nothing.
  const auto reader = next_reader_++;
  cursors_.emplace(reader, StreamCursor{});
  return reader;
}

void Stream::set_cursor(std::uint64_t reader, std::vector<int> pieces) {
  const auto found = cursors_.find(reader);
  // Unknown readers are ignored. Each cursor move re-plans priorities at once.
  if (found == cursors_.end()) return;
  found->second.pieces = std::move(pieces);
  updateprios();
}

void Stream::remove_reader(std::uint64_t reader) {
  const auto found = cursors_.find(reader);
  if (found == cursors_.end()) return;
  // The pieces are moved out before the erase so they can be reset after.
  const auto released = std::move(found->second.pieces);
  cursors_.erase(found);
  if (!enabled() || released.empty()) return;
  auto owner = download();
  if (!owner || !owner->handle_is_valid()) return;
  // Released pieces drop to the minimum with their deadlines cleared. updateprios then raises any
  // that another reader still wants.
  resetprios(released, MIN_PIECE_PRIO);
  // Pieces that another reader also needs go back to that reader at once.
  updateprios();
}

bool Stream::cursor_paused(std::uint64_t reader) const {
  const auto found = cursors_.find(reader);
  return found != cursors_.end() && found->second.paused;
}

void Stream::set_cursor_paused(std::uint64_t reader, bool paused) {
  const auto found = cursors_.find(reader);
  // An unchanged state returns early and skips the re-plan.
  if (found == cursors_.end() || found->second.paused == paused) return;
  found->second.paused = paused;
  updateprios();
}

bool Stream::other_reader_active(std::uint64_t reader) const {
  return std::any_of(cursors_.begin(), cursors_.end(), [reader](const auto& entry) {
    // Another reader counts as active only when it is unpaused and still waits on at least one
    // missing piece.
    return entry.first != reader && !entry.second.paused && !entry.second.pieces.empty();
  });
}

// ------------------------------------------------------------------------------ reader

StreamChunk::StreamChunk(std::shared_ptr<Stream> stream, std::int64_t startpos)
    : stream_(std::move(stream)), reader_(0), startpos_(startpos), position_(startpos), logger_(common::get_logger("StreamChunk")) {
  // A reader needs an enabled stream, and its cursor is registered at once.
  if (!stream_ || !stream_->enabled()) throw NotStreamingError("Stream is not enabled");
  reader_ = stream_->add_reader();
}

// Releases the file and the cursor if close has not already done so.
StreamChunk::~StreamChunk() { close("the reader ended"); }

bool StreamChunk::open_file() {
  // Repeat calls are cheap once open; while the engine has not created the file, open fails and a
  // later call retries.
  if (fd_ >= 0) return true;
  if (!stream_->enabled()) return false;
  fd_ = ::open(stream_->filepath().c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

common::awaitable<void> StreamChunk::open(const common::CancelToken& token) {
  started_ = true;
  // The cursor first: the engine writes the file only once one of its pieces arrives.
  seek(position_);
  // Polls until the file opens, the reader is released, streaming stops or this reader's cursor is
  // gone, for example after a file switch.
  while (!released_ && !open_file()) {
    if (!stream_->enabled() || !stream_->has_reader(reader_)) co_return;
    co_await common::sleep_for(Stream::POLL_INTERVAL, token);
  }
}

void StreamChunk::seek(std::int64_t position) {
  position_ = position;
  // Only the position is stored when the reader is released or its cursor is gone.
  if (released_ || !stream_->enabled() || !stream_->has_reader(reader_)) return;
  const auto& geometry = stream_->geometry();
  const auto haves = stream_->pieceshave();
  std::vector<int> pieces;
  std::int64_t buffered = 0;
  for (int piece = stream_->bytetopiece(position); piece <= geometry.last_piece(); ++piece) {
    if (static_cast<std::size_t>(piece) < haves.size() && haves[static_cast<std::size_t>(piece)]) continue;
    // The piece the reader waits for always counts, even when one piece exceeds the prebuffer.
    if (!pieces.empty() && buffered >= stream_->prebuffsize()) break;
    pieces.push_back(piece);
    buffered += geometry.piece_size(piece);
  }
  stream_->set_cursor(reader_, std::move(pieces));
}

common::awaitable<std::string> StreamChunk::read(const common::CancelToken& token) {
  if (released_) co_return std::string();
  // A reader whose file was not yet there at open retries opening here.
  if (fd_ < 0 && stream_->has_reader(reader_)) open_file();
  // Re-seeking on each read moves the cursor with the position and drops pieces that have arrived.
  seek(position_);
  const int piece = stream_->bytetopiece(position_);
  // Each end or failure closes the reader and returns an empty string; later reads then return
  // empty at once.
  if (fd_ < 0 || piece < 0 || position_ >= stream_->filesize() || !stream_->has_reader(reader_)) {
    close("the end of the stream");
    co_return std::string();
  }
  // Polls until the piece at the position is present, giving up if streaming stops or the cursor
  // disappears.
  while (!stream_->have_piece(piece)) {
    if (!stream_->enabled() || !stream_->has_reader(reader_)) {
      close("streaming stopped");
      co_return std::string();
    }
    co_await common::sleep_for(Stream::POLL_INTERVAL, token);
  }
  // Only up to the end of this piece: the next one may still be missing.
  const auto span = stream_->geometry().piece_span_in_file(piece);
  // A read never crosses the piece's end: at position 900 in a span ending at 1000, at most 100
  // bytes, also capped by MAX_READ.
  const auto length = std::min(span.second - position_, StreamChunk::MAX_READ);
  std::string data(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const auto got = ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(position_ + static_cast<std::int64_t>(done)));
    // Interrupted reads are retried; an end of file or an error stops the loop.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done < data.size()) {
    // A present piece that cannot be read whole: the file changed under us (moved, deleted).
    logger_->warn("Reading {} at {} gave {} of {} bytes", stream_->filepath().string(), position_, done, data.size());
    close("a short read");
    co_return std::string();
  }
  // The position advances only after a complete read.
  position_ += static_cast<std::int64_t>(done);
  co_return data;
}

bool StreamChunk::ispaused() const { return stream_->cursor_paused(reader_); }

bool StreamChunk::shouldpause() const { return stream_->other_reader_active(reader_); }

// Unless forced, a reader pauses only when another reader is active. The return tells whether the
// state changed.
bool StreamChunk::pause(bool force) {
  if (released_ || ispaused()) return false;
  if (!force && !shouldpause()) return false;
  stream_->set_cursor_paused(reader_, true);
  return true;
}

// Unless forced, a paused reader stays paused while another reader is active.
bool StreamChunk::resume(bool force) {
  if (released_ || !ispaused()) return false;
  if (!force && shouldpause()) return false;
  stream_->set_cursor_paused(reader_, false);
  return true;
}

void StreamChunk::close(const std::string& reason) {
  // The descriptor is closed on every call, but the cursor is removed and the log line written
  // only once.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (released_) return;
  released_ = true;
  stream_->remove_reader(reader_);
  logger_->debug("Stream {}:{}@{} closed due to {}", stream_->infohash_hex(), stream_->fileindex().value_or(-1), startpos_,
                 reason);
}

}  // namespace corvane
