/*
 * Loads the trust explanation form into the container's dialog widget and connects its close
 * button to close_dialog.
 */
#include "gui/dialogs/trust_explanation_dialog.hpp"

#include <QPushButton>

#include "gui/ui_loader.hpp"

namespace corvane::gui {

TrustExplanationDialog::TrustExplanationDialog(QWidget* parent) : DialogContainer(parent) {
  load_form_into(QStringLiteral("trustexplanation.ui"), dialog_widget());
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("close_button")), &QPushButton::clicked, this,
          &TrustExplanationDialog::close_dialog);
}

}  // namespace corvane::gui
