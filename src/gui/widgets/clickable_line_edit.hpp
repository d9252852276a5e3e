// A line edit that tells when it is clicked (the search bar reopens its results page).
#pragma once

#include <QLineEdit>

namespace corvane::gui {

class ClickableLineEdit : public QLineEdit {
  Q_OBJECT
 public:
  using QLineEdit::QLineEdit;

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    QLineEdit::mousePressEvent(event);
    emit clicked();
  }
};

}  // namespace corvane::gui
