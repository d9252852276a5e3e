/*
 * Shows a channel's subscription as an animated on/off switch next to a popularity bar of eight
 * segments. update_subscribe_button stores the channel map, sets the switch without emitting
 * signals, and draws the rating. A click flips the switch only for a moment: on_clicked restores
 * the state held in the stored map and asks the host to subscribe or unsubscribe, so the switch
 * changes only when a new map arrives. The knob's place is a value from 0 to 1 that a property
 * animation drives and paintEvent draws.
 */
#include "gui/widgets/subscriptions_widget.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include "gui/translation.hpp"
#include "gui/utilities/content_items.hpp"
#include "gui/widgets/content_host.hpp"

namespace corvane::gui {

// The animation targets the "knob_position" property, so set_knob_position must be reachable
// through it. The size is fixed because paintEvent assumes a 40 by 20 widget with a 16-pixel knob.
ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent), animation_(new QPropertyAnimation(this, "knob_position", this)) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(40, 20);
  animation_->setDuration(120);
}

void ToggleSwitch::set_state(bool on) {
  // Signals are blocked so a state set from data emits no toggled signal. The previous blocking
  // state is restored afterwards.
  const bool blocked = blockSignals(true);
  setChecked(on);
  blockSignals(blocked);
  animation_->stop();
  // The animation starts from wherever the knob is now, so a change during a running animation
  // continues smoothly to 0 or 1.
  animation_->setStartValue(knob_position_);
  animation_->setEndValue(on ? 1.0 : 0.0);
  animation_->start();
}

void ToggleSwitch::set_knob_position(double position) {
  knob_position_ = position;
  update();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath track;
  track.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
  painter.fillPath(track, isChecked() ? QColor(0xe6, 0x73, 0x00) : QColor(0x44, 0x44, 0x44));
  // The knob travels from x = 2 at position 0 to 2 + 1*(40-20) = 22 at position 1, leaving a
  // 2-pixel margin at either end.
  const double x = 2 + knob_position_ * (width() - 20);
  painter.setBrush(Qt::white);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(x, 2, 16, 16));
  painter.setPen(isChecked() ? QColor(0xe6, 0x73, 0x00) : QColor(0x44, 0x44, 0x44));
  QFont font = painter.font();
  font.setPixelSize(10);
  painter.setFont(font);
  painter.drawText(QRectF(x, 2, 16, 16), Qt::AlignCenter, isChecked() ? QStringLiteral("✔") : QStringLiteral("✕"));
}

SubscriptionsWidget::SubscriptionsWidget(QWidget* parent)
    : QWidget(parent), subscribe_button_(new ToggleSwitch(this)), rating_label_(new QLabel(this)) {
  subscribe_button_->setObjectName(QStringLiteral("subscribe_button"));
  rating_label_->setObjectName(QStringLiteral("channel_rating_label"));
  rating_label_->setTextFormat(Qt::RichText);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(subscribe_button_);
  layout->addWidget(rating_label_);
  connect(subscribe_button_, &QAbstractButton::clicked, this, &SubscriptionsWidget::on_clicked);
}

void SubscriptionsWidget::update_subscribe_button(const QVariantMap& channel) {
  channel_ = channel;
  const bool subscribed = channel.value(QStringLiteral("subscribed")).toBool();
  subscribe_button_->set_state(subscribed);
  // The tooltip describes what a click will do in the current state.
  subscribe_button_->setToolTip(subscribed ? tr_default("Subscribed.") + QStringLiteral("\n") + tr_default("(Click to unsubscribe)")
                                           : tr_default("Not subscribed.") + QStringLiteral("\n") + tr_default("(Click to subscribe)"));
  const double votes = channel.value(QStringLiteral("votes")).toDouble();
  const int bars = popularity_bars(votes);
  rating_label_->setText(QStringLiteral("<span style=\"color:#BBBBBB\">%1</span><span style=\"color:#444444\">%2</span>")
                             .arg(QString(bars, QChar(0x2503)), QString(8 - bars, QChar(0x2503))));
  rating_label_->setToolTip(rating_description(votes));
}

void SubscriptionsWidget::on_clicked() {
  // The switch goes back at once; it changes when the core's update arrives.
  subscribe_button_->set_state(channel_.value(QStringLiteral("subscribed")).toBool());
  // Nothing is sent without a host or before any channel has been given.
  if (!host_ || channel_.isEmpty()) return;
  if (channel_.value(QStringLiteral("subscribed")).toBool()) host_->on_channel_unsubscribe(channel_);
  else host_->on_channel_subscribe(channel_);
}

}  // namespace corvane::gui
