/*
 * Lets the user confirm a download of a URI. The constructor fills the destination, anonymity,
 * safe-seeding and add-to-channel controls from the given defaults, then asks the core's
 * torrentinfo endpoint for the file list. Each request arms a single-shot timer that re-issues it
 * while retries remain. A reply with readable metainfo sets has_metainfo_, which stops all further
 * requests and fills the file tree; toggling anonymity or clicking the loading label restarts the
 * retry count. The download button checks the file selection and the destination folder before
 * emitting button_clicked with RESULT_DOWNLOAD, and the accessors expose the chosen settings.
 */
#include "gui/dialogs/start_download_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "common/logging.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/download_locations.hpp"
#include "gui/utilities/formatting.hpp"
#include "gui/widgets/torrent_file_tree_widget.hpp"

namespace corvane::gui {
namespace {

// Function-local static, so the logger is created once and shared by every call.
const common::Logger& log() {
  static const auto logger = common::get_logger("StartDownloadDialog");
  return logger;
}

// The UTF-8 form of a metainfo text field when the torrent has one, else the field itself.
QVariant utf8_field(const QVariantMap& map, const QString& key) {
  const QVariant utf8 = map.value(key + QStringLiteral(".utf-8"));
  // A missing key and a null value both count as absent. E.g. {name: x, name.utf-8: y} gives y,
  // and {name: x} gives x.
  return utf8.isValid() && !utf8.isNull() ? utf8 : map.value(key);
}

// A list value is returned as it is; any other value becomes a one-element path.
QVariantList as_path(const QVariant& value) {
  if (value.type() == QVariant::List) return value.toList();
  return {value};
}

}  // namespace

StartDownloadDialog::StartDownloadDialog(QWidget* parent, QString uri, const QVariantMap& download_defaults,
                                         const QStringList& recent_locations)
    : DialogContainer(parent), uri_(std::move(uri)), retry_timer_(new QTimer(this)) {
  setObjectName(QStringLiteral("start_download_dialog"));
  load_form_into(QStringLiteral("startdownloaddialog.ui"), dialog_widget());
  loading_label_ = find_child<QLabel>(dialog_widget(), QStringLiteral("loading_files_label"));
  size_label_ = find_child<QLabel>(dialog_widget(), QStringLiteral("size_label"));
  exists_label_ = find_child<QLabel>(dialog_widget(), QStringLiteral("existing_download_info_label"));
  destination_input_ = find_child<QComboBox>(dialog_widget(), QStringLiteral("destination_input"));
  anon_checkbox_ = find_child<QCheckBox>(dialog_widget(), QStringLiteral("anon_download_checkbox"));
  safe_seed_checkbox_ = find_child<QCheckBox>(dialog_widget(), QStringLiteral("safe_seed_checkbox"));
  add_to_channel_checkbox_ = find_child<QCheckBox>(dialog_widget(), QStringLiteral("download_add_to_channel_checkbox"));
  files_list_ = find_child<TorrentFileTreeWidget>(dialog_widget(), QStringLiteral("files_list_view"));

  auto* name_label = find_child<QLabel>(dialog_widget(), QStringLiteral("torrent_name_label"));
  // Plain-text format, so a torrent name or an error text is never read as rich text.
  name_label->setTextFormat(Qt::PlainText);
  name_label->setText(display_name(uri_));
  loading_label_->setTextFormat(Qt::PlainText);
  size_label_->setTextFormat(Qt::PlainText);
  exists_label_->setTextFormat(Qt::PlainText);
  // The filter lets a click on the loading label retry the request (see eventFilter).
  loading_label_->installEventFilter(this);

  // Recent locations, when there are any, replace the default save directory, and the first entry
  // starts selected.
  if (recent_locations.isEmpty())
    destination_input_->addItem(download_defaults.value(QStringLiteral("saveas")).toString());
  else
    destination_input_->addItems(recent_locations);
  destination_input_->setCurrentIndex(0);
  anon_checkbox_->setChecked(download_defaults.value(QStringLiteral("anonymity_enabled")).toBool());
  safe_seed_checkbox_->setChecked(download_defaults.value(QStringLiteral("safeseeding_enabled")).toBool());
  add_to_channel_checkbox_->setChecked(download_defaults.value(QStringLiteral("add_download_to_channel")).toBool());
  // Anonymity forces safe seeding on and locks its checkbox, the same rule on_anonymity_changed
  // applies later.
  if (anon_checkbox_->isChecked()) {
    safe_seed_checkbox_->setChecked(true);
    safe_seed_checkbox_->setEnabled(false);
  }
  files_list_->hide();

  // Single-shot: each timeout re-runs perform_files_request, which arms the timer again only while
  // retries remain.
  retry_timer_->setSingleShot(true);
  connect(retry_timer_, &QTimer::timeout, this, &StartDownloadDialog::perform_files_request);
  connect(anon_checkbox_, &QCheckBox::toggled, this, &StartDownloadDialog::on_anonymity_changed);
  connect(files_list_, &TorrentFileTreeWidget::selected_files_changed, this, &StartDownloadDialog::update_size_label);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("browse_dir_button")), &QPushButton::clicked, this,
          &StartDownloadDialog::on_browse_clicked);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("download_confirm_button")), &QPushButton::clicked,
          this, &StartDownloadDialog::on_download_clicked);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("download_cancel_button")), &QPushButton::clicked,
          this, [this] { emit button_clicked(RESULT_CANCEL); });
  // escape_pressed is connected only when the parent declares it, since a string-based connect to
  // a missing signal fails at run time.
  if (parent && parent->metaObject()->indexOfSignal("escape_pressed()") >= 0)
    connect(parent, SIGNAL(escape_pressed()), this, SLOT(close_dialog()));

  // The first request goes out at once, with metainfo_retries_ still 0.
  perform_files_request();
}

