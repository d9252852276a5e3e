// The tag editor: a line edit that shows each entered tag as a rounded chip with a remove
// cross, the tag being typed as plain text with a cursor. Typed text goes in lower case; a
// blank ends a tag.
#pragma once

#include <optional>

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace corvane::gui {

class TagsLineEdit : public QLineEdit {
  Q_OBJECT
  Q_PROPERTY(QStringList entered_tags READ get_entered_tags)
 public:
  static constexpr int TAG_HEIGHT = 22;
  static constexpr int TEXT_PADDING = 10;
  static constexpr int TAG_SPACING = 3;
  static constexpr int ROW_SPACING = 4;
  static constexpr int CROSS_WIDTH = 6;
  static constexpr int CROSS_LEFT_SPACE = 3;
  static constexpr int CROSS_RIGHT_SPACE = 4;

  explicit TagsLineEdit(QWidget* parent = nullptr);

  void set_tags(const QStringList& tags);
  // The non-empty tags, in order.
  QStringList get_entered_tags() const;
  void add_tag(const QString& text);

  // Geometry, for painting, clicks and tests: the chip of tag `index` and its cross.
  QRect tag_rect(int index) const;
  QRect cross_rect(int index) const;
  int editing_index() const { return editing_index_; }
  int tag_count() const { return tags_.size(); }

 signals:
  void enter_pressed();
  void escape_pressed();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Tag {
    QString text;
    QRect rect;
  };
  void edit_tag(int index, std::optional<int> position = std::nullopt);
  void layout_tags();
  QRect editing_box() const;
  bool has_selection() const { return select_size_ > 0; }
  void delete_selection();
  void insert_text(const QString& text);
  void start_new_tag_after_current();
  void move_cursor(int position, bool select);
  void restart_blink();

  QList<Tag> tags_;
  int editing_index_ = 0;
  int cursor_ = 0;
  int select_start_ = 0;
  int select_size_ = 0;
  bool cursor_visible_ = false;
  bool blink_on_ = true;
  QTimer* blink_timer_;
  QRect editing_rect_;
};

// A suggested tag: clicking it adds it to the editor.
class TagButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TagButton(const QString& text, QWidget* parent = nullptr);
};

}  // namespace corvane::gui
