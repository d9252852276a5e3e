// The overlay dialogs: the container's sheet and panel, the confirmation dialog's buttons,
// input and closing rules, the name prompt, torrent creation through a real HTTP server, and
// the channel picker's tree.
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTreeWidget>
#include <QUrlQuery>

#include "gui/dialogs/add_to_channel_dialog.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/dialogs/create_torrent_dialog.hpp"
#include "gui/dialogs/new_channel_dialog.hpp"
#include "gui/dialogs/trust_explanation_dialog.hpp"
#include "gui/network/request_manager.hpp"
#include "dialog_host.hpp"
#include "gui_test_main.hpp"
#include "local_http_server.hpp"

using namespace corvane::gui;
using namespace corvane::gui::testing;

namespace {

QString make_file(const QString& dir, const QString& name, const QByteArray& content) {
  QDir().mkpath(QFileInfo(QDir(dir).filePath(name)).absolutePath());
  QFile file(QDir(dir).filePath(name));
  file.open(QIODevice::WriteOnly);
  file.write(content);
  return QFileInfo(file).absoluteFilePath();
}

}  // namespace

class DialogsTest : public QObject {
  Q_OBJECT

  TestWindow* window_ = nullptr;

 private slots:
  // Runs before every test function, so each test starts with a new window. The window is shown
  // and waited on until exposed so that the visibility and geometry checks on dialogs built over
  // it hold.
  void init() {
    window_ = new TestWindow();
    window_->resize(900, 600);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
  }

  // Runs after every test function. The pointer registered with set_shared is cleared because the
  // tests register a RequestManager that lives on their own stack and ends with the test, so a
  // later test must not find it still set.
  void cleanup() {
    delete window_;
    RequestManager::set_shared(nullptr);
  }

  // The spy stores each click's index as its first argument in click order: clicking the third
  // button and then the first gives 2 and then 0. Without show_input, the input field and the
  // checkbox stay hidden.
  void buttons_report_their_index() {
    auto* dialog = new ConfirmationDialog(window_, "Title", "Text",
                                          {{"FIRST", ButtonKind::Normal}, {"SECOND", ButtonKind::Confirm}, {"THIRD", ButtonKind::Normal}});
    dialog->show();
    QSignalSpy clicked(dialog, &ConfirmationDialog::button_clicked);
    QCOMPARE(dialog->buttons().size(), 3);
    QTest::mouseClick(dialog->buttons().at(2), Qt::LeftButton);
    QTest::mouseClick(dialog->buttons().at(0), Qt::LeftButton);
    QCOMPARE(clicked.count(), 2);
    QCOMPARE(clicked.at(0).at(0).toInt(), 2);
    QCOMPARE(clicked.at(1).at(0).toInt(), 0);
    QVERIFY(!dialog->input()->isVisible());
    QVERIFY(!dialog->checkbox()->isVisible());
    // The caller decides: the dialog stays until closed.
    QVERIFY(!dialog->closed());
  }

  void panel_is_centred_over_the_sheet() {
    auto* dialog = new ConfirmationDialog(window_, "Title", "Text", {{"OK", ButtonKind::Normal}});
    dialog->show();
    window_->resize(1000, 700);
    // Lets the window's resize reach the sheet before it is measured.
    QCoreApplication::processEvents();
    // The sheet covers the whole window, so after the resize it is 1000 by 700. The panel is 900
    // wide and sits at (1000 - 900) / 2 = 50 from the left, and it is centred vertically in the
    // same way.
    QCOMPARE(dialog->size(), QSize(1000, 700));
    const QRect panel = dialog->dialog_widget()->geometry();
    QCOMPARE(panel.width(), 900);
    QCOMPARE(panel.left(), 50);
    QCOMPARE(panel.top(), (700 - panel.height()) / 2);
    dialog->grab().save(QDir(screenshot_dir()).filePath("dialog_confirmation.png"));
  }

