/*
 * Fetches a channel's description and thumbnail from the core through RequestManager, shows them
 * in a panel, and for an editable channel switches to an edit mode whose save sends both back.
 * initialize_with_channel bumps a generation counter that every reply checks, so replies for a
 * channel left earlier are dropped, and the thumbnail is requested only after the description
 * reply. The reply handlers fill description_text_ and thumbnail_bytes_. show_thumbnail then picks
 * the stored or newly chosen image, and update_view picks the stack pages and the panel's
 * visibility from edit_mode_, editable_ and has_content(). MarkdownBrowser renders GitHub Markdown
 * without HTML, loads no resources and opens only clicked http/https links.
 */
#include "gui/widgets/channel_description_widget.hpp"

#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QBuffer>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>

#include "common/logging.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("ChannelDescriptionWidget");
  return logger;
}

// The image type of a Content-Type ("image/png" -> "png"); empty when it is no image.
QByteArray image_format(const QString& content_type) {
  // Keeps the part before any ';', trimmed and lowercased. For example "Image/JPG; q=1" becomes
  // "image/jpg", then mid(6) skips the six characters of "image/" to give "jpg", which is mapped
  // to "jpeg".
  const QString type = content_type.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
  if (!type.startsWith(QStringLiteral("image/"))) return {};
  QByteArray format = type.mid(6).toLatin1();
  if (format == "jpg") format = "jpeg";
  return format;
}

}  // namespace

MarkdownBrowser::MarkdownBrowser(QWidget* parent) : QTextBrowser(parent) {
  // With both off, clicking a link does not navigate the browser; the anchorClicked handler below
  // is the only thing that acts on it.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  // A link opens only when the user clicks it.
  connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // Any other scheme, such as file or a relative link, is ignored.
    if (scheme == QStringLiteral("http") || scheme == QStringLiteral("https")) QDesktopServices::openUrl(url);
  });
}

void MarkdownBrowser::set_markdown(const QString& text) {
  // MarkdownNoHTML keeps raw HTML in the text from being interpreted as markup.
  document()->setMarkdown(text, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                                QTextDocument::MarkdownNoHTML));
}

// An empty QVariant gives the document no data for any image or stylesheet the Markdown names.
QVariant MarkdownBrowser::loadResource(int, const QUrl&) {
  // Images and other resources named by a description are never fetched or read.
  return {};
}

ChannelDescriptionWidget::ChannelDescriptionWidget(QWidget* parent) : QWidget(parent) {
  load_form_into(QStringLiteral("channel_description.ui"), this);
  stack_ = find_child<QStackedWidget>(this, QStringLiteral("description_stack"));
  text_stack_ = find_child<QStackedWidget>(this, QStringLiteral("description_text_stack"));
  preview_ = find_child<MarkdownBrowser>(this, QStringLiteral("description_text_preview"));
  edit_tabs_ = find_child<QTabWidget>(this, QStringLiteral("description_edit_tabs"));
  text_edit_ = find_child<QTextEdit>(this, QStringLiteral("description_text_edit"));
  edit_preview_ = find_child<MarkdownBrowser>(this, QStringLiteral("description_edit_preview"));
  thumbnail_label_ = find_child<QLabel>(this, QStringLiteral("channel_thumbnail_bubble"));
  edit_buttons_ = find_child<QWidget>(this, QStringLiteral("description_edit_buttons"));
  text_edit_->setAcceptRichText(false);
  // As tall as the thumbnail: the table keeps the rest of the page.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  // Caps the panel at 180 px so a long description scrolls inside it instead of growing the page.
  setMaximumHeight(180);

  edit_button_ = new QPushButton(this);
  edit_button_->setObjectName(QStringLiteral("edit_channel_description_button"));
  edit_button_->setFixedSize(20, 20);
  edit_button_->setCursor(Qt::PointingHandCursor);
  edit_button_->setToolTip(tr_default("Edit the description"));
  edit_button_->setIcon(QIcon(image_path(QStringLiteral("edit_white.png"))));
  edit_button_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; min-height: 0; padding: 0; }"));
  // Hidden until update_view decides the channel is editable, not being edited, and has content.
  edit_button_->hide();

  // Clicks on the thumbnail reach eventFilter, which opens the file chooser only in edit mode.
  thumbnail_label_->installEventFilter(this);
  connect(edit_button_, &QPushButton::clicked, this, &ChannelDescriptionWidget::on_start_editing);
  connect(find_child<QPushButton>(this, QStringLiteral("create_description_button")), &QPushButton::clicked, this,
          &ChannelDescriptionWidget::on_start_editing);
  connect(find_child<QPushButton>(this, QStringLiteral("description_save_button")), &QPushButton::clicked, this,
          &ChannelDescriptionWidget::on_save);
  connect(find_child<QPushButton>(this, QStringLiteral("description_cancel_button")), &QPushButton::clicked, this,
          &ChannelDescriptionWidget::on_cancel);
  connect(edit_tabs_, &QTabWidget::currentChanged, this, [this](int tab) {
    // Tab 1 is the preview; it is re-rendered from the editor each time it is selected, so it
    // always matches the current text.
    if (tab == 1) edit_preview_->set_markdown(text_edit_->toPlainText());
  });
}

void ChannelDescriptionWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Pins the overlay button 5 px from the top-right corner on every resize; raise keeps it above
  // the form's children.
  edit_button_->move(width() - edit_button_->width() - 5, 5);
  edit_button_->raise();
}

bool ChannelDescriptionWidget::eventFilter(QObject* watched, QEvent* event) {
  // Only a mouse release on the thumbnail while editing opens the chooser; returning true consumes
  // that event, and everything else goes to the default filter.
  if (watched == thumbnail_label_ && event->type() == QEvent::MouseButtonRelease && edit_mode_) {
    auto* dialog = new QFileDialog(this, tr_default("Please select a thumbnail file"), QDir::homePath(),
                                   tr_default("PNG/XPM/JPG images (*.png *.xpm *.jpg)"));
    dialog->setObjectName(QStringLiteral("thumbnail_file_dialog"));
    // The dialog deletes itself when closed, and open() returns at once, so the chosen path
    // arrives later through fileSelected.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) { choose_thumbnail_file(path); });
    dialog->open();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ChannelDescriptionWidget::initialize_with_channel(const QString& public_key, qint64 id, bool editable) {
  public_key_ = public_key;
  id_ = id;
  editable_ = editable;
  // Everything is reset before the requests, including an unsaved new thumbnail, but the view is
  // refreshed only when the thumbnail reply or error arrives.
  edit_mode_ = false;
  description_text_.clear();
  thumbnail_bytes_.clear();
  thumbnail_type_.clear();
  new_thumbnail_bytes_.clear();
  new_thumbnail_type_.clear();
  // Suppose channel A is opened (generation 1) and then channel B (generation 2). A's late reply
  // sees 1 != 2 and returns without touching B's state.
  const int generation = ++load_generation_;
  RequestManager* manager = RequestManager::shared();
  // Without a shared manager nothing is loaded and the widgets keep showing what they showed
  // before.
  if (!manager) return;
  RequestOptions options;
  options.context = this;
  options.capture_errors = false;
  const QString base = QStringLiteral("channels/%1/%2").arg(public_key).arg(id);
  manager->get(base + QStringLiteral("/description"),
               [this, generation, base](const QVariant& result) {
                 if (generation != load_generation_) return;
                 on_description(result);
                 RequestManager* manager = RequestManager::shared();
                 if (!manager) return;
                 RequestOptions thumbnail;
                 thumbnail.context = this;
                 // raw_response hands back the body bytes and Content-Type unparsed, so they can
                 // be decoded as an image.
                 thumbnail.raw_response = true;
                 thumbnail.capture_errors = false;
                 thumbnail.on_raw_finished = [this, generation](const QByteArray& body, const QString& type) {
                   if (generation == load_generation_) on_thumbnail(body, type);
                 };
                 // The core answers 400 without a body when the channel has no thumbnail.
                 thumbnail.on_error = [this, generation](const RequestFailure&) {
                   if (generation == load_generation_) on_thumbnail_missing();
                 };
                 // The thumbnail is requested only here, after the description has been stored, so
                 // update_view runs once both are known when it decides whether to show the panel.
                 manager->get(base + QStringLiteral("/thumbnail"), {}, thumbnail);
               },
               options);
}

void ChannelDescriptionWidget::on_description(const QVariant& result) {
  // A missing key yields an empty string, which has_content treats as no description.
  description_text_ = result.toMap().value(QStringLiteral("description_text")).toString();
  preview_->set_markdown(description_text_);
}

void ChannelDescriptionWidget::on_thumbnail(const QByteArray& body, const QString& content_type) {
  thumbnail_bytes_ = body;
  thumbnail_type_ = content_type;
  if (body.isEmpty()) thumbnail_bytes_.clear();
  show_thumbnail();
  update_view();
}

void ChannelDescriptionWidget::on_thumbnail_missing() {
  thumbnail_bytes_.clear();
  show_thumbnail();
  update_view();
}

void ChannelDescriptionWidget::show_thumbnail() {
  // While editing, a newly chosen image previews in place of the stored one; otherwise the stored
  // image is shown.
  const QByteArray& bytes = edit_mode_ && !new_thumbnail_bytes_.isEmpty() ? new_thumbnail_bytes_ : thumbnail_bytes_;
  const QString& type = edit_mode_ && !new_thumbnail_bytes_.isEmpty() ? new_thumbnail_type_ : thumbnail_type_;
  QImage image;
  if (!bytes.isEmpty()) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // Automatic detection is off, so the bytes are decoded only as the declared type; for example
    // "image/png" gives the "png" format.
    QImageReader reader(&buffer, image_format(type));
    reader.setAutoDetectImageFormat(false);
    if (!reader.read(&image)) log()->warn("Cannot decode the channel thumbnail ({}): {}", type, reader.errorString());
  }
  // While editing, an absent or undecodable image leaves a prompt to click instead of the default
  // picture.
  if (image.isNull() && edit_mode_) {
    thumbnail_label_->setPixmap({});
    thumbnail_label_->setText(tr_default("Click this to add \n channel thumbnail \n (max. 1MB JPG/PNG)"));
    return;
  }
  // Outside edit mode, the bundled chan_thumb.png stands in for a missing or undecodable
  // thumbnail.
  if (image.isNull()) image.load(image_path(QStringLiteral("chan_thumb.png")));
  thumbnail_label_->setText({});
  thumbnail_label_->setPixmap(QPixmap::fromImage(
      image.scaled(thumbnail_label_->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void ChannelDescriptionWidget::update_view() {
  // When an editable channel has nothing yet, the create button on stack page 1 takes this
  // button's place.
  edit_button_->setVisible(editable_ && !edit_mode_ && has_content());
  if (edit_mode_) {
    // Stack page 0 holds the text and thumbnail, and text_stack page 1 holds the editor tabs.
    stack_->setCurrentIndex(0);
    text_stack_->setCurrentIndex(1);
    edit_buttons_->show();
    thumbnail_label_->setCursor(Qt::PointingHandCursor);
    set_panel_visible(true);
    return;
  }
  thumbnail_label_->unsetCursor();
  edit_buttons_->hide();
  text_stack_->setCurrentIndex(0);
  if (has_content()) {
    stack_->setCurrentIndex(0);
    set_panel_visible(true);
  } else if (editable_) {
    stack_->setCurrentIndex(1);
    set_panel_visible(true);
  } else {
    // Another user's channel with neither text nor thumbnail hides the panel entirely.
    set_panel_visible(false);
  }
}

void ChannelDescriptionWidget::set_panel_visible(bool visible) {
  // Compares against visibility relative to the parent, so visibility_changed is emitted only when
  // the state actually changes.
  if (isVisibleTo(parentWidget()) == visible) return;
  setVisible(visible);
  emit visibility_changed(visible);
}

void ChannelDescriptionWidget::on_start_editing() {
  if (!editable_) return;
  edit_mode_ = true;
  // The editor starts from the last loaded or saved text, not from what was typed in an earlier
  // cancelled edit.
  text_edit_->setPlainText(description_text_);
  edit_tabs_->setCurrentIndex(0);
  show_thumbnail();
  update_view();
  text_edit_->setFocus();
}

bool ChannelDescriptionWidget::choose_thumbnail_file(const QString& path) {
  QFile file(path);
  // With the limit of 1048576 bytes, a file of 1048577 bytes is refused here before it is read.
  if (file.size() > MAX_THUMBNAIL_BYTES) {
    ConfirmationDialog::show_error(window(), tr_default("Image too large error"),
                                   tr_default("Image file you're trying to upload is too large."));
    return false;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    log()->warn("Cannot read the thumbnail {}: {}", path, file.errorString());
    return false;
  }
  // Read at most one byte more than allowed: the file may have grown since it was measured.
  const QByteArray bytes = file.read(MAX_THUMBNAIL_BYTES + 1);
  if (bytes.size() > MAX_THUMBNAIL_BYTES) {
    ConfirmationDialog::show_error(window(), tr_default("Image too large error"),
                                   tr_default("Image file you're trying to upload is too large."));
    return false;
  }
  new_thumbnail_bytes_ = bytes;
  // The type comes from the file extension, not from the file's contents. For example "photo.JPG"
  // gives "jpg", which becomes "image/jpeg".
  QString extension = QFileInfo(path).suffix().toLower();
  if (extension == QStringLiteral("jpg")) extension = QStringLiteral("jpeg");
  new_thumbnail_type_ = QStringLiteral("image/") + extension;
  // The image is only previewed here; nothing is sent until on_save.
  show_thumbnail();
  return true;
}

void ChannelDescriptionWidget::on_save() {
  RequestManager* manager = RequestManager::shared();
  // Without a shared manager nothing is sent and the editor stays open.
  if (!manager) return;
  const QString base = QStringLiteral("channels/%1/%2").arg(public_key_).arg(id_);
  const QString text = text_edit_->toPlainText();
  RequestOptions options;
  options.context = this;
  options.data = QVariantMap{{"description_text", text}};
  manager->put(base + QStringLiteral("/description"),
               [this](const QVariant& result) {
                 // The core's reply is rendered again, replacing the text that was set locally
                 // below.
                 on_description(result);
                 emit description_changed();
               },
               options);
  // The thumbnail is uploaded only when a new one was chosen during this edit.
  if (!new_thumbnail_bytes_.isEmpty()) {
    RequestOptions thumbnail;
    thumbnail.context = this;
    thumbnail.data = new_thumbnail_bytes_;
    thumbnail.content_type = new_thumbnail_type_;
    thumbnail.capture_errors = true;
    // The core answers 201 with an empty body.
    thumbnail.raw_response = true;
    // Copies are captured because new_thumbnail_bytes_ is cleared below, before the reply arrives.
    const QByteArray sent = new_thumbnail_bytes_;
    const QString sent_type = new_thumbnail_type_;
    thumbnail.on_raw_finished = [this, sent, sent_type](const QByteArray&, const QString&) {
      thumbnail_bytes_ = sent;
      thumbnail_type_ = sent_type;
      show_thumbnail();
      update_view();
      emit description_changed();
    };
    manager->put(base + QStringLiteral("/thumbnail"), {}, thumbnail);
  }
  // Local state is updated at once, without waiting for either reply, so the panel leaves edit
  // mode immediately.
  description_text_ = text;
  preview_->set_markdown(text);
  if (!new_thumbnail_bytes_.isEmpty()) {
    thumbnail_bytes_ = new_thumbnail_bytes_;
    thumbnail_type_ = new_thumbnail_type_;
  }
  new_thumbnail_bytes_.clear();
  edit_mode_ = false;
  show_thumbnail();
  update_view();
}

void ChannelDescriptionWidget::on_cancel() {
  edit_mode_ = false;
  new_thumbnail_bytes_.clear();
  show_thumbnail();
  update_view();
  // Reloads from the core, discarding the edit. The new generation drops any save or load replies
  // still pending, while the lines above show the cached content until the reload finishes.
  initialize_with_channel(public_key_, id_, editable_);
}

}  // namespace corvane::gui
