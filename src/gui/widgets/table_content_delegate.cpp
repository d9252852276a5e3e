/*
 * Paints each cell of a RemoteTableModel table by column, reports row heights, and turns
 * left-button releases on control cells into signals. The free layout functions give the
 * rectangles that painting, sizeHint and editorEvent all use, so changing one of them moves
 * drawing and click areas together. Cells of any other model fall back to the base delegate. The
 * public hover fields, set from outside, pick highlight colours. The category column edits through
 * a combo box; other columns use the default editor.
 */
#include "gui/widgets/table_content_delegate.hpp"

#include <cmath>

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFontMetrics>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/content_items.hpp"
#include "gui/widgets/table_content_model.hpp"

namespace corvane::gui {
namespace {

const QColor NEUTRAL(0xB5, 0xB5, 0xB5);
const QColor ORANGE(0xe6, 0x73, 0x00);
const QColor PROGRESS_BACKGROUND(0x44, 0x44, 0x44);
const QColor PROGRESS_FOREGROUND(0xBB, 0xBB, 0xBB);
const QColor TAG_BACKGROUND(0x36, 0x31, 0x1e);
const QColor TAG_BORDER(0x45, 0x3e, 0x25);
const QColor TAG_TEXT(0xec, 0xbe, 0x42);
const QColor HOVER_BACKGROUND(0x3a, 0x3a, 0x3a);
const QColor SELECTED_BACKGROUND(0x4a, 0x3a, 0x2a);

const QString EDIT_TAGS_TEXT = QStringLiteral("Be the first to suggest tags!");

// qobject_cast gives null for any other model type; paint, sizeHint, createEditor and editorEvent
// use that null to fall back to base behaviour.
const RemoteTableModel* content_model(const QModelIndex& index) {
  return qobject_cast<const RemoteTableModel*>(index.model());
}

// The whole row item travels under ITEM_ROLE; when that role holds no map, toMap gives an empty
// map and every key lookup below misses.
QVariantMap item_of(const QModelIndex& index) { return index.data(ITEM_ROLE).toMap(); }

// Only Linux switches to a colour emoji family; elsewhere the base font comes back unchanged.
QFont emoji_font(const QFont& base) {
  QFont font = base;
#ifdef Q_OS_LINUX
  font.setFamily(QStringLiteral("Noto Color Emoji"));
#endif
  return font;
}

QFont sized(const QFont& base, int pixels) {
  QFont font = base;
  font.setPixelSize(pixels);
  return font;
}

// Green for good, yellow for moot or checking, red for dead or error, grey for anything else,
// including unchecked.
QColor health_colour(const QString& health) {
  if (health == HEALTH_GOOD) return QColor(0x4c, 0xaf, 0x50);
  if (health == HEALTH_MOOT || health == HEALTH_CHECKING) return QColor(0xe6, 0xc2, 0x00);
  if (health == HEALTH_DEAD || health == HEALTH_ERROR) return QColor(0xd3, 0x2f, 0x2f);
  return NEUTRAL;
}

}  // namespace

// Painting and measuring both use this 12 px font, so measured tag widths match the drawn pills.
QFont tag_font() {
  QFont font = QApplication::font();
  font.setPixelSize(12);
  return font;
}

namespace {

// Heights are computed for every row that arrives: the metrics are made once.
const QFontMetrics& tag_metrics() {
  // Built on the first call from the application font of that moment and reused for every later
  // measurement.
  static const QFontMetrics metrics(tag_font());
  return metrics;
}

}  // namespace

// Tags flow left to right from TAG_SPACING past the left edge and TAGS_TOP below the top. When
// tags are hidden or the item is not a regular torrent, the default layout comes back: no tags, an
// empty edit rect and height 30.
TitleLayout layout_title(const QRect& cell, const QVariantMap& item, bool tags_shown) {
  TitleLayout layout;
  if (!tags_shown || !is_regular_torrent(item)) return layout;
  const QFontMetrics& metrics = tag_metrics();
  int x = cell.left() + TAG_SPACING;
  int y = cell.top() + TAGS_TOP;
  const int right = cell.right();
  // At most MAX_TAGS_SHOWN (10) tags; mid simply returns fewer when the list is shorter.
  const QStringList tags = item_tags(item).mid(0, MAX_TAGS_SHOWN);
  for (const QString& tag : tags) {
    // A tag whose text measures 40 px becomes a 60 px pill.
    const int width = metrics.horizontalAdvance(tag) + 2 * TAG_TEXT_PADDING;
    // The second test keeps an over-wide tag at the start of a fresh line instead of wrapping
    // again. Example, cell 0..199 with 100 px tags: the first goes at x=6, x becomes 112; the
    // second would end at 212 > 199, so it wraps to x=6, y=64.
    if (x + width > right && x > cell.left() + TAG_SPACING) {
      x = cell.left() + TAG_SPACING;
      y += TAG_ROW_STEP;
    }
    layout.tags << tag;
    layout.tag_rects << QRect(x, y, width, TAG_HEIGHT);
    x += width + TAG_SPACING;
  }
  // With no tags, the edit text takes the first tag position. It is measured in its translated
  // form so its click area matches what paint_title draws.
  if (tags.isEmpty()) {
    layout.edit_is_text = true;
    layout.edit_rect = QRect(x, y, metrics.horizontalAdvance(tr_default(EDIT_TAGS_TEXT.toUtf8().constData())), TAG_HEIGHT);
  } else {
    // The edit icon wraps by the same rule as a tag.
    if (x + EDIT_ICON_SIZE > right && x > cell.left() + TAG_SPACING) {
      x = cell.left() + TAG_SPACING;
      y += TAG_ROW_STEP;
    }
    layout.edit_rect = QRect(x, y, EDIT_ICON_SIZE, EDIT_ICON_SIZE);
  }
  // Height reaches the bottom of the last tag line plus a 10 px margin: one line gives 32+22+10 =
  // 64, two lines give 96.
  layout.height = y - cell.top() + TAG_HEIGHT + 10;
  return layout;
}

// Snippet rows grow by SNIPPET_TORRENT_HEIGHT per torrent: three torrents give 72 + 3*28 = 156.
// Every type other than a regular torrent with tags shown gets DEFAULT_ROW_HEIGHT.
int row_height(const QVariantMap& item, int name_width, bool tags_shown) {
  const int type = item_type(item);
  if (type == SNIPPET)
    return SNIPPET_ROW_HEIGHT + SNIPPET_TORRENT_HEIGHT * item.value(QStringLiteral("torrents_in_snippet")).toList().size();
  if (type != REGULAR_TORRENT || !tags_shown) return DEFAULT_ROW_HEIGHT;
  // Without tags the edit text sits on the first line of tags.
  if (statement_objects(item, PREDICATE_TAG).isEmpty()) return TAGS_TOP + TAG_HEIGHT + 10;
  // The layout is run on a rectangle at the origin because only wrapping matters for height; the
  // width is clamped to at least 1.
  return layout_title(QRect(0, 0, std::max(name_width, 1), DEFAULT_ROW_HEIGHT), item, true).height;
}

// Lines start 60 px in, under the snippet name. The first sits at top + 44 and each next one is 28
// px lower; with top 0 that gives y = 44, 72, 100. The width is clamped so it never goes negative.
QList<QRect> snippet_torrent_rects(const QRect& cell, const QVariantMap& item) {
  QList<QRect> rects;
  const int count = item.value(QStringLiteral("torrents_in_snippet")).toList().size();
  for (int i = 0; i < count; ++i)
    rects << QRect(cell.left() + 60, cell.top() + SNIPPET_ROW_HEIGHT - 28 + i * SNIPPET_TORRENT_HEIGHT,
                   std::max(0, cell.width() - 66), SNIPPET_TORRENT_HEIGHT);
  return rects;
}

// Centred across the cell and vertically within the first 30 px. Example: top 100, height 64 gives
// 100 + 15 - 12 = 103.
QRect download_button_rect(const QRect& cell) {
  const int side = 24;  // a 16 px icon with a 4 px border
  const int top = cell.top() + std::min(cell.height(), DEFAULT_ROW_HEIGHT) / 2 - side / 2;
  return QRect(cell.center().x() - side / 2, top, side, side);
}

// A pixmap that fails to load stays null, and each paint method checks for null before drawing.
CorvaneContentDelegate::CorvaneContentDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      edit_white_(image_path(QStringLiteral("edit_white.png"))),
      edit_orange_(image_path(QStringLiteral("edit_orange.png"))),
      download_icon_(image_path(QStringLiteral("downloads.png"))),
      share_icon_(image_path(QStringLiteral("share.png"))) {}

// A row is highlighted while the pointer is on it, or for REMOTE_HIGHLIGHT_MS after the
// epoch-millisecond time in item_added_at.
bool CorvaneContentDelegate::row_highlighted(int row, const QVariantMap& item) const {
  if (row == hover_row) return true;
  const auto added = item.constFind(QStringLiteral("item_added_at"));
  return added != item.constEnd() &&
         QDateTime::currentMSecsSinceEpoch() - added->toLongLong() < RemoteTableModel::REMOTE_HIGHLIGHT_MS;
}

// Only the name column reports the tag or snippet height, computed for the cell's current width.
// Every other column, and any foreign model, reports DEFAULT_ROW_HEIGHT.
QSize CorvaneContentDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QSize base = QStyledItemDelegate::sizeHint(option, index);
  const RemoteTableModel* model = content_model(index);
  if (!model || model->column_at(index.column()) != Column::NAME) return QSize(base.width(), DEFAULT_ROW_HEIGHT);
  return QSize(base.width(), row_height(item_of(index), option.rect.width(), tags_shown));
}

