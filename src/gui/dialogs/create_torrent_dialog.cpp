/*
 * Collects a list of files, a name, a description and an export folder, checks them locally, then
 * asks the core to build the torrent with a POST to createtorrent. File and folder pickers open
 * without blocking and feed add_files, set_files_from_folder or set_export_dir through callbacks.
 * While a request runs the create button is disabled and request_ tracks it so close_dialog can
 * cancel it; success or failure enables the button again. On success it emits a notification,
 * closes and, if the check box was ticked, passes the torrent data on through
 * add_to_channel_selected.
 */
#include "gui/dialogs/create_torrent_dialog.hpp"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTextEdit>

#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"

namespace corvane::gui {
namespace {

// Opens a file dialog without a nested event loop; `on_chosen` gets the chosen paths.
void open_file_dialog(QWidget* parent, const QString& caption, QFileDialog::FileMode mode,
                      std::function<void(const QStringList&)> on_chosen) {
  // Starts in the home folder; WA_DeleteOnClose frees the picker once it closes.
  auto* dialog = new QFileDialog(parent, caption, QDir::homePath());
  dialog->setObjectName(QStringLiteral("create_torrent_file_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(mode);
  // In Directory mode only folders are listed, and the chosen folder arrives as the first path.
  if (mode == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly);
  // The parent is the connection's context, so the callback is dropped if the parent is destroyed
  // before a choice is made.
  QObject::connect(dialog, &QFileDialog::filesSelected, parent, std::move(on_chosen));
  // open() returns at once instead of running a nested loop as exec() does; cancelling emits no
  // filesSelected, so the callback never runs.
  dialog->open();
}

}  // namespace

CreateTorrentDialog::CreateTorrentDialog(QWidget* parent) : DialogContainer(parent) {
  load_form_into(QStringLiteral("createtorrentdialog.ui"), dialog_widget());
  files_list_ = find_child<QListWidget>(dialog_widget(), QStringLiteral("create_torrent_files_list"));
  export_dir_label_ = find_child<QLabel>(dialog_widget(), QStringLiteral("file_export_dir"));
  name_field_ = find_child<QLineEdit>(dialog_widget(), QStringLiteral("create_torrent_name_field"));
  description_field_ = find_child<QTextEdit>(dialog_widget(), QStringLiteral("create_torrent_description_field"));
  seed_after_adding_ = find_child<QCheckBox>(dialog_widget(), QStringLiteral("seed_after_adding_checkbox"));
  add_to_channel_ = find_child<QCheckBox>(dialog_widget(), QStringLiteral("add_to_channel_checkbox"));
  progress_label_ = find_child<QLabel>(dialog_widget(), QStringLiteral("edit_channel_create_torrent_progress_label"));
  create_button_ = find_child<QPushButton>(dialog_widget(), QStringLiteral("btn_create"));

  // Plain text keeps paths and error messages from being read as markup.
  export_dir_label_->setTextFormat(Qt::PlainText);
  progress_label_->setTextFormat(Qt::PlainText);
  set_export_dir(QDir::homePath());

  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("create_torrent_choose_files_button")),
          &QPushButton::clicked, this, &CreateTorrentDialog::on_choose_files);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("create_torrent_choose_dir_button")),
          &QPushButton::clicked, this, &CreateTorrentDialog::on_choose_folder);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("save_directory_chooser")), &QPushButton::clicked,
          this, &CreateTorrentDialog::on_choose_export_dir);
  connect(create_button_, &QPushButton::clicked, this, &CreateTorrentDialog::on_create_clicked);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("btn_cancel")), &QPushButton::clicked, this,
          &CreateTorrentDialog::close_dialog);
  files_list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(files_list_, &QListWidget::customContextMenuRequested, this, &CreateTorrentDialog::show_files_context_menu);
}

QStringList CreateTorrentDialog::files() const {
  QStringList paths;
  // Paths come back as listed: absolute and with native separators.
  for (int row = 0; row < files_list_->count(); ++row) paths << files_list_->item(row)->text();
  return paths;
}

void CreateTorrentDialog::add_files(const QStringList& paths) {
  // Each path is made absolute and converted to native separators before it is listed; duplicates
  // are not filtered.
  for (const QString& path : paths) files_list_->addItem(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));
}

void CreateTorrentDialog::set_files_from_folder(const QString& folder) {
  files_list_->clear();
  QStringList paths;
  // Walks every subfolder and includes hidden files, but not symbolic links; sorting gives a
  // stable order, so a/x comes before b/y.
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) paths << it.next();
  paths.sort();
  add_files(paths);
}

// takeItem returns null for a row that holds no item, and deleting null does nothing.
void CreateTorrentDialog::remove_file(int row) { delete files_list_->takeItem(row); }

