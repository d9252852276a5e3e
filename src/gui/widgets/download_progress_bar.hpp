// The bar of a download's details pane: either the pieces it has (one column per piece, or
// shaded pixel columns when there are more pieces than pixels) or a plain fraction.
#pragma once

#include <QBitArray>
#include <QWidget>

namespace corvane::gui {

class DownloadProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit DownloadProgressBar(QWidget* parent = nullptr);

  // `bitfield` is most significant bit first; only its first `total_pieces` bits count.
  void set_pieces(const QByteArray& bitfield, int total_pieces);
  void set_fraction(double fraction);

  bool shows_pieces() const { return show_pieces_; }
  const QBitArray& pieces() const { return pieces_; }
  double fraction() const { return fraction_; }

  // The colour of each pixel column for `pieces` drawn `width` pixels wide: orange where all
  // pieces of the column are present, lighter the more of them are missing; invalid where
  // nothing is drawn.
  static std::vector<QColor> pixel_colors(const QBitArray& pieces, int width);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QBitArray pieces_;
  double fraction_ = 0;
  bool show_pieces_ = false;
};

}  // namespace corvane::gui
