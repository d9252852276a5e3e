// Splits the core's event stream into messages: each is "data: <JSON>" followed by a blank
// line. Chunks from the network may hold several messages or a part of one.
#pragma once

#include <QByteArray>
#include <QList>

namespace corvane::gui {

class EventStreamParser {
 public:
  // Adds a chunk; returns the JSON texts of every message it completes, in order. A message
  // that is not complete yet waits for the next chunk.
  QList<QByteArray> feed(const QByteArray& chunk);
  // Bytes held back for the next chunk.
  const QByteArray& pending() const { return buffer_; }
  void reset() { buffer_.clear(); }

 private:
  QByteArray buffer_;
};

}  // namespace corvane::gui
