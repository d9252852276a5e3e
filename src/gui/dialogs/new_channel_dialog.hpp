// Asks for the name of a new channel or folder.
#pragma once

#include <functional>

#include "gui/dialogs/confirmation_dialog.hpp"

namespace corvane::gui {

class NewChannelDialog : public ConfirmationDialog {
  Q_OBJECT
 public:
  // NEW with a non-empty name calls `on_name` with it; any button closes the dialog.
  NewChannelDialog(QWidget* parent, std::function<void(const QString& name)> on_name);
};

}  // namespace corvane::gui