// file: URIs show as a local path and magnet: links are percent-decoded; anything else is shown as
// given.
QString StartDownloadDialog::display_name(const QString& uri) {
  if (uri.startsWith(QStringLiteral("file:"))) return QUrl(uri).toLocalFile();
  if (uri.startsWith(QStringLiteral("magnet:"))) return QUrl::fromPercentEncoding(uri.toUtf8());
  return uri;
}

// Turns the info dictionary into {path, length} entries. A multi-file torrent gives one entry per
// file, its path prefixed with the torrent name; e.g. name A with a file [b, c] of length 5 gives
// path [A, b, c], length 5. A single-file torrent gives one entry whose path is the name split on
// '/'. An empty files list gives no entries, which on_files_reply treats as unreadable metainfo.
QVariantList StartDownloadDialog::metainfo_file_entries(const QVariantMap& metainfo) {
  const QVariantMap info = metainfo.value(QStringLiteral("info")).toMap();
  const QString name = utf8_field(info, QStringLiteral("name")).toString();
  QVariantList entries;
  if (info.contains(QStringLiteral("files"))) {
    for (const QVariant& value : info.value(QStringLiteral("files")).toList()) {
      const QVariantMap file = value.toMap();
      QVariantList path{name};
      path << as_path(utf8_field(file, QStringLiteral("path")));
      entries << QVariantMap{{"path", path}, {"length", file.value(QStringLiteral("length")).toLongLong()}};
    }
    return entries;
  }
  QVariantList path;
  for (const QString& part : name.split(QLatin1Char('/'))) path << part;
  entries << QVariantMap{{"path", path}, {"length", info.value(QStringLiteral("length")).toLongLong()}};
  return entries;
}

bool StartDownloadDialog::anonymity_enabled() const { return anon_checkbox_->isChecked(); }
bool StartDownloadDialog::safe_seeding_enabled() const { return safe_seed_checkbox_->isChecked(); }
bool StartDownloadDialog::add_to_channel() const { return add_to_channel_checkbox_->isChecked(); }
QString StartDownloadDialog::destination() const { return destination_input_->currentText().trimmed(); }

// Empty until the file list has loaded; on_download_clicked demands a selection only once it has.
std::vector<int> StartDownloadDialog::selected_files() const {
  if (!has_metainfo_) return {};
  return files_list_->get_selected_files_indexes();
}

// ---- File list ----

