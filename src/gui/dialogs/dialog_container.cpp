/*
 * Implements the overlay: the container covers its parent window, paints a translucent sheet and
 * keeps dialog_widget_ sized and centred whenever the window resizes or the dialog is shown.
 * Subclasses load their form into dialog_widget(). A click outside the panel closes the dialog,
 * and close_dialog acts only once, then detaches and schedules deletion.
 */
#include "gui/dialogs/dialog_container.hpp"

#include <QEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>

#include "gui/crash_reporter.hpp"

namespace corvane::gui {

QString short_class_name(const QObject* object) {
  const QString name = QString::fromLatin1(object->metaObject()->className());
  const int colon = name.lastIndexOf(QLatin1Char(':'));
  // A name with namespaces such as a::b::Name gives Name; a name without a colon is returned
  // whole.
  return colon >= 0 ? name.mid(colon + 1) : name;
}

DialogContainer::DialogContainer(QWidget* parent, int left_right_margin)
    : QWidget(parent), dialog_widget_(new QWidget(this)), left_right_margin_(left_right_margin) {
  dialog_widget_->setObjectName(QStringLiteral("dialog_widget"));
  dialog_widget_->setAttribute(Qt::WA_StyledBackground, true);
  dialog_widget_->setStyleSheet(QStringLiteral("#dialog_widget { background-color: #333333; border-radius: 4px; }"));
  if (parent) {
    // The event filter catches the parent's resize events; a resize_event() signal is used as well
    // when the parent declares one.
    parent->installEventFilter(this);
    if (parent->metaObject()->indexOfSignal("resize_event()") >= 0)
      connect(parent, SIGNAL(resize_event()), this, SLOT(on_main_window_resize()));
  }
}

DialogContainer::~DialogContainer() = default;

bool DialogContainer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) on_main_window_resize();
  return QWidget::eventFilter(watched, event);
}

void DialogContainer::on_main_window_resize() {
  if (closed_ || !parentWidget()) return;
  const QSize window_size = parentWidget()->size();
  setFixedSize(window_size);
  move(0, 0);
  // The panel is the window width minus the margin, at least 200 and never wider than the window:
  // 800 wide with margin 100 gives 700, centred at x 50; 250 gives 200; 150 gives 150.
  const int width = std::max(200, window_size.width() - left_right_margin_);
  dialog_widget_->setFixedWidth(std::min(width, window_size.width()));
  // Height follows heightForWidth when the layout supports it, else the size hint, and is capped
  // at the window height.
  const int wanted_height = dialog_widget_->layout() && dialog_widget_->layout()->hasHeightForWidth()
                                ? dialog_widget_->layout()->heightForWidth(dialog_widget_->width())
                                : dialog_widget_->sizeHint().height();
  dialog_widget_->setFixedHeight(std::min(wanted_height, window_size.height()));
  dialog_widget_->move((window_size.width() - dialog_widget_->width()) / 2,
                       (window_size.height() - dialog_widget_->height()) / 2);
}

void DialogContainer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(30, 30, 30, 191));
}

void DialogContainer::mouseReleaseEvent(QMouseEvent* event) {
  // Only a release outside the panel closes; clicks inside are left to the form.
  if (!dialog_widget_->geometry().contains(event->pos())) close_dialog();
}

void DialogContainer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // raise keeps the overlay above widgets created after it.
  raise();
  on_main_window_resize();
  GuiSentryReporter::instance().add_breadcrumb(short_class_name(this) + QStringLiteral(".Show"));
}

void DialogContainer::close_dialog() {
  if (closed_) return;
  closed_ = true;
  emit close_event();
  // The filter is removed and the widget detached before deleteLater, so no more resizes reach it.
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  hide();
  setParent(nullptr);
  deleteLater();
}

}  // namespace corvane::gui
