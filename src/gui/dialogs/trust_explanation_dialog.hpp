// Explains what the trust figures mean; closes on its button.
#pragma once

#include "gui/dialogs/dialog_container.hpp"

namespace corvane::gui {

class TrustExplanationDialog : public DialogContainer {
  Q_OBJECT
 public:
  explicit TrustExplanationDialog(QWidget* parent);
};

}  // namespace corvane::gui