void CreateTorrentDialog::set_export_dir(const QString& folder) {
  export_dir_ = folder;
  export_dir_label_->setText(folder);
}

void CreateTorrentDialog::on_choose_files() {
  open_file_dialog(this, tr_default("Please select the files"), QFileDialog::ExistingFiles,
                   [this](const QStringList& paths) { add_files(paths); });
}

void CreateTorrentDialog::on_choose_folder() {
  open_file_dialog(this, tr_default("Please select the directory containing the files"), QFileDialog::Directory,
                   [this](const QStringList& paths) {
                     // A choice with no path leaves the list as it was.
                     if (!paths.isEmpty()) set_files_from_folder(paths.first());
                   });
}

void CreateTorrentDialog::on_choose_export_dir() {
  open_file_dialog(this, tr_default("Please select the directory containing the files"), QFileDialog::Directory,
                   [this](const QStringList& paths) {
                     if (!paths.isEmpty()) set_export_dir(paths.first());
                   });
}

void CreateTorrentDialog::show_files_context_menu(const QPoint& position) {
  // A right-click on empty space opens no menu.
  QListWidgetItem* item = files_list_->itemAt(position);
  if (!item) return;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The row is captured when the menu opens; WA_DeleteOnClose frees the menu after it closes.
  const int row = files_list_->row(item);
  menu->addAction(tr_default("Remove file"), this, [this, row] { remove_file(row); });
  menu->popup(files_list_->mapToGlobal(position));
}

void CreateTorrentDialog::on_create_clicked() {
  QWidget* window = parentWidget();
  // Three local checks run before any request: at least one file, an existing export folder, and a
  // folder that accepts a new file.
  if (files_list_->count() == 0) {
    ConfirmationDialog::show_error(window, tr_default("Warning!"),
                                   tr_default("You should add at least one file to your torrent."));
    return;
  }
  // The folder name is escaped because the error dialog renders its title as rich text.
  const QString title = html_escape(tr_format("Cannot save torrent file to %1", {export_dir_}));
  if (!QFileInfo(export_dir_).isDir()) {
    ConfirmationDialog::show_error(window, title, tr_default("Path does not exist"));
    return;
  }
  // A throwaway file shows the folder is writable; QTemporaryFile removes it when probe goes out
  // of scope.
  QTemporaryFile probe(QDir(export_dir_).filePath(QStringLiteral(".corvane_write_test_XXXXXX")));
  if (!probe.open()) {
    ConfirmationDialog::show_error(window, title, html_escape(tr_format("Error: %1 ", {probe.errorString()})));
    return;
  }
  probe.close();

  auto* manager = RequestManager::shared();
  // Without a request manager nothing happens and the button stays enabled.
  if (!manager) return;
  create_button_->setEnabled(false);
  progress_label_->setText(tr_default("Creating torrent. Please wait..."));
  RequestOptions options;
  options.context = this;
  options.data = QVariantMap{{"name", name_field_->text()},
                             {"description", description_field_->toPlainText()},
                             {"files", files()},
                             {"export_dir", export_dir_}};
  // Ticking seed after adding adds download=1 to the URL.
  if (seed_after_adding_->isChecked()) options.url_params.insert(QStringLiteral("download"), 1);
  options.on_error = [this](const RequestFailure& failure) {
    create_button_->setEnabled(true);
    // When the failure was already shown to the user the label is cleared rather than repeating
    // the message.
    progress_label_->setText(failure.shown_to_user ? QString() : tr_format("Error: %1 ", {failure.message}));
  };
  request_ = manager->post(QStringLiteral("createtorrent"), [this](const QVariant& result) { on_torrent_created(result); },
                           options);
}

void CreateTorrentDialog::on_torrent_created(const QVariant& result) {
  // Cleared so a later close_dialog does not try to cancel a finished request.
  request_.clear();
  create_button_->setEnabled(true);
  progress_label_->setText(tr_default("Created torrent"));
  const QVariantMap reply = result.toMap();
  // A reply without a torrent field stops here, and the dialog stays open with the label saying
  // the torrent was created.
  if (!reply.contains(QStringLiteral("torrent"))) return;
  const QString torrent = reply.value(QStringLiteral("torrent")).toString();
  emit create_torrent_notification({{"msg", tr_default("Torrent successfully created")}});
  // Read before closing, because close_dialog schedules the deletion of this dialog and its
  // widgets.
  const bool add_to_channel = add_to_channel_->isChecked();
  close_dialog();
  if (add_to_channel) emit add_to_channel_selected(torrent);
}

void CreateTorrentDialog::close_dialog() {
  // A running request is cancelled so its reply cannot reach a dialog that is about to be deleted.
  if (request_) request_->cancel();
  request_.clear();
  DialogContainer::close_dialog();
}

}  // namespace corvane::gui
