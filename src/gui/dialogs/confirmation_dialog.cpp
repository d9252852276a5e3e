/*
 * Builds the generic overlay prompt from a loaded form: a rich-text title and message, an optional
 * line edit and check box, and one button per entry in buttons. Every button, and Enter in the
 * input, reports through button_clicked with an index, so callers decide what each answer does and
 * close the dialog themselves. show_message and show_error wire that signal straight to
 * close_dialog and show the result.
 */
#include "gui/dialogs/confirmation_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"

namespace corvane::gui {

ConfirmationDialog::ConfirmationDialog(QWidget* parent, const QString& title, const QString& main_text,
                                       const std::vector<DialogButton>& buttons, bool show_input,
                                       const QString& checkbox_text)
    : DialogContainer(parent) {
  load_form_into(QStringLiteral("buttonsdialog.ui"), dialog_widget());
  auto* title_label = find_child<QLabel>(dialog_widget(), QStringLiteral("dialog_title_label"));
  auto* text_label = find_child<QLabel>(dialog_widget(), QStringLiteral("dialog_main_text_label"));
  // Rich text is forced, so any outside text placed in title or main_text must be escaped by the
  // caller.
  title_label->setTextFormat(Qt::RichText);
  text_label->setTextFormat(Qt::RichText);
  title_label->setText(title);
  text_label->setText(main_text);

  input_ = find_child<QLineEdit>(dialog_widget(), QStringLiteral("dialog_input"));
  input_->setVisible(show_input);
  // Enter in the input counts as a click on the first button, index 0.
  if (show_input) connect(input_, &QLineEdit::returnPressed, this, [this] { emit button_clicked(0); });

  checkbox_ = find_child<QCheckBox>(dialog_widget(), QStringLiteral("checkbox"));
  // The check box appears only when a label is given; callers read its state through checkbox().
  checkbox_->setVisible(!checkbox_text.isEmpty());
  checkbox_->setText(checkbox_text);

  auto* container = find_child<QWidget>(dialog_widget(), QStringLiteral("dialog_button_container"));
  auto* layout = qobject_cast<QHBoxLayout*>(container->layout());
  // A container whose layout is not horizontal gets it replaced, so the buttons always sit in one
  // row.
  if (!layout) {
    delete container->layout();
    layout = new QHBoxLayout(container);
  }
  // Stretches on both sides centre the row of buttons.
  layout->addStretch(1);
  for (const auto& [label, kind] : buttons) {
    (void)kind;  // both kinds look the same
    auto* button = new QPushButton(label, container);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedHeight(26);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid #B5B5B5; border-radius: 13px; color: white; padding: 0 12px; "
        "background: transparent; } QPushButton:hover { border: 1px solid white; }"));
    // The index is the button's position in buttons, starting at 0: with buttons Cancel and
    // Delete, a click on Delete emits 1.
    const int index = buttons_.size();
    button->setObjectName(QStringLiteral("dialog_button_%1").arg(index));
    connect(button, &QPushButton::clicked, this, [this, index] { emit button_clicked(index); });
    layout->addWidget(button);
    buttons_ << button;
  }
  layout->addStretch(1);

  // Escape is wired only when the parent declares an escape_pressed() signal; the string-based
  // connect lets any window type provide it.
  if (parent && parent->metaObject()->indexOfSignal("escape_pressed()") >= 0)
    connect(parent, SIGNAL(escape_pressed()), this, SLOT(close_dialog()));
}

ConfirmationDialog* ConfirmationDialog::show_error(QWidget* window, const QString& title, const QString& text) {
  return show_message(window, title, text, tr_default("CLOSE"));
}

ConfirmationDialog* ConfirmationDialog::show_message(QWidget* window, const QString& title, const QString& text,
                                                     const QString& button_label) {
  auto* dialog = new ConfirmationDialog(window, title, text, {{button_label, ButtonKind::Normal}});
  // Any click closes the dialog, and the base close then deletes it.
  connect(dialog, &ConfirmationDialog::button_clicked, dialog, &ConfirmationDialog::close_dialog);
  dialog->show();
  return dialog;
}

}  // namespace corvane::gui
