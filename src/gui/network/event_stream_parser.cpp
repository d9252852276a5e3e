#include "gui/network/event_stream_parser.hpp"

namespace corvane::gui {

QList<QByteArray> EventStreamParser::feed(const QByteArray& chunk) {
  buffer_ += chunk;
  // A sender may end its lines with CRLF; the frame then ends with a CRLF pair.
  if (buffer_.contains('\r')) buffer_.replace("\r\n", "\n");
  QList<QByteArray> messages;
  int start = 0;
  for (int end = buffer_.indexOf("\n\n", start); end >= 0; end = buffer_.indexOf("\n\n", start)) {
    QByteArray piece = buffer_.mid(start, end - start).trimmed();
    start = end + 2;
    if (piece.startsWith("data:")) piece = piece.mid(5).trimmed();
    if (!piece.isEmpty()) messages << piece;
  }
  buffer_.remove(0, start);
  return messages;
}

}  // namespace corvane::gui
