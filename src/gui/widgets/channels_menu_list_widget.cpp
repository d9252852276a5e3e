/*
 * Shows the left menu's channel list, built from the channel maps the core sends. load_channels
 * clears the rows and moves every "Personal" channel to the front while keeping the order of the
 * others. It then makes one ChannelListItem per map and records each channel's identity tuple in
 * shown_, which shows() uses to tell whether an update changes anything. Each item keeps its map
 * and takes its text, colour, icon, editability and escaped rich-text tooltip from it. The
 * widget's height is fixed at 25 pixels per row plus the frame, matching the items' size hint.
 */
#include "gui/widgets/channels_menu_list_widget.hpp"

#include <algorithm>

#include <QPixmap>

#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"

namespace corvane::gui {
namespace {

const QString PERSONAL = QStringLiteral("Personal");
const QString COMPLETE = QStringLiteral("Complete");

// A fully transparent 15x15 icon, given to rows without the share icon so every row reserves the
// same icon space.
QIcon empty_icon() {
  QPixmap pixmap(15, 15);
  pixmap.fill(Qt::transparent);
  return QIcon(pixmap);
}

}  // namespace

// Missing keys fall back to QVariant's defaults (empty string, 0, false, 0.0). The tuple compares
// member by member, which lets it serve as a std::set key.
ChannelIdentity channel_identity(const QVariantMap& channel) {
  return {channel.value(QStringLiteral("public_key")).toString(), channel.value(QStringLiteral("id")).toLongLong(),
          channel.value(QStringLiteral("subscribed")).toBool(), channel.value(QStringLiteral("state")).toString(),
          channel.value(QStringLiteral("progress")).toDouble()};
}

ChannelListItem::ChannelListItem(QListWidget* parent, const QVariantMap& channel) : QListWidgetItem(parent) {
  setSizeHint(QSize(50, 25));
  set_channel(channel);
}

void ChannelListItem::set_channel(const QVariantMap& channel) {
  channel_ = channel;
  const QString name = channel.value(QStringLiteral("name")).toString();
  const QString state = channel.value(QStringLiteral("state")).toString();
  setText(name);
  // Any state other than the two named ones is drawn dark gray.
  if (state != COMPLETE && state != PERSONAL) setForeground(Qt::darkGray);
  if (state == PERSONAL) {
    // Only the personal channel's name can be edited in place.
    setFlags(flags() | Qt::ItemIsEditable);
    setIcon(QIcon(image_path(QStringLiteral("share.png"))));
  } else {
    setIcon(empty_icon());
  }
  // Tooltips are shown as rich text when they look like it: a peer's name must not be markup.
  QString tooltip = html_escape(name) + QStringLiteral("<br/>") + html_escape(state);
  // Progress is a fraction that is truncated to a whole percent, so 0.42 becomes " 42%" and 0.999
  // becomes " 99%".
  if (channel.contains(QStringLiteral("progress")))
    tooltip += QStringLiteral(" %1%").arg(static_cast<int>(channel.value(QStringLiteral("progress")).toDouble() * 100));
  // white-space:pre keeps the name and state from being wrapped inside the tooltip.
  setToolTip(QStringLiteral("<p style='white-space:pre'>") + tooltip + QStringLiteral("</p>"));
}

ChannelsMenuListWidget::ChannelsMenuListWidget(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::NoSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
}

void ChannelsMenuListWidget::load_channels(const QVariantList& channels) {
  clear();
  shown_.clear();
  QVariantList ordered = channels;
  // The comparator is true only for a Personal channel before a non-Personal one, so there are two
  // ranks, and stable_sort keeps the given order within each rank.
  std::stable_sort(ordered.begin(), ordered.end(), [](const QVariant& a, const QVariant& b) {
    return a.toMap().value(QStringLiteral("state")).toString() == PERSONAL &&
           b.toMap().value(QStringLiteral("state")).toString() != PERSONAL;
  });
  for (const QVariant& entry : ordered) {
    const QVariantMap channel = entry.toMap();
    new ChannelListItem(this, channel);
    shown_.insert(channel_identity(channel));
  }
  // The 25 matches the item size hint, so the list never needs to scroll: 4 channels with a
  // 1-pixel frame give 4*25+2 = 102 pixels.
  setFixedHeight(std::max(0, count() * 25 + 2 * frameWidth()));
  updateGeometry();
}

// The cast holds because load_channels only ever creates ChannelListItem rows.
ChannelListItem* ChannelsMenuListWidget::channel_item(int row) const { return static_cast<ChannelListItem*>(item(row)); }

QStringList ChannelsMenuListWidget::channel_names() const {
  QStringList names;
  for (int row = 0; row < count(); ++row) names << item(row)->text();
  return names;
}

QSize ChannelsMenuListWidget::sizeHint() const {
  // Uses the same height formula as load_channels, so layouts ask for exactly the fixed height.
  return QSize(QListWidget::sizeHint().width(), count() * 25 + 2 * frameWidth());
}

}  // namespace corvane::gui
