// The description panel of a channel page: the channel's description rendered as Markdown and
// its thumbnail; for the user's own channel, an editor with a preview and a thumbnail chooser.
// Descriptions come from peers: they render without HTML, load no images or other resources,
// and links open only when clicked.
#pragma once

#include <QPointer>
#include <QTextBrowser>
#include <QVariant>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTextEdit;

namespace corvane::gui {

// A text browser for text from elsewhere: Markdown without HTML, no resources, links on click.
class MarkdownBrowser : public QTextBrowser {
  Q_OBJECT
 public:
  explicit MarkdownBrowser(QWidget* parent = nullptr);
  void set_markdown(const QString& text);
  QVariant loadResource(int type, const QUrl& name) override;
};

class ChannelDescriptionWidget : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString description_text READ description_text)
  Q_PROPERTY(bool has_thumbnail READ has_thumbnail)
  Q_PROPERTY(bool edit_mode READ edit_mode)
 public:
  static constexpr qint64 MAX_THUMBNAIL_BYTES = 1048576;

  explicit ChannelDescriptionWidget(QWidget* parent = nullptr);

  // Loads the description and the thumbnail of a channel; `editable` for the user's own.
  void initialize_with_channel(const QString& public_key, qint64 id, bool editable);
  QString description_text() const { return description_text_; }
  bool has_thumbnail() const { return !thumbnail_bytes_.isEmpty(); }
  bool edit_mode() const { return edit_mode_; }
  bool has_content() const { return !description_text_.isEmpty() || has_thumbnail(); }

  void on_start_editing();
  void on_save();
  void on_cancel();
  // A thumbnail file chosen while editing; refused above 1 MiB. Returns whether it was taken.
  bool choose_thumbnail_file(const QString& path);

 signals:
  void description_changed();
  // The panel decided to show or hide itself (the page relayouts the table).
  void visibility_changed(bool visible);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_description(const QVariant& result);
  void on_thumbnail(const QByteArray& body, const QString& content_type);
  void on_thumbnail_missing();
  void show_thumbnail();
  void update_view();
  void set_panel_visible(bool visible);

  QString public_key_;
  qint64 id_ = 0;
  bool editable_ = false;
  bool edit_mode_ = false;
  int load_generation_ = 0;
  QString description_text_;
  QByteArray thumbnail_bytes_;
  QString thumbnail_type_;
  QByteArray new_thumbnail_bytes_;
  QString new_thumbnail_type_;

  QStackedWidget* stack_;
  QStackedWidget* text_stack_;
  MarkdownBrowser* preview_;
  QTabWidget* edit_tabs_;
  QTextEdit* text_edit_;
  MarkdownBrowser* edit_preview_;
  QLabel* thumbnail_label_;
  QWidget* edit_buttons_;
  QPushButton* edit_button_;
};

}  // namespace corvane::gui
