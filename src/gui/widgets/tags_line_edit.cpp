/*
 * Paints a line edit's contents itself as wrapping rows of rounded tag chips, one of which is
 * edited as plain text with its own cursor and selection. tags_ holds the tags in order,
 * editing_index_ names the tag being edited, and cursor_, select_start_ and select_size_ index
 * into that tag's text. layout_tags turns the list into chip rectangles and the widget's minimum
 * height, and it runs after each change so paintEvent draws current rectangles. Key and mouse
 * handlers change the list through edit_tag, insert_text and move_cursor, keeping an empty tag as
 * the place for new input. TagButton is a separate fixed-size pill button in the same colours.
 */
#include "gui/widgets/tags_line_edit.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>

namespace corvane::gui {
namespace {

const QColor CHIP_BACKGROUND(0x3B, 0x2D, 0x06);
const QColor CHIP_BORDER(0x27, 0x1E, 0x04);
const QColor CHIP_TEXT(0xec, 0xbe, 0x42);
// Vertical distance from the top of one chip row to the top of the next.
constexpr int ROW_STEP = TagsLineEdit::TAG_HEIGHT + TagsLineEdit::ROW_SPACING;

}  // namespace

TagsLineEdit::TagsLineEdit(QWidget* parent) : QLineEdit(parent), blink_timer_(new QTimer(this)) {
  // Starts with one empty tag, so the list is not empty before any input.
  tags_ << Tag{};
  setMouseTracking(true);
  setAttribute(Qt::WA_InputMethodEnabled);
  // Each tick flips the cursor between shown and hidden.
  connect(blink_timer_, &QTimer::timeout, this, [this] {
    blink_on_ = !blink_on_;
    update();
  });
}

void TagsLineEdit::set_tags(const QStringList& tags) {
  tags_.clear();
  for (const QString& tag : tags)
    if (!tag.isEmpty()) tags_ << Tag{tag, {}};
  tags_ << Tag{};
  editing_index_ = tags_.size() - 1;
  cursor_ = 0;
  select_size_ = 0;
  layout_tags();
  update();
}

QStringList TagsLineEdit::get_entered_tags() const {
  QStringList tags;
  for (const Tag& tag : tags_)
    if (!tag.text.isEmpty()) tags << tag.text;
  return tags;
}

void TagsLineEdit::add_tag(const QString& text) {
  if (text.isEmpty()) return;
  // When the trailing empty tag is being edited, it takes the text and a new empty tag follows for
  // further input.
  if (editing_index_ == tags_.size() - 1 && tags_.last().text.isEmpty()) {
    tags_.last().text = text.toLower();
    tags_ << Tag{};
    editing_index_ = tags_.size() - 1;
    cursor_ = 0;
  } else {
    // Appended after the others, before an empty tag that ends the list.
    const int at = tags_.last().text.isEmpty() && editing_index_ != tags_.size() - 1 ? tags_.size() - 1 : tags_.size();
    tags_.insert(at, Tag{text.toLower(), {}});
  }
  select_size_ = 0;
  layout_tags();
  update();
}

QRect TagsLineEdit::tag_rect(int index) const { return index >= 0 && index < tags_.size() ? tags_[index].rect : QRect(); }

QRect TagsLineEdit::cross_rect(int index) const {
  const QRect chip = tag_rect(index);
  if (chip.isNull()) return {};
  // The cross square sits CROSS_RIGHT_SPACE inside the chip's right edge and is centred vertically
  // within TAG_HEIGHT.
  return QRect(chip.right() - CROSS_RIGHT_SPACE - CROSS_WIDTH + 1, chip.top() + (TAG_HEIGHT - CROSS_WIDTH) / 2, CROSS_WIDTH,
               CROSS_WIDTH);
}

QRect TagsLineEdit::editing_box() const { return editing_rect_; }

void TagsLineEdit::layout_tags() {
  const QFontMetrics metrics(font());
  // Tags are laid out in the contents area inset by 4 pixels on each side.
  const QRect area = contentsRect().adjusted(4, 4, -4, -4);
  int x = area.left();
  int y = area.top();
  // The edited tag is laid out as bare text only while focused; without focus every nonempty tag
  // becomes a chip.
  const bool editing_visible = hasFocus();
  for (int i = 0; i < tags_.size(); ++i) {
    Tag& tag = tags_[i];
    const bool as_text = editing_visible && i == editing_index_;
    // Text being edited gets its text width plus 20; a chip adds padding on both sides and room
    // for the cross.
    const int width = as_text ? metrics.horizontalAdvance(tag.text) + 20
                              : metrics.horizontalAdvance(tag.text) + 2 * TEXT_PADDING + CROSS_LEFT_SPACE +
                                    CROSS_RIGHT_SPACE + CROSS_WIDTH;
    // Wraps to a new row when the tag would pass the right edge, unless it already starts the row,
    // so a tag wider than the row still gets placed.
    if (x + width > area.right() && x > area.left()) {
      x = area.left();
      y += ROW_STEP;
    }
    if (as_text) {
      editing_rect_ = QRect(x, y, width, TAG_HEIGHT);
      // The editing box exists even for empty text so the cursor has a place, but an empty tag
      // gets no clickable rect.
      tag.rect = tag.text.isEmpty() ? QRect() : QRect(x, y, width, TAG_HEIGHT);
    } else if (tag.text.isEmpty()) {
      tag.rect = QRect();
      // Empty tags that are not being edited take no space and add no spacing.
      continue;
    } else {
      tag.rect = QRect(x, y, width, TAG_HEIGHT);
    }
    x += width + TAG_SPACING;
  }
  if (!editing_visible) editing_rect_ = QRect();
  // Example: with one row, y - top is the 4-pixel inset, so the height is 4 + TAG_HEIGHT +
  // ROW_SPACING + 8.
  const int wanted = y - contentsRect().top() + TAG_HEIGHT + ROW_SPACING + 8;
  // Set only when it changes, since each change can trigger a new layout of the parent.
  if (minimumHeight() != wanted) setMinimumHeight(wanted);
}

void TagsLineEdit::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  layout_tags();
}

