// Paints every cell of the content tables and decides which clicks inside a cell mean
// something. Row heights and every click area (tag-edit button, snippet torrents, download
// button) come from the layout functions here, so painting, sizing and hit-testing agree.
#pragma once

#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QStyledItemDelegate>
#include <QVariant>

namespace corvane::gui {

inline constexpr int DEFAULT_ROW_HEIGHT = 30;
inline constexpr int SNIPPET_ROW_HEIGHT = 72;
inline constexpr int SNIPPET_TORRENT_HEIGHT = 28;
inline constexpr int MAX_TAGS_SHOWN = 10;
inline constexpr int TAG_HEIGHT = 22;
inline constexpr int TAG_TEXT_PADDING = 10;
inline constexpr int TAG_SPACING = 6;
inline constexpr int TAGS_TOP = 32;
inline constexpr int TAG_ROW_STEP = 32;
inline constexpr int EDIT_ICON_SIZE = 22;

// The font of tags and of the tag-edit text.
QFont tag_font();

// Where the parts of a title cell go: the tags, and the tag-edit button (an icon after the
// tags, or the "Be the first to suggest tags!" text when there are none).
struct TitleLayout {
  QStringList tags;
  QList<QRect> tag_rects;
  QRect edit_rect;
  bool edit_is_text = false;
  int height = DEFAULT_ROW_HEIGHT;
};
// `cell` is the title cell of the row; `tags_shown` is false under the "disable_tags" preference.
TitleLayout layout_title(const QRect& cell, const QVariantMap& item, bool tags_shown);
// The height of a row whose title cell is `name_width` wide.
int row_height(const QVariantMap& item, int name_width, bool tags_shown);
// The line of each torrent of a snippet row.
QList<QRect> snippet_torrent_rects(const QRect& cell, const QVariantMap& item);
// The square of the download button in an actions cell.
QRect download_button_rect(const QRect& cell);

class CorvaneContentDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit CorvaneContentDelegate(QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  // Hover state, kept by the view.
  int hover_row = -1;
  bool hover_over_tag_edit = false;
  int hover_snippet_torrent = -1;
  bool tags_shown = true;

 signals:
  void subscribe_control_clicked(const QModelIndex& index);
  void health_control_clicked(const QModelIndex& index);
  void rating_control_clicked(const QModelIndex& index);
  void commit_control_clicked(const QModelIndex& index);
  void download_button_clicked(const QModelIndex& index);

 private:
  void paint_title(QPainter* painter, const QRect& cell, const QVariantMap& item, bool hovered) const;
  void paint_snippet(QPainter* painter, const QRect& cell, const QVariantMap& item, bool hovered) const;
  void paint_health(QPainter* painter, const QRect& cell, const QVariantMap& item) const;
  void paint_category(QPainter* painter, const QRect& cell, const QVariantMap& item) const;
  void paint_actions(QPainter* painter, const QRect& cell, const QVariantMap& item, bool hovered) const;
  void paint_subscribed(QPainter* painter, const QRect& cell, const QVariantMap& item, bool hovered) const;
  void paint_state(QPainter* painter, const QRect& cell, const QVariantMap& item) const;
  void paint_votes(QPainter* painter, const QRect& cell, const QVariantMap& item) const;
  void paint_status(QPainter* painter, const QRect& cell, const QVariantMap& item) const;
  void paint_progress(QPainter* painter, const QRect& cell, double progress) const;
  bool row_highlighted(int row, const QVariantMap& item) const;

  QPixmap edit_white_;
  QPixmap edit_orange_;
  QPixmap download_icon_;
  QPixmap share_icon_;
};

}  // namespace corvane::gui
