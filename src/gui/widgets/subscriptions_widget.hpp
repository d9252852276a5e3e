// The subscription control of a channel page: a toggle switch and the channel's popularity
// bars. A click asks the window to subscribe or unsubscribe; the switch follows the core's
// answer, not the click.
#pragma once

#include <QAbstractButton>
#include <QVariant>
#include <QWidget>

class QLabel;
class QPropertyAnimation;

namespace corvane::gui {

class ContentHost;

// A switch with a knob that slides in 120 ms.
class ToggleSwitch : public QAbstractButton {
  Q_OBJECT
  Q_PROPERTY(double knob_position READ knob_position WRITE set_knob_position)
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  // Sets the state without a click (and without emitting toggled()).
  void set_state(bool on);
  double knob_position() const { return knob_position_; }
  void set_knob_position(double position);
  QSize sizeHint() const override { return {40, 20}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double knob_position_ = 0;
  QPropertyAnimation* animation_;
};

class SubscriptionsWidget : public QWidget {
  Q_OBJECT
 public:
  explicit SubscriptionsWidget(QWidget* parent = nullptr);
  void set_host(ContentHost* host) { host_ = host; }
  // Shows the channel's subscription and votes.
  void update_subscribe_button(const QVariantMap& channel);
  ToggleSwitch* subscribe_button() const { return subscribe_button_; }
  QLabel* rating_label() const { return rating_label_; }

 private:
  void on_clicked();

  ContentHost* host_ = nullptr;
  QVariantMap channel_;
  ToggleSwitch* subscribe_button_;
  QLabel* rating_label_;
};

}  // namespace corvane::gui