void TagsLineEdit::restart_blink() {
  blink_on_ = true;
  const int flash = QApplication::cursorFlashTime();
  // A flash time of zero or less stops blinking, and the cursor stays shown because blink_on_ was
  // just set.
  if (flash > 0) blink_timer_->start(flash / 2);
  else blink_timer_->stop();
}

void TagsLineEdit::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), QColor(0x40, 0x40, 0x40));
  const QFontMetrics metrics(font());
  for (int i = 0; i < tags_.size(); ++i) {
    const Tag& tag = tags_[i];
    // The tag being edited is drawn afterwards as bare text, not as a chip.
    if (hasFocus() && i == editing_index_) continue;
    if (tag.text.isEmpty() || tag.rect.isNull()) continue;
    QPainterPath path;
    // The half-pixel inset keeps the one-pixel border on whole pixels under antialiasing.
    path.addRoundedRect(QRectF(tag.rect).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    painter.fillPath(path, CHIP_BACKGROUND);
    painter.setPen(CHIP_BORDER);
    painter.drawPath(path);
    painter.setPen(CHIP_TEXT);
    painter.drawText(QRect(tag.rect.left() + TEXT_PADDING, tag.rect.top(), metrics.horizontalAdvance(tag.text), TAG_HEIGHT),
                     Qt::AlignLeft | Qt::AlignVCenter, tag.text);
    const QRect cross = cross_rect(i);
    painter.setPen(QPen(CHIP_TEXT, 1.5));
    painter.drawLine(cross.topLeft(), cross.bottomRight());
    painter.drawLine(cross.topRight(), cross.bottomLeft());
  }
  if (!hasFocus()) return;
  const QRect box = editing_box();
  const QString text = tags_.value(editing_index_).text;
  const int text_left = box.left() + TEXT_PADDING;
  if (has_selection()) {
    // Selection edges are the pixel widths of the text before select_start_ and before the
    // selection's end.
    const int from = text_left + metrics.horizontalAdvance(text.left(select_start_));
    const int to = text_left + metrics.horizontalAdvance(text.left(select_start_ + select_size_));
    painter.fillRect(QRect(from, box.top() + 3, to - from, TAG_HEIGHT - 6), palette().highlight());
  }
  painter.setPen(Qt::white);
  painter.drawText(QRect(text_left, box.top(), metrics.horizontalAdvance(text) + 2, TAG_HEIGHT), Qt::AlignLeft | Qt::AlignVCenter,
                   text);
  // The cursor is drawn only while it is shown and in the visible half of a blink.
  if (cursor_visible_ && blink_on_) {
    const int x = text_left + metrics.horizontalAdvance(text.left(cursor_));
    painter.drawLine(x, box.top() + 3, x, box.bottom() - 3);
  }
}

