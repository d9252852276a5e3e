// The generic overlay dialog for every question, error and input prompt: a title, a
// rich-text message, an optional input field and check box, and a row of buttons.
#pragma once

#include <utility>
#include <vector>

#include <QCheckBox>
#include <QLineEdit>
#include <QList>
#include <QPushButton>

#include "gui/dialogs/dialog_container.hpp"

namespace corvane::gui {

enum class ButtonKind { Normal, Confirm };
using DialogButton = std::pair<QString, ButtonKind>;

class ConfirmationDialog : public DialogContainer {
  Q_OBJECT
 public:
  // `title` and `main_text` are rich text: escape any text that came from outside.
  ConfirmationDialog(QWidget* parent, const QString& title, const QString& main_text,
                     const std::vector<DialogButton>& buttons, bool show_input = false,
                     const QString& checkbox_text = QString());

  // A dialog with one "CLOSE" button that closes it. Returns the shown dialog.
  static ConfirmationDialog* show_error(QWidget* window, const QString& title, const QString& text);
  static ConfirmationDialog* show_message(QWidget* window, const QString& title, const QString& text,
                                          const QString& button_label);

  const QList<QPushButton*>& buttons() const { return buttons_; }
  QLineEdit* input() const { return input_; }
  QCheckBox* checkbox() const { return checkbox_; }

 signals:
  void button_clicked(int index);

 private:
  QList<QPushButton*> buttons_;
  QLineEdit* input_;
  QCheckBox* checkbox_;
};

}  // namespace corvane::gui