// The background is filled under its own save/restore, with selection taking precedence over
// hover. A second save/restore wraps the column painter, so its pen, brush, font, opacity and
// composition changes do not leak into other cells.
void CorvaneContentDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const RemoteTableModel* model = content_model(index);
  if (!model) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const QVariantMap item = item_of(index);
  const bool hovered = row_highlighted(index.row(), item);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  if (option.state & QStyle::State_Selected) painter->fillRect(option.rect, SELECTED_BACKGROUND);
  else if (hovered) painter->fillRect(option.rect, HOVER_BACKGROUND);
  painter->restore();

  const QRect cell = option.rect;
  painter->save();
  switch (model->column_at(index.column())) {
    case Column::NAME:
      if (item_type(item) == SNIPPET) paint_snippet(painter, cell, item, hovered);
      else paint_title(painter, cell, item, hovered);
      break;
    case Column::HEALTH:
      paint_health(painter, cell, item);
      break;
    case Column::CATEGORY:
      paint_category(painter, cell, item);
      break;
    case Column::ACTIONS:
      // Here hovered is narrowed to the pointer row, because row_highlighted is also true for
      // recently added rows.
      paint_actions(painter, cell, item, hovered && index.row() == hover_row);
      break;
    case Column::SUBSCRIBED:
      paint_subscribed(painter, cell, item, hovered && index.row() == hover_row);
      break;
    case Column::STATE:
      paint_state(painter, cell, item);
      break;
    case Column::VOTES:
      paint_votes(painter, cell, item);
      break;
    case Column::STATUS:
      paint_status(painter, cell, item);
      break;
    default: {
      // Plain text cells, in the row's upper 30 px so they line up with the title.
      const QString text = index.data(Qt::DisplayRole).toString();
      // An alignment of 0, meaning the model sets none, falls back to left and vertically centred.
      const int alignment = index.data(Qt::TextAlignmentRole).toInt();
      painter->setPen(NEUTRAL);
      painter->setFont(option.font);
      painter->drawText(QRect(cell.left() + 4, cell.top(), cell.width() - 8, std::min(cell.height(), DEFAULT_ROW_HEIGHT)),
                        alignment ? alignment : int(Qt::AlignLeft | Qt::AlignVCenter), text);
    }
  }
  painter->restore();
}