void TagsLineEdit::edit_tag(int index, std::optional<int> position) {
  if (index < 0 || index >= tags_.size()) return;
  // Example: tags [a, "", b] while editing index 1, then edit_tag(2): the empty tag is removed and
  // index becomes 1, which is b.
  if (index != editing_index_ && tags_[editing_index_].text.isEmpty() && tags_.size() > 1) {
    // An empty tag is dropped as soon as editing moves elsewhere.
    tags_.removeAt(editing_index_);
    if (index > editing_index_) --index;
  }
  editing_index_ = index;
  // Without a position the cursor goes to the end of the text; any position is clamped into the
  // text.
  cursor_ = std::clamp(position.value_or(tags_[index].text.size()), 0, static_cast<int>(tags_[index].text.size()));
  select_size_ = 0;
  layout_tags();
  restart_blink();
  update();
}

void TagsLineEdit::start_new_tag_after_current() {
  // The new empty tag goes right after the current one, and editing starts in it at offset 0.
  tags_.insert(editing_index_ + 1, Tag{});
  edit_tag(editing_index_ + 1, 0);
}

void TagsLineEdit::delete_selection() {
  if (!has_selection()) return;
  // Afterwards the cursor sits where the removed text began.
  tags_[editing_index_].text.remove(select_start_, select_size_);
  cursor_ = select_start_;
  select_size_ = 0;
}

void TagsLineEdit::insert_text(const QString& text) {
  delete_selection();
  // Whitespace ends the current tag instead of being stored. Example: typing "ab  cd" gives tags
  // ab and cd; the second space is dropped because the new tag is still empty.
  for (const QChar c : text.toLower()) {
    if (c.isSpace()) {
      if (!tags_[editing_index_].text.isEmpty()) start_new_tag_after_current();
      continue;
    }
    if (!c.isPrint()) continue;
    tags_[editing_index_].text.insert(cursor_, c);
    ++cursor_;
  }
  layout_tags();
}

void TagsLineEdit::move_cursor(int position, bool select) {
  const int length = tags_[editing_index_].text.size();
  position = std::clamp(position, 0, length);
  if (select) {
    // The anchor is the selection end opposite the cursor. Example: start 2, size 3, cursor 5
    // gives anchor 2; moving to 6 gives start 2, size 4.
    const int anchor = has_selection() ? (cursor_ == select_start_ ? select_start_ + select_size_ : select_start_) : cursor_;
    select_start_ = std::min(anchor, position);
    select_size_ = std::abs(anchor - position);
  } else {
    select_size_ = 0;
  }
  cursor_ = position;
}

void TagsLineEdit::keyPressEvent(QKeyEvent* event) {
  restart_blink();
  const QString& text = tags_[editing_index_].text;
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit enter_pressed();
  } else if (event->key() == Qt::Key_Escape) {
    emit escape_pressed();
  } else if (event == QKeySequence::SelectAll) {
    select_start_ = 0;
    select_size_ = text.size();
    cursor_ = text.size();
  } else if (event == QKeySequence::SelectPreviousChar) {
    move_cursor(cursor_ - 1, true);
  } else if (event == QKeySequence::SelectNextChar) {
    move_cursor(cursor_ + 1, true);
  } else if (event->key() == Qt::Key_Backspace) {
    if (has_selection()) delete_selection();
    else if (cursor_ > 0) tags_[editing_index_].text.remove(--cursor_, 1);
    else if (editing_index_ > 0) edit_tag(editing_index_ - 1);
    layout_tags();
  } else if (event->key() == Qt::Key_Delete) {
    if (has_selection()) delete_selection();
    else if (cursor_ < text.size()) tags_[editing_index_].text.remove(cursor_, 1);
    layout_tags();
  } else if (event->key() == Qt::Key_Left) {
    // Left at offset 0 and Right at the end step into the neighbouring tag instead of stopping.
    if (cursor_ == 0 && editing_index_ > 0) edit_tag(editing_index_ - 1);
    else move_cursor(cursor_ - 1, false);
  } else if (event->key() == Qt::Key_Right) {
    if (cursor_ == text.size() && editing_index_ < tags_.size() - 1) edit_tag(editing_index_ + 1, 0);
    else move_cursor(cursor_ + 1, false);
  } else if (event->key() == Qt::Key_Home) {
    // A second Home at offset 0 jumps to the first tag, and a second End at the end jumps to the
    // last tag.
    if (cursor_ == 0) edit_tag(0, 0);
    else move_cursor(0, false);
  } else if (event->key() == Qt::Key_End) {
    if (cursor_ == text.size()) edit_tag(tags_.size() - 1);
    else move_cursor(text.size(), false);
  } else if (!event->text().isEmpty()) {
    insert_text(event->text());
  } else {
    // Keys with no text go to QLineEdit unchanged and skip the repaint below.
    QLineEdit::keyPressEvent(event);
    return;
  }
  update();
}