void StartDownloadDialog::perform_files_request() {
  // Once the dialog is closed or the metainfo is in, nothing is sent. With no shared
  // RequestManager, nothing is sent and no retry is armed.
  if (closed() || has_metainfo_) return;
  auto* manager = RequestManager::shared();
  if (!manager) return;
  // files_request_ is cleared in on_files_reply, so only a request still waiting for its answer is
  // cancelled here.
  if (files_request_) files_request_->cancel();
  RequestOptions options;
  // Errors of this call show in the dialog itself.
  options.capture_errors = false;
  options.context = this;
  options.url_params = {{"uri", uri_}};
  // A direct fetch sends hops 0; with anonymity on, no hops parameter is sent.
  if (!anonymity_enabled()) options.url_params.insert(QStringLiteral("hops"), 0);
  // A failure that still carries a body is handled as a normal reply, so its error fields reach
  // on_files_reply's checks. Otherwise the failure message is shown.
  options.on_error = [this](const RequestFailure& failure) {
    if (failure.body.isValid()) on_files_reply(failure.body);
    else show_files_error(tr_format("Error: %1", {failure.message}));
  };
  files_request_ = manager->get(QStringLiteral("torrentinfo"), [this](const QVariant& result) { on_files_reply(result); },
                                options);
  // The label and timer are set only while metainfo_retries_ is at most METAINFO_MAX_RETRIES. With
  // a maximum of 2, counts 0, 1 and 2 each arm the timer, so a fourth request goes out without one
  // and the label keeps showing "2/2".
  if (metainfo_retries_ <= METAINFO_MAX_RETRIES) {
    const QString mode = anonymity_enabled() ? tr_default("anonymously") : tr_default("directly");
    loading_label_->setStyleSheet(QStringLiteral("color: #ccc;"));
    loading_label_->setText(metainfo_retries_ == 0
                                ? tr_format("Loading torrent files %1...", {mode})
                                : tr_format("Timeout in fetching files %1. Retrying  %2/%3",
                                            {mode, QString::number(metainfo_retries_), QString::number(METAINFO_MAX_RETRIES)}));
    retry_timer_->start(METAINFO_TIMEOUT_MS);
    ++metainfo_retries_;
  }
}

// Resets the count, so a click or an anonymity change gets the full set of attempts and the
// "Loading" text again.
void StartDownloadDialog::restart_files_request() {
  if (has_metainfo_ || closed()) return;
  metainfo_retries_ = 0;
  perform_files_request();
}

// Stopping the timer ends automatic retries; from then on, a click on the label is the way to try
// again.
void StartDownloadDialog::show_files_error(const QString& text, bool red) {
  retry_timer_->stop();
  loading_label_->setStyleSheet(red ? QStringLiteral("color: red;") : QStringLiteral("color: #ccc;"));
  loading_label_->setText(text);
}

void StartDownloadDialog::on_files_reply(const QVariant& result) {
  if (closed() || has_metainfo_) return;
  files_request_.clear();  // this answer is the one in flight; a retry must not cancel it
  const QVariantMap reply = result.toMap();
  if (reply.contains(QStringLiteral("error"))) {
    const QVariant error = reply.value(QStringLiteral("error"));
    log()->warn("The file list of {} could not be had: {}", uri_.left(200), RequestManager::error_message(reply));
    // A "metainfo error" is retried at once while retries remain. Otherwise a red label invites a
    // click.
    if (error.type() == QVariant::String && error.toString() == QStringLiteral("metainfo error")) {
      if (metainfo_retries_ <= METAINFO_MAX_RETRIES) perform_files_request();
      else show_files_error(tr_default("Failed to load files. Click to retry again."), /*red=*/true);
      return;
    }
    // An IOError code inside an error map gets its own message; every other error shows the
    // message formatted from the reply.
    if (error.toMap().value(QStringLiteral("code")).toString() == QStringLiteral("IOError")) {
      show_files_error(tr_default("Unable to read torrent file data"));
      return;
    }
    show_files_error(tr_format("Error: %1", {RequestManager::error_message(reply)}));
    return;
  }

  QJsonParseError parse_error{};
  // The metainfo arrives as a hex string of JSON bytes, which is hex-decoded and then parsed.
  const QJsonDocument document = QJsonDocument::fromJson(
      QByteArray::fromHex(reply.value(QStringLiteral("metainfo")).toString().toLatin1()), &parse_error);
  const QVariantList entries = document.isObject() ? metainfo_file_entries(document.object().toVariantMap()) : QVariantList{};
  // A parse error, a non-object document and a list with no file entries all lead to the same
  // message. has_metainfo_ stays false, so a click can retry.
  if (parse_error.error != QJsonParseError::NoError || !document.isObject() || entries.isEmpty()) {
    show_files_error(tr_format("Error: %1", {tr_default("the torrent's metainfo cannot be read")}));
    return;
  }
  retry_timer_->stop();
  // From here on, every request and reply path returns early.
  has_metainfo_ = true;
  loading_label_->hide();
  files_list_->fill_entries(entries);
  files_list_->show();
  if (reply.value(QStringLiteral("download_exists")).toBool())
    exists_label_->setText(tr_default("Note: this torrent already exists in the Downloads"));
  update_size_label();
  on_main_window_resize();
}