// A non-empty group map adds its size to the title: a group of 2 gives "name    (+ 2 similar)".
void CorvaneContentDelegate::paint_title(QPainter* painter, const QRect& cell, const QVariantMap& item, bool hovered) const {
  QString title = item.value(QStringLiteral("name")).toString();
  const int similar = item.value(QStringLiteral("group")).toMap().size();
  if (similar > 0) title += QStringLiteral("    (+ %1 similar)").arg(similar);
  // The same layout function that sizeHint relies on, so tags land inside the height the row was
  // given.
  const TitleLayout layout = layout_title(cell, item, tags_shown);
  const bool with_tags = tags_shown && is_regular_torrent(item);
  // With tags, the title keeps to the first 30 px line; without them it is centred in the whole
  // cell.
  const QRect title_rect(cell.left() + 6, cell.top(), cell.width() - 12, with_tags ? DEFAULT_ROW_HEIGHT : cell.height());
  painter->setPen(Qt::white);
  painter->setFont(QApplication::font());
  painter->drawText(title_rect, Qt::AlignLeft | Qt::AlignVCenter,
                    painter->fontMetrics().elidedText(title, Qt::ElideRight, title_rect.width()));
  if (!with_tags) return;

  painter->setFont(tag_font());
  for (int i = 0; i < layout.tags.size(); ++i) {
    const QRect& rect = layout.tag_rects[i];
    QPainterPath path;
    // Corners of half the height give a pill shape; the half-pixel inset keeps the 1 px
    // antialiased border inside the tag rectangle.
    path.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), TAG_HEIGHT / 2.0, TAG_HEIGHT / 2.0);
    painter->fillPath(path, TAG_BACKGROUND);
    painter->setPen(TAG_BORDER);
    painter->drawPath(path);
    painter->setPen(TAG_TEXT);
    painter->drawText(rect, Qt::AlignCenter, layout.tags[i]);
  }
  // The edit control turns orange only when the row is highlighted and the view reports the
  // pointer over the edit area.
  const bool edit_hovered = hovered && hover_over_tag_edit;
  if (layout.edit_is_text) {
    painter->setPen(edit_hovered ? ORANGE : QColor(0xaa, 0xaa, 0xaa));
    painter->drawText(layout.edit_rect, Qt::AlignLeft | Qt::AlignVCenter, tr_default(EDIT_TAGS_TEXT.toUtf8().constData()));
  } else {
    const QPixmap& icon = edit_hovered ? edit_orange_ : edit_white_;
    if (!icon.isNull()) painter->drawPixmap(layout.edit_rect, icon);
  }
}