bool TagsLineEdit::event(QEvent* event) {
  // Tab must not be taken as text; the dialog moves on.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab)
    return QWidget::event(event);
  return QLineEdit::event(event);
}

void TagsLineEdit::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->pos();
  for (int i = 0; i < tags_.size(); ++i) {
    if (tags_[i].text.isEmpty()) continue;
    const bool editing_shown = hasFocus() && i == editing_index_ && cursor_visible_;
    // The cross hit area is widened 2 pixels to the left, and it is ignored for the tag currently
    // shown as text.
    if (!editing_shown && cross_rect(i).adjusted(-2, 0, 0, 0).contains(pos)) {
      tags_.removeAt(i);
      // Removal may take out the trailing empty tag, so one is added back when the list no longer
      // ends with one.
      if (tags_.isEmpty() || !tags_.last().text.isEmpty()) tags_ << Tag{};
      // Keeps editing_index_ on the same tag after an earlier tag is removed, then clamps it into
      // the shortened list.
      if (editing_index_ >= i && editing_index_ > 0) --editing_index_;
      editing_index_ = std::min(editing_index_, static_cast<int>(tags_.size()) - 1);
      cursor_ = std::min(cursor_, static_cast<int>(tags_[editing_index_].text.size()));
      layout_tags();
      update();
      return;
    }
    if (tags_[i].rect.contains(pos)) {
      const QFontMetrics metrics(font());
      int position = 0;
      const int offset = pos.x() - tags_[i].rect.left() - TEXT_PADDING;
      // Counts the characters whose prefix fits left of the click. Example: offset 15 with prefix
      // widths 7, 14 and 21 gives position 2.
      while (position < tags_[i].text.size() && metrics.horizontalAdvance(tags_[i].text.left(position + 1)) <= offset)
        ++position;
      setFocus(Qt::MouseFocusReason);
      edit_tag(i, position);
      return;
    }
  }
  setFocus(Qt::MouseFocusReason);
  // A click elsewhere starts a new tag at the end.
  if (!tags_.last().text.isEmpty()) tags_ << Tag{};
  edit_tag(tags_.size() - 1);
}

void TagsLineEdit::mouseMoveEvent(QMouseEvent* event) {
  bool over_cross = false;
  for (int i = 0; i < tags_.size(); ++i)
    if (!tags_[i].text.isEmpty() && cross_rect(i).adjusted(-2, 0, 0, 0).contains(event->pos())) over_cross = true;
  // The pointing-hand cursor marks a cross that removes its tag on click.
  setCursor(over_cross ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void TagsLineEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  cursor_visible_ = true;
  restart_blink();
  // Layout runs again because with focus the edited tag is shown as bare text instead of a chip.
  layout_tags();
  update();
}

void TagsLineEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  cursor_visible_ = false;
  blink_timer_->stop();
  // Losing focus moves editing back one tag, which drops the tag being edited if it is empty;
  // edit_tag restarts the blink timer, hence the second stop.
  if (editing_index_ > 0) edit_tag(editing_index_ - 1);
  blink_timer_->stop();
  layout_tags();
  update();
}

TagButton::TagButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(22);
  // The width is the text plus 10 pixels of padding on each side plus 2 for the one-pixel border
  // on both sides.
  setFixedWidth(fontMetrics().horizontalAdvance(text) + 2 * 10 + 2);
  // A border radius of 11 is half the fixed height of 22, which gives round ends.
  setStyleSheet(QStringLiteral("QPushButton { color: #ecbe42; border: 1px solid #ecbe42; background-color: #36311e; "
                               "border-radius: 11px; padding: 0 10px; min-height: 0; }"));
}

}  // namespace corvane::gui