  void clicking_outside_closes_without_a_button() {
    auto* dialog = new ConfirmationDialog(window_, "Title", "Text", {{"OK", ButtonKind::Normal}});
    dialog->show();
    QSignalSpy clicked(dialog, &ConfirmationDialog::button_clicked);
    QSignalSpy closed(dialog, &DialogContainer::close_event);
    // The point (5, 5) lies on the sheet's corner, outside the centred panel, so the click closes
    // the dialog with close_event and emits no button index.
    QTest::mouseClick(dialog, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QCOMPARE(closed.count(), 1);
    QCOMPARE(clicked.count(), 0);
    QVERIFY(dialog->closed());
    // Closing a second time emits no further close_event: the spy count stays at 1.
    dialog->close_dialog();  // a second close does nothing
    QCOMPARE(closed.count(), 1);
  }

  void escape_closes_every_open_dialog() {
    auto* first = new ConfirmationDialog(window_, "One", "Text", {{"OK", ButtonKind::Normal}});
    auto* second = new ConfirmationDialog(window_, "Two", "Text", {{"OK", ButtonKind::Normal}});
    first->show();
    second->show();
    QCOMPARE(open_dialogs(window_).size(), 2);
    // One escape_pressed signal from the window closes both stacked dialogs, not just the top one.
    emit window_->escape_pressed();
    QVERIFY(open_dialogs(window_).isEmpty());
  }

  void input_and_checkbox_when_asked() {
    // The extra arguments turn on the text input and give the checkbox its label. Both are checked
    // for visibility after show().
    auto* dialog = new ConfirmationDialog(window_, "Title", "Text", {{"ADD", ButtonKind::Normal}},
                                          /*show_input=*/true, "Add torrents to My Channel");
    dialog->show();
    QSignalSpy clicked(dialog, &ConfirmationDialog::button_clicked);
    QVERIFY(dialog->input()->isVisible());
    QVERIFY(dialog->checkbox()->isVisible());
    QCOMPARE(dialog->checkbox()->text(), QString("Add torrents to My Channel"));
    QTest::keyClicks(dialog->input(), "magnet:?xt");
    // Pressing Return in the input counts as a click on the first button, index 0.
    QTest::keyClick(dialog->input(), Qt::Key_Return);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.at(0).at(0).toInt(), 0);
  }

  void show_error_has_one_close_button() {
    // show_error returns a dialog that is already shown, with a single CLOSE button. Unlike the
    // plain dialog in buttons_report_their_index, clicking its button closes it.
    auto* dialog = ConfirmationDialog::show_error(window_, "Warning!", "Something <b>bold</b>");
    QCOMPARE(dialog->buttons().size(), 1);
    QCOMPARE(dialog->buttons().first()->text(), QString("CLOSE"));
    QCOMPARE(title_of(dialog), QString("Warning!"));
    QTest::mouseClick(dialog->buttons().first(), Qt::LeftButton);
    QVERIFY(dialog->closed());
  }