// A coloured 40x60 box holds the name's first letter, with the name beside it. Below come one line
// per torrent, a health dot and its elided name, placed by snippet_torrent_rects so they match the
// click areas.
void CorvaneContentDelegate::paint_snippet(QPainter* painter, const QRect& cell, const QVariantMap& item, bool) const {
  const QString name = item.value(QStringLiteral("name")).toString();
  const QRect box(cell.left() + 8, cell.top() + 6, 40, 60);
  painter->fillRect(box, QColor(name_colour(name)));
  painter->setPen(Qt::white);
  painter->setFont(sized(QApplication::font(), 22));
  painter->drawText(box, Qt::AlignCenter, name.left(1).toUpper());
  painter->setFont(sized(QApplication::font(), 17));
  painter->drawText(QRect(cell.left() + 60, cell.top() + 6, cell.width() - 66, 30), Qt::AlignLeft | Qt::AlignVCenter, name);

  painter->setFont(sized(QApplication::font(), 15));
  const QVariantList torrents = item.value(QStringLiteral("torrents_in_snippet")).toList();
  const QList<QRect> rects = snippet_torrent_rects(cell, item);
  // Bounded by both lists, so a mismatch in their sizes cannot index past either.
  for (int i = 0; i < rects.size() && i < torrents.size(); ++i) {
    const QVariantMap torrent = torrents[i].toMap();
    const QRect& line = rects[i];
    painter->setBrush(health_colour(item_health(torrent)));
    painter->setPen(Qt::NoPen);
    painter->drawEllipse(QRect(line.left(), line.center().y() - 5, 10, 10));
    painter->setPen(i == hover_snippet_torrent && hover_row >= 0 ? ORANGE : QColor(0xcc, 0xcc, 0xcc));
    const QRect text_rect = line.adjusted(18, 0, 0, 0);
    painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(torrent.value(QStringLiteral("name")).toString(), Qt::ElideRight,
                                                        text_rect.width()));
  }
}

