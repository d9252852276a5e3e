// A stand-in for the main window that overlay dialogs attach to, and readers of the dialogs open
// on it, for tests of dialogs outside the real window.
#pragma once

#include <QLabel>
#include <QList>
#include <QWidget>

#include "gui/dialogs/confirmation_dialog.hpp"

namespace corvane::gui::testing {

// Emits the two signals overlay dialogs follow.
class TestWindow : public QWidget {
  Q_OBJECT
 signals:
  void resize_event();
  void escape_pressed();

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    emit resize_event();
  }
};

inline QList<ConfirmationDialog*> open_dialogs(QWidget* window) {
  QList<ConfirmationDialog*> dialogs;
  for (auto* dialog : window->findChildren<ConfirmationDialog*>())
    if (!dialog->closed()) dialogs << dialog;
  return dialogs;
}

inline QString title_of(ConfirmationDialog* dialog) {
  return dialog->findChild<QLabel*>("dialog_title_label")->text();
}
inline QString text_of(ConfirmationDialog* dialog) {
  return dialog->findChild<QLabel*>("dialog_main_text_label")->text();
}

}  // namespace corvane::gui::testing
