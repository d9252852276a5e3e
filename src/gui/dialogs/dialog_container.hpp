// An overlay dialog drawn inside the main window: a translucent sheet over the whole window
// with a panel centred on it, into which a form is loaded.
#pragma once

#include <QPointer>
#include <QWidget>

namespace corvane::gui {

class DialogContainer : public QWidget {
  Q_OBJECT
 public:
  explicit DialogContainer(QWidget* parent, int left_right_margin = 100);
  ~DialogContainer() override;

  QWidget* dialog_widget() const { return dialog_widget_; }
  bool closed() const { return closed_; }

 public slots:
  // Closes once: emits close_event, leaves the window and is deleted; later calls do nothing.
  virtual void close_dialog();
  // Takes the window's size and centres the panel.
  void on_main_window_resize();

 signals:
  void close_event();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* dialog_widget_;
  int left_right_margin_;
  bool closed_ = false;
};

// The class name without namespaces, as breadcrumbs name pages and dialogs.
QString short_class_name(const QObject* object);

}  // namespace corvane::gui