// Only regular torrents get a dot and text, in the first 30 px. Known health shows counts, e.g. 12
// seeders and 3 leechers give "S12 L3"; checking, unchecked and error show the raw health string.
void CorvaneContentDelegate::paint_health(QPainter* painter, const QRect& cell, const QVariantMap& item) const {
  if (!is_regular_torrent(item)) return;
  const QString health = item_health(item);
  const QRect top(cell.left(), cell.top(), cell.width(), std::min(cell.height(), DEFAULT_ROW_HEIGHT));
  painter->setBrush(health_colour(health));
  painter->setPen(Qt::NoPen);
  painter->drawEllipse(QRect(top.left() + 6, top.center().y() - 5, 10, 10));
  painter->setPen(NEUTRAL);
  QString text = health;
  if (health != HEALTH_CHECKING && health != HEALTH_UNCHECKED && health != HEALTH_ERROR)
    text = QStringLiteral("S%1 L%2")
               .arg(item.value(QStringLiteral("num_seeders")).toLongLong())
               .arg(item.value(QStringLiteral("num_leechers")).toLongLong());
  painter->drawText(top.adjusted(22, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
}

// Channels get a house when personal and a globe otherwise, collections a folder, and other items
// their category's emoji. An unknown category draws nothing.
void CorvaneContentDelegate::paint_category(QPainter* painter, const QRect& cell, const QVariantMap& item) const {
  QString emoji;
  const int type = item_type(item);
  if (type == CHANNEL_TORRENT) emoji = is_personal(item) ? QStringLiteral("🏠") : QStringLiteral("🌐");
  else if (type == COLLECTION_NODE) emoji = QStringLiteral("📁");
  else if (const auto category = find_category(item.value(QStringLiteral("category")).toString())) emoji = category->emoji;
  if (emoji.isEmpty()) return;
  painter->setFont(emoji_font(sized(QApplication::font(), 16)));
  painter->setPen(Qt::white);
  painter->drawText(QRect(cell.left(), cell.top(), cell.width(), std::min(cell.height(), DEFAULT_ROW_HEIGHT)),
                    Qt::AlignCenter, emoji);
}

void CorvaneContentDelegate::paint_progress(QPainter* painter, const QRect& cell, double progress) const {
  const QRect top(cell.left(), cell.top(), cell.width(), std::min(cell.height(), DEFAULT_ROW_HEIGHT));
  const QRect bar(top.left() + 4, top.center().y() - 8, top.width() - 8, 16);
  painter->fillRect(bar, PROGRESS_BACKGROUND);
  QRect filled = bar;
  filled.setWidth(static_cast<int>(bar.width() * std::clamp(progress, 0.0, 1.0)));
  painter->fillRect(filled, PROGRESS_FOREGROUND);
  // Difference mode keeps the white text readable over both the filled and empty parts; it is
  // reset right after so later drawing is normal.
  painter->setCompositionMode(QPainter::CompositionMode_Difference);
  painter->setPen(Qt::white);
  painter->setFont(sized(QApplication::font(), 11));
  painter->drawText(bar, Qt::AlignCenter, QStringLiteral("%1%").arg(static_cast<int>(std::floor(progress * 100))));
  painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// A "progress" key means a download exists: a check mark when finished, a bar otherwise. Without
// that key, the download icon appears only on the pointer row, 4 px inside the 24 px square that
// editorEvent hit-tests.
void CorvaneContentDelegate::paint_actions(QPainter* painter, const QRect& cell, const QVariantMap& item,
                                           bool hovered) const {
  if (!is_regular_torrent(item)) return;
  if (item.contains(QStringLiteral("progress"))) {
    const double progress = item.value(QStringLiteral("progress")).toDouble();
    if (progress >= 1.0) {
      painter->setPen(NEUTRAL);
      painter->drawText(QRect(cell.left(), cell.top(), cell.width(), std::min(cell.height(), DEFAULT_ROW_HEIGHT)),
                        Qt::AlignCenter, QStringLiteral("✔"));
    } else {
      paint_progress(painter, cell, progress);
    }
    return;
  }
  if (!hovered) return;
  const QRect square = download_button_rect(cell);
  if (!download_icon_.isNull()) painter->drawPixmap(square.adjusted(4, 4, -4, -4), download_icon_);
}

// Drawn only for non-legacy, non-personal channels that carry "subscribed". The track is filled
// orange when subscribed and complete, outlined orange when subscribed but not complete, and grey
// otherwise. The knob glyph sits right for subscribed and left for not, at 80% opacity off the
// pointer row.
void CorvaneContentDelegate::paint_subscribed(QPainter* painter, const QRect& cell, const QVariantMap& item,
                                              bool hovered) const {
  if (item_type(item) != CHANNEL_TORRENT || !item.contains(QStringLiteral("subscribed")) || is_legacy(item) ||
      is_personal(item))
    return;
  const bool subscribed = item.value(QStringLiteral("subscribed")).toBool();
  const bool complete = item.value(QStringLiteral("state")).toString() == STATE_COMPLETE;
  const QRect top(cell.left(), cell.top(), cell.width(), std::min(cell.height(), DEFAULT_ROW_HEIGHT));
  const QRectF track(top.center().x() - 20, top.center().y() - 10, 40, 20);
  painter->setOpacity(hovered ? 1.0 : 0.8);
  QPainterPath path;
  path.addRoundedRect(track, 10, 10);
  if (subscribed && complete) {
    painter->fillPath(path, ORANGE);
  } else if (subscribed) {
    painter->setPen(QPen(ORANGE, 2));
    painter->drawPath(path);
  } else {
    painter->fillPath(path, QColor(0x44, 0x44, 0x44));
  }
  const QRectF knob = subscribed ? QRectF(track.right() - 16, track.top() + 2, 16, 16) : QRectF(track.left(), track.top() + 2, 16, 16);
  painter->setPen(Qt::white);
  painter->setFont(sized(QApplication::font(), 10));
  painter->drawText(knob.adjusted(2, 0, 2, 0), Qt::AlignCenter, subscribed ? QStringLiteral("✔") : QStringLiteral("✕"));
}

// Applies to channels and collections only. A legacy status wins over any state; updating shows a
// bar from "progress"; an unrecognised state draws nothing.
void CorvaneContentDelegate::paint_state(QPainter* painter, const QRect& cell, const QVariantMap& item) const {
  if (item_type(item) != CHANNEL_TORRENT && item_type(item) != COLLECTION_NODE) return;
  const QString state = item.value(QStringLiteral("state")).toString();
  const QRect top(cell.left(), cell.top(), cell.width(), std::min(cell.height(), DEFAULT_ROW_HEIGHT));
  painter->setPen(NEUTRAL);
  if (item.value(QStringLiteral("status")).toInt() == STATUS_LEGACY_ENTRY) {
    painter->drawText(top, Qt::AlignCenter, tr_default("Legacy"));
  } else if (state == STATE_COMPLETE) {
    painter->drawText(top, Qt::AlignCenter, QStringLiteral("✔"));
  } else if (state == STATE_PERSONAL) {
    if (!share_icon_.isNull()) painter->drawPixmap(QRect(top.center().x() - 8, top.center().y() - 8, 16, 16), share_icon_);
  } else if (state == STATE_DOWNLOADING) {
    painter->drawText(top, Qt::AlignCenter, QStringLiteral("⏳"));
  } else if (state == STATE_METAINFO_LOOKUP) {
    painter->drawText(top, Qt::AlignCenter, QStringLiteral("❓"));
  } else if (state == STATE_UPDATING) {
    paint_progress(painter, cell, item.value(QStringLiteral("progress")).toDouble());
  }
}

// Eight dim bars are drawn first, then the first `bars` of them again in the brighter colour at
// the same spot, so 3 reads as 3 lit and 5 dim. The space prefix shifts both strings equally.
void CorvaneContentDelegate::paint_votes(QPainter* painter, const QRect& cell, const QVariantMap& item) const {
  if (item_type(item) != CHANNEL_TORRENT || is_legacy(item) || !item.contains(QStringLiteral("votes"))) return;
  const int bars = popularity_bars(item.value(QStringLiteral("votes")).toDouble());
  const QRect top(cell.left(), cell.top(), cell.width(), std::min(cell.height(), DEFAULT_ROW_HEIGHT));
  const QString prefix = QStringLiteral("      ");
  painter->setFont(QApplication::font());
  painter->setPen(PROGRESS_BACKGROUND);
  painter->drawText(top, Qt::AlignLeft | Qt::AlignVCenter, prefix + QString(8, QChar(0x2503)));
  painter->setPen(PROGRESS_FOREGROUND);
  painter->drawText(top, Qt::AlignLeft | Qt::AlignVCenter, prefix + QString(bars, QChar(0x2503)));
}

// Only the four listed statuses get an icon; any other value returns before drawing.
void CorvaneContentDelegate::paint_status(QPainter* painter, const QRect& cell, const QVariantMap& item) const {
  if (!item.contains(QStringLiteral("status"))) return;
  QString icon;
  switch (item.value(QStringLiteral("status")).toInt()) {
    case STATUS_COMMITTED: icon = QStringLiteral("check.svg"); break;
    case STATUS_NEW: icon = QStringLiteral("plus.svg"); break;
    case STATUS_TODELETE: icon = QStringLiteral("minus.svg"); break;
    case STATUS_UPDATED: icon = QStringLiteral("update.svg"); break;
    default: return;
  }
  const QRect top(cell.left(), cell.top(), cell.width(), std::min(cell.height(), DEFAULT_ROW_HEIGHT));
  QIcon(image_path(icon)).paint(painter, QRect(top.center().x() - 8, top.center().y() - 8, 16, 16));
}

// Category cells get a combo box listing the category codes. Every other cell gets the base
// editor, if one is created, named "name_editor".
QWidget* CorvaneContentDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                              const QModelIndex& index) const {
  const RemoteTableModel* model = content_model(index);
  if (model && model->column_at(index.column()) == Column::CATEGORY) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("category_editor"));
    for (const Category& category : content_categories()) combo->addItem(category.code);
    return combo;
  }
  QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
  if (editor) editor->setObjectName(QStringLiteral("name_editor"));
  return editor;
}

void CorvaneContentDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (auto* combo = qobject_cast<QComboBox*>(editor)) {
    const int position = combo->findText(index.data(Qt::EditRole).toString());
    // A value not found in the list (findText gives -1) selects the first code instead.
    combo->setCurrentIndex(std::max(0, position));
    return;
  }
  QStyledItemDelegate::setEditorData(editor, index);
}

// The chosen code goes back as EditRole text; other editors use the base behaviour.
void CorvaneContentDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  if (auto* combo = qobject_cast<QComboBox*>(editor)) {
    model->setData(index, combo->currentText(), Qt::EditRole);
    return;
  }
  QStyledItemDelegate::setModelData(editor, model, index);
}

// Only left-button releases on RemoteTableModel cells are examined; every other event goes to the
// base class. Each control column emits only when the item has the data that control shows, and
// always returns false, so the event is never reported as handled.
bool CorvaneContentDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) {
  const RemoteTableModel* content = content_model(index);
  if (!content || event->type() != QEvent::MouseButtonRelease)
    return QStyledItemDelegate::editorEvent(event, model, option, index);
  const auto* mouse = static_cast<QMouseEvent*>(event);
  // Releases of other buttons on these cells skip the base class too.
  if (mouse->button() != Qt::LeftButton) return false;
  const QVariantMap item = item_of(index);
  switch (content->column_at(index.column())) {
    case Column::SUBSCRIBED:
      if (item.contains(QStringLiteral("subscribed"))) emit subscribe_control_clicked(index);
      return false;
    case Column::HEALTH:
      if (is_regular_torrent(item)) emit health_control_clicked(index);
      return false;
    case Column::VOTES:
      if (item.contains(QStringLiteral("votes"))) emit rating_control_clicked(index);
      return false;
    case Column::STATUS:
      if (item.contains(QStringLiteral("status"))) emit commit_control_clicked(index);
      return false;
    // The download click must land in the same square paint_actions drew, and only while no
    // download exists.
    case Column::ACTIONS:
      if (is_regular_torrent(item) && !item.contains(QStringLiteral("progress")) &&
          download_button_rect(option.rect).contains(mouse->pos()))
        emit download_button_clicked(index);
      return false;
    default:
      return false;
  }
}

}  // namespace corvane::gui
