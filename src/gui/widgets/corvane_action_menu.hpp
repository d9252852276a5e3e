// The dark menu of the add-torrent button and of the tray icon.
#pragma once

#include <QMenu>

namespace corvane::gui {

class CorvaneActionMenu : public QMenu {
  Q_OBJECT
 public:
  explicit CorvaneActionMenu(QWidget* parent = nullptr) : QMenu(parent) {
    setMinimumWidth(200);
    setStyleSheet(QStringLiteral(
        "QMenu { background-color: #404040; color: white; border: 1px solid #555; }"
        "QMenu::item { padding: 6px 16px; } QMenu::item:selected { background-color: #e67300; }"
        "QMenu::separator { height: 1px; background: #555; margin: 4px 8px; }"));
  }
};

}  // namespace corvane::gui
