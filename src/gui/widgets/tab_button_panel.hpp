// A row of checkable buttons that act as tabs (the filter tabs of the downloads page): the
// pressed button becomes the checked, disabled one and its object name is announced.
#pragma once

#include <QList>
#include <QWidget>

class QToolButton;

namespace corvane::gui {

class TabButtonPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TabButtonPanel(QWidget* parent = nullptr);

  // Connects the buttons inside the panel (call once its form is loaded).
  void initialize();
  // Presses the button with this object name, as a click would.
  void select_tab_button(const QString& button_name);
  const QList<QToolButton*>& buttons() const { return buttons_; }

 signals:
  void clicked_tab_button(const QString& button_name);

 private:
  void on_tab_button_clicked(QToolButton* button);

  QList<QToolButton*> buttons_;
};

}  // namespace corvane::gui