// Shows only the total when the selected size equals it, else both sizes, each through
// format_size.
void StartDownloadDialog::update_size_label() {
  if (!has_metainfo_) return;
  const qint64 total = files_list_->total_files_size;
  const qint64 selected = files_list_->selected_files_size;
  size_label_->setText(selected == total
                           ? tr_format("Torrent size: %1", {format_size(static_cast<double>(total))})
                           : tr_format("Selected: %1 / Total: %2", {format_size(static_cast<double>(selected)),
                                                                    format_size(static_cast<double>(total))}));
}

bool StartDownloadDialog::eventFilter(QObject* watched, QEvent* event) {
  // A mouse release on the loading label restarts the fetch, and the event still goes on to the
  // base class filter.
  if (watched == loading_label_ && event->type() == QEvent::MouseButtonRelease) restart_files_request();
  return DialogContainer::eventFilter(watched, event);
}

void StartDownloadDialog::on_anonymity_changed(bool enabled) {
  // Anonymous downloads seed only through circuits: safe seeding cannot be switched off.
  if (enabled) safe_seed_checkbox_->setChecked(true);
  safe_seed_checkbox_->setEnabled(!enabled);
  // The fetch restarts because the hops parameter depends on the anonymity setting.
  restart_files_request();
}

// ---- Destination and result ----

void StartDownloadDialog::show_error(const QString& title, const QString& text) {
  // The error box is parented to the parent widget when there is one, else to this dialog.
  ConfirmationDialog::show_error(parentWidget() ? parentWidget() : this, title, text);
}

void StartDownloadDialog::on_browse_clicked() {
  // The picker opens at the current destination, or at the home directory when that is empty.
  auto* dialog = new QFileDialog(this, tr_default("Please select the destination directory of your download"),
                                 destination().isEmpty() ? QDir::homePath() : destination());
  dialog->setObjectName(QStringLiteral("start_download_folder_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& folders) {
    if (folders.isEmpty()) return;
    const QString folder = folders.first();
    // A picked folder becomes the destination only if writability_error reports nothing. The
    // folder and the error are HTML-escaped because the message uses <i> markup.
    if (const auto error = writability_error(folder)) {
      show_error(tr_default("Insufficient Permissions"),
                 tr_format("Corvane cannot download to <i>%1</i> directory. Please add proper write permissions to the "
                           "directory or choose another download directory. [%2]",
                           {html_escape(folder), html_escape(*error)}));
      return;
    }
    destination_input_->setCurrentText(folder);
  });
  dialog->open();
}

// Checks run in order: a file selection (only once the list has loaded), then a non-empty
// destination, then writability. The first failure shows a box and nothing is emitted.
void StartDownloadDialog::on_download_clicked() {
  if (has_metainfo_ && files_list_->get_selected_files_indexes().empty()) {
    show_error(tr_default("No files selected"), tr_default("Please select at least one file to download."));
    return;
  }
  const QString folder = destination();
  if (folder.isEmpty()) {
    show_error(tr_default("The path is not specified"), tr_default("Please specify the path to the download directory"));
    return;
  }
  if (const auto error = writability_error(folder)) {
    show_error(tr_default("Insufficient Permissions"),
               tr_format("Corvane cannot download to <i>%1</i> directory. Please add proper write permissions to the "
                         "directory or choose another download directory and try to download again. [%2]",
                         {html_escape(folder), html_escape(*error)}));
    return;
  }
  emit button_clicked(RESULT_DOWNLOAD);
}

// A second close does nothing. The timer and any pending request are stopped so that no retry or
// reply acts on a closed dialog.
void StartDownloadDialog::close_dialog() {
  if (closed()) return;
  retry_timer_->stop();
  if (files_request_) files_request_->cancel();
  DialogContainer::close_dialog();
}

}  // namespace corvane::gui
