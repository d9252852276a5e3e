/*
 * Shows a confirmation dialog with a text input and NEW and CANCEL buttons, and passes a trimmed,
 * non-empty name to the callback given to the constructor.
 */
#include "gui/dialogs/new_channel_dialog.hpp"

#include "gui/translation.hpp"

namespace corvane::gui {

NewChannelDialog::NewChannelDialog(QWidget* parent, std::function<void(const QString&)> on_name)
    : ConfirmationDialog(parent, tr_default("Create new channel"),
                         tr_default("Enter the name of the channel/folder to create:"),
                         {{tr_default("NEW"), ButtonKind::Normal}, {tr_default("CANCEL"), ButtonKind::Confirm}},
                         /*show_input=*/true) {
  input()->setPlaceholderText(tr_default("Channel name"));
  connect(this, &ConfirmationDialog::button_clicked, this, [this, on_name = std::move(on_name)](int index) {
    const QString name = input()->text().trimmed();
    // Index 0 is NEW. A name of only spaces trims to empty and is dropped, and the dialog closes
    // either way.
    if (index == 0 && !name.isEmpty() && on_name) on_name(name);
    close_dialog();
  });
  show();
  input()->setFocus();
}

}  // namespace corvane::gui
