/*
 * Draws a download's progress as either a piece map or a plain fraction. set_pieces switches to
 * piece mode and set_fraction to fraction mode, and each repaints only when what is drawn changes.
 * paintEvent fills the background and then draws orange, using pixel_colors for piece mode.
 */
#include "gui/widgets/download_progress_bar.hpp"

#include <algorithm>
#include <cmath>

#include <QPainter>

namespace corvane::gui {
namespace {

const QColor ORANGE(230, 115, 0);
const QColor BACKGROUND(0x44, 0x44, 0x44);

}  // namespace

DownloadProgressBar::DownloadProgressBar(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(12);
  // paintEvent covers the whole rectangle itself, so Qt need not clear it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void DownloadProgressBar::set_pieces(const QByteArray& bitfield, int total_pieces) {
  // Ignores pieces the bitfield has no bits for: a 2-byte bitfield with 20 pieces yields 16.
  total_pieces = std::clamp(total_pieces, 0, bitfield.size() * 8);
  QBitArray pieces(total_pieces);
  for (int i = 0; i < total_pieces; ++i)
    pieces.setBit(i, (static_cast<unsigned char>(bitfield[i / 8]) >> (7 - i % 8)) & 1);
  show_pieces_ = true;
  if (pieces == pieces_) return;
  pieces_ = pieces;
  update();
}

void DownloadProgressBar::set_fraction(double fraction) {
  // NaN and infinity become 0, and the value is kept within 0..1.
  fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
  if (!show_pieces_ && fraction == fraction_) return;
  show_pieces_ = false;
  fraction_ = fraction;
  update();
}

std::vector<QColor> DownloadProgressBar::pixel_colors(const QBitArray& pieces, int width) {
  std::vector<QColor> colors(static_cast<std::size_t>(std::max(width, 0)));
  const int count = pieces.size();
  if (count == 0 || width <= 0) return colors;
  if (count < width) {
    // Fewer pieces than pixels: each piece is a column of width / pieces pixels, rounded up.
    const int column = (width + count - 1) / count;
    for (int piece = 0; piece < count; ++piece) {
      if (!pieces.testBit(piece)) continue;
      for (int x = piece * column; x < std::min(width, (piece + 1) * column); ++x) colors[x] = ORANGE;
    }
    return colors;
  }
  // More pieces than pixels: each pixel shows its share of missing pieces as lightness.
  for (int x = 0; x < width; ++x) {
    // 64-bit products avoid overflow. With 1000 pieces over 300 pixels, pixel 0 covers pieces 0 to
    // 2.
    const int first = static_cast<int>(static_cast<qint64>(x) * count / width);
    // Each pixel covers at least one piece.
    const int last = std::max(first + 1, static_cast<int>(static_cast<qint64>(x + 1) * count / width));
    int missing = 0;
    for (int piece = first; piece < last; ++piece) missing += pieces.testBit(piece) ? 0 : 1;
    const double share = static_cast<double>(missing) / (last - first);
    // Hue 26 at full saturation: lightness 128 when every piece is present, up to 255 (white) when
    // all are missing.
    colors[x] = QColor::fromHsl(26, 255, static_cast<int>(128 + 127 * share));
  }
  return colors;
}

void DownloadProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), BACKGROUND);
  if (!show_pieces_) {
    // The filled width is truncated to whole pixels.
    painter.fillRect(QRect(0, 0, static_cast<int>(width() * fraction_), height()), ORANGE);
    return;
  }
  const auto colors = pixel_colors(pieces_, width());
  for (int x = 0; x < static_cast<int>(colors.size()); ++x)
    if (colors[x].isValid()) painter.fillRect(QRect(x, 0, 1, height()), colors[x]);
}

}  // namespace corvane::gui
