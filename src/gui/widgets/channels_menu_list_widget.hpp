// The channel list of the left menu: the personal channel first, then subscribed channels,
// each row holding the channel's map from the core.
#pragma once

#include <set>
#include <tuple>

#include <QListWidget>
#include <QVariant>

namespace corvane::gui {

class ChannelListItem : public QListWidgetItem {
 public:
  ChannelListItem(QListWidget* parent, const QVariantMap& channel);
  const QVariantMap& channel() const { return channel_; }
  void set_channel(const QVariantMap& channel);

 private:
  QVariantMap channel_;
};

// What the list remembers of a channel to tell whether an update changes anything.
using ChannelIdentity = std::tuple<QString, qint64, bool, QString, double>;
ChannelIdentity channel_identity(const QVariantMap& channel);

class ChannelsMenuListWidget : public QListWidget {
  Q_OBJECT
  Q_PROPERTY(QStringList channel_names READ channel_names)
 public:
  explicit ChannelsMenuListWidget(QWidget* parent = nullptr);

  // Replaces the rows with `channels` (the personal channel first).
  void load_channels(const QVariantList& channels);
  bool shows(const ChannelIdentity& identity) const { return shown_.count(identity) > 0; }
  ChannelListItem* channel_item(int row) const;
  QStringList channel_names() const;

  QSize sizeHint() const override;

 private:
  std::set<ChannelIdentity> shown_;
};

}  // namespace corvane::gui