  // Each row gives the typed name, the index of the button clicked (0 is NEW, 1 is CANCEL) and the
  // names the callback should receive. An empty name with NEW, or any name with CANCEL, gives no
  // callback call.
  void new_channel_prompt_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("button");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("NEW with a name") << "My channel" << 0 << QStringList{"My channel"};
    QTest::newRow("NEW without a name") << "" << 0 << QStringList{};
    QTest::newRow("CANCEL with a name") << "Other" << 1 << QStringList{};
  }

  void new_channel_prompt() {
    QFETCH(QString, typed);
    QFETCH(int, button);
    QFETCH(QStringList, names);
    QStringList received;
    // The callback appends each name it gets to received, so the list also shows how many times it
    // was called. In every row the dialog ends closed.
    auto* dialog = new NewChannelDialog(window_, [&](const QString& name) { received << name; });
    QCOMPARE(dialog->input()->placeholderText(), QString("Channel name"));
    QTest::keyClicks(dialog->input(), typed);
    QTest::mouseClick(dialog->buttons().at(button), Qt::LeftButton);
    QCOMPARE(received, names);
    QVERIFY(dialog->closed());
  }

  void create_torrent_file_list() {
    const QString dir = scratch_dir();
    // Names with subfolders work because make_file creates the parent folders, so the tree holds
    // files two levels deep.
    for (const char* name : {"a.bin", "b.bin", "sub/c.bin", "sub/deeper/d.bin"}) make_file(dir, name, "data");
    auto* dialog = new CreateTorrentDialog(window_);
    dialog->show();
    dialog->set_files_from_folder(dir);
    // All four files are counted, including those in sub and sub/deeper, so reading a folder
    // descends into subfolders.
    QCOMPARE(dialog->files().size(), 4);
    const QStringList before = dialog->files();
    // Removing index 2 drops only the third entry. The others keep their order, as the comparison
    // with the copied list shows.
    dialog->remove_file(2);
    QStringList expected = before;
    expected.removeAt(2);
    QCOMPARE(dialog->files(), expected);
    // Choosing a folder replaces the list; choosing files adds to it.
    dialog->set_files_from_folder(QDir(dir).filePath("sub"));
    // The folder sub holds c.bin and deeper/d.bin, so the list now has 2 entries. add_files then
    // appends a third instead of replacing the list.
    QCOMPARE(dialog->files().size(), 2);
    dialog->add_files({QDir(dir).filePath("a.bin")});
    QCOMPARE(dialog->files().size(), 3);
  }

  // Two ways the creation is refused before any request: with no file at all, and with an export
  // folder that does not exist. Each row gives the warning title and text expected.
  void create_torrent_checks_before_sending_data() {
    QTest::addColumn<bool>("with_files");
    QTest::addColumn<QString>("export_dir");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("no file") << false << QDir::homePath() << "Warning!"
                             << "You should add at least one file to your torrent.";
    QTest::newRow("missing export folder") << true << "/nonexistent/folder" << "Cannot save torrent file to /nonexistent/folder"
                                           << "Path does not exist";
  }

  // The server runs with its default handler only to record requests. The shared manager points at
  // it, so any request the dialog sent would show up in requests().
  void create_torrent_checks_before_sending() {
    QFETCH(bool, with_files);
    QFETCH(QString, export_dir);
    QFETCH(QString, title);
    QFETCH(QString, text);
    LocalHttpServer server;
    QVERIFY(server.listen());
    RequestManager manager;
    manager.set_api_port(server.port());
    RequestManager::set_shared(&manager);

    auto* dialog = new CreateTorrentDialog(window_);
    dialog->show();
    if (with_files) dialog->add_files({make_file(scratch_dir(), "x.bin", "x")});
    dialog->set_export_dir(export_dir);
    auto* create = dialog->findChild<QPushButton*>("btn_create");
    QTest::mouseClick(create, Qt::LeftButton);
    // The warning is the only dialog open_dialogs reports after the click. The create button stays
    // enabled because no request was started.
    const auto dialogs = open_dialogs(window_);
    QCOMPARE(dialogs.size(), 1);
    QCOMPARE(title_of(dialogs.first()), title);
    QCOMPARE(text_of(dialogs.first()), text);
    QVERIFY(create->isEnabled());
    // Gives a request time to reach the server if one had been sent, before checking that none
    // arrived.
    QTest::qWait(50);
    QVERIFY(server.requests().isEmpty());
  }

  void create_torrent_through_the_core() {
    const QString content_dir = scratch_dir();
    const QString first = make_file(content_dir, "one.txt", "first file");
    const QString second = make_file(content_dir, "two.txt", "second file");
    const QString export_dir = scratch_dir();
    // Any path other than /createtorrent gets a 404, so a success here also shows that the request
    // went to that path.
    LocalHttpServer server([](const HttpRequest& request) {
      if (request.path != "/createtorrent") return HttpResponse{404, R"({"error": "no"})"};
      return HttpResponse{200, R"({"torrent": "ZDQ6aW5mb2Vl"})", "text/plain"};
    });
    QVERIFY(server.listen());
    RequestManager manager;
    manager.set_api_port(server.port());
    manager.set_api_key("key");
    RequestManager::set_shared(&manager);

    auto* dialog = new CreateTorrentDialog(window_);
    QSignalSpy notification(dialog, &CreateTorrentDialog::create_torrent_notification);
    QSignalSpy add_to_channel(dialog, &CreateTorrentDialog::add_to_channel_selected);
    QSignalSpy closed(dialog, &DialogContainer::close_event);
    dialog->show();
    dialog->add_files({first, second});
    dialog->set_export_dir(export_dir);
    QTest::keyClicks(dialog->findChild<QLineEdit*>("create_torrent_name_field"), "My files");
    dialog->findChild<QTextEdit*>("create_torrent_description_field")->setPlainText("Two small files");
    dialog->findChild<QCheckBox*>("seed_after_adding_checkbox")->setChecked(true);
    dialog->findChild<QCheckBox*>("add_to_channel_checkbox")->setChecked(true);
    // The screenshot is taken with every field filled in, before creating.
    dialog->grab().save(QDir(screenshot_dir()).filePath("dialog_create_torrent.png"));
    auto* create = dialog->findChild<QPushButton*>("btn_create");
    QTest::mouseClick(create, Qt::LeftButton);
    // Checked straight after the click, before the reply is handled, so disabling the button and
    // setting the progress text happen at the click itself.
    QVERIFY(!create->isEnabled());
    QCOMPARE(dialog->findChild<QLabel*>("edit_channel_create_torrent_progress_label")->text(),
             QString("Creating torrent. Please wait..."));

    // Success closes the dialog. Only after that is the recorded request inspected.
    QVERIFY(wait_until([&] { return closed.count() == 1; }));
    const HttpRequest& sent = server.requests().first();
    QCOMPARE(sent.method, QByteArray("POST"));
    // The JSON body carries the name, the description, the files in the order they were added and
    // the export folder. The query asks for download=1.
    QCOMPARE(sent.query, QByteArray("download=1"));
    const QVariantMap body = QJsonDocument::fromJson(sent.body).toVariant().toMap();
    QCOMPARE(body.value("name").toString(), QString("My files"));
    QCOMPARE(body.value("description").toString(), QString("Two small files"));
    QCOMPARE(body.value("files").toStringList(), (QStringList{first, second}));
    QCOMPARE(body.value("export_dir").toString(), export_dir);
    QCOMPARE(notification.count(), 1);
    QCOMPARE(notification.at(0).at(0).toMap().value("msg").toString(), QString("Torrent successfully created"));
    QCOMPARE(add_to_channel.count(), 1);
    // The add_to_channel_selected signal carries the torrent string from the reply unchanged.
    QCOMPARE(add_to_channel.at(0).at(0).toString(), QString("ZDQ6aW5mb2Vl"));
  }

  void create_torrent_failure_makes_the_button_usable_again() {
    LocalHttpServer server([](const HttpRequest&) {
      // The server answers every request with a 500 whose error object is marked handled and
      // carries a message.
      return HttpResponse{500, R"({"error": {"handled": true, "message": "Permission denied: one.txt"}})"};
    });
    QVERIFY(server.listen());
    RequestManager manager;
    manager.set_api_port(server.port());
    // With the window set on the manager, the failed request shows a "Request error" dialog over
    // this window. That dialog is the one checked below.
    manager.set_window(window_);
    RequestManager::set_shared(&manager);
    auto* dialog = new CreateTorrentDialog(window_);
    dialog->show();
    dialog->add_files({make_file(scratch_dir(), "one.txt", "x")});
    dialog->set_export_dir(scratch_dir());
    auto* create = dialog->findChild<QPushButton*>("btn_create");
    QTest::mouseClick(create, Qt::LeftButton);
    // The button becomes usable again only once the failed reply has been handled. The creation
    // dialog stays open so the user can retry.
    QVERIFY(wait_until([&] { return create->isEnabled(); }));
    QVERIFY(!dialog->closed());
    const auto errors = open_dialogs(window_);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(title_of(errors.first()), QString("Request error"));
    QVERIFY(text_of(errors.first()).endsWith("Permission denied: one.txt"));
  }

  void trust_explanation_closes_on_its_button() {
    auto* dialog = new TrustExplanationDialog(window_);
    dialog->show();
    QSignalSpy closed(dialog, &DialogContainer::close_event);
    // The dialog's own close button emits close_event exactly once.
    QTest::mouseClick(dialog->findChild<QPushButton*>("close_button"), Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
  }

  void channel_picker_loads_its_tree() {
    // The root channel 0 lists channels 11 and 12. Channel 11 holds 21, and every other path gets
    // an empty result list.
    LocalHttpServer server([](const HttpRequest& request) {
      if (request.path == "/channels/mychannel/0")
        return HttpResponse{200, R"({"results": [{"id": 11, "name": "Films"}, {"id": 12, "name": "Music"}]})"};
      if (request.path == "/channels/mychannel/11")
        return HttpResponse{200, R"({"results": [{"id": 21, "name": "Old films"}]})"};
      return HttpResponse{200, R"({"results": []})"};
    });
    QVERIFY(server.listen());
    RequestManager manager;
    manager.set_api_port(server.port());
    RequestManager::set_shared(&manager);

    auto* dialog = new AddToChannelDialog(window_);
    dialog->load_channel(0);
    // The root and, at once, both top-level channels.
    QVERIFY(wait_until([&] { return server.requests().size() == 3 && manager.active_count() == 0; }));
    const HttpRequest& root = server.requests().first();
    // The root request repeats metadata_type with two values, in this order, and sets
    // exclude_deleted to 1.
    QCOMPARE(QUrlQuery(QString::fromLatin1(root.query)).allQueryItemValues("metadata_type"),
             (QStringList{"400", "220"}));
    QCOMPARE(QUrlQuery(QString::fromLatin1(root.query)).queryItemValue("exclude_deleted"), QString("1"));
    QTreeWidget* tree = dialog->tree();
    QCOMPARE(tree->topLevelItemCount(), 2);
    QCOMPARE(tree->topLevelItem(0)->text(0), QString("Films"));
    QCOMPARE(tree->topLevelItem(0)->childCount(), 1);
    // Channel 12's request returned no results, so it is marked as having no children. Films got
    // the one child from channel 11's reply.
    QVERIFY(dialog->has_no_children(12));

    QList<qint64> chosen;
    // show_dialog takes the callback that receives the chosen id and the text for the confirm
    // button.
    dialog->show_dialog([&](qint64 id) { chosen << id; }, "Add torrent");
    QCOMPARE(dialog->findChild<QPushButton*>("btn_confirm")->text(), QString("Add torrent"));
    // Nothing selected: confirming does nothing.
    QTest::mouseClick(dialog->findChild<QPushButton*>("btn_confirm"), Qt::LeftButton);
    QVERIFY(chosen.isEmpty());
    QVERIFY(dialog->isVisible());
    // Selecting Films' child, the channel with id 21, and confirming calls the callback once with
    // 21.
    tree->setCurrentItem(tree->topLevelItem(0)->child(0));
    QTest::mouseClick(dialog->findChild<QPushButton*>("btn_confirm"), Qt::LeftButton);
    QCOMPARE(chosen, QList<qint64>{21});
    // Closing only hides it, for the next use.
    QVERIFY(!dialog->isVisible());
    QVERIFY(!dialog->closed());
  }
};

// Expands to the test program's main for this class.
CORVANE_GUI_TEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
