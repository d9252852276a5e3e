/*
 * Turns the tool buttons found under the panel into exclusive tabs. Clicks and select_tab_button
 * both go through on_tab_button_clicked, which re-enables and unchecks the others, locks the
 * pressed one, logs a breadcrumb and emits its name.
 */
#include "gui/widgets/tab_button_panel.hpp"

#include <QToolButton>

#include "gui/crash_reporter.hpp"

namespace corvane::gui {

TabButtonPanel::TabButtonPanel(QWidget* parent) : QWidget(parent) {}

void TabButtonPanel::initialize() {
  // A second call would connect each button again and run the handler twice per click.
  if (!buttons_.isEmpty()) return;
  buttons_ = findChildren<QToolButton*>();
  for (QToolButton* button : buttons_) {
    button->setCheckable(true);
    connect(button, &QToolButton::clicked, this, [this, button] { on_tab_button_clicked(button); });
  }
}

void TabButtonPanel::select_tab_button(const QString& button_name) {
  for (QToolButton* button : buttons_)
    if (button->objectName() == button_name) on_tab_button_clicked(button);
}

void TabButtonPanel::on_tab_button_clicked(QToolButton* pressed) {
  for (QToolButton* button : buttons_) {
    if (button == pressed) continue;
    button->setEnabled(true);
    button->setChecked(false);
  }
  pressed->setEnabled(false);
  pressed->setChecked(true);
  GuiSentryReporter::instance().add_breadcrumb(pressed->objectName() + QStringLiteral(".Click"), QStringLiteral("UI"));
  emit clicked_tab_button(pressed->objectName());
}

}  // namespace corvane::gui
