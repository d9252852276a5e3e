// Every form loads, holds the objects the code finds by name (with the right classes and the
// page order of the main window), and translates its texts in the context "@default".
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QTranslator>
#include <QTreeWidget>

#include "gui/ui_loader.hpp"
#include "gui/widgets/channels_menu_list_widget.hpp"
#include "gui/widgets/clickable_line_edit.hpp"
#include "gui_test_main.hpp"

using namespace corvane::gui;

namespace {

// Answers every text of the context "@default" with a marked translation, and notes the
// contexts it was asked for.
class RecordingTranslator : public QTranslator {
 public:
  // Every context that translate is asked for collects here. The set drops repeats, so the test
  // can only ask whether a context was seen, not how often.
  QSet<QString> contexts;
  // Each call records the context first, so contexts that get no answer are recorded too. Any
  // context other than "@default" gets an empty string, and QTranslator treats an empty string as
  // "no translation" for that text.
  QString translate(const char* context, const char* source, const char*, int) const override {
    // translate is const in QTranslator, so the cast is what lets the override record into the
    // set.
    const_cast<RecordingTranslator*>(this)->contexts.insert(QString::fromLatin1(context));
    if (QByteArray(context) != "@default") return {};
    // For example, the source "CLOSE" comes back as "[xx] CLOSE", which the translation test
    // compares against.
    return QStringLiteral("[xx] ") + QString::fromUtf8(source);
  }
  // A QTranslator with no loaded file reports itself empty. This override makes this one count as
  // a real translator.
  bool isEmpty() const override { return false; }
};

}  // namespace

// Qt Test runs each private slot as a test function. A slot ending in _data supplies the rows for
// the slot with the same name minus that suffix.
class FormsTest : public QObject {
  Q_OBJECT

 private slots:
  // Each file ending in .ui in the resources folder is built with load_form. A null result fails
  // the test, and the file name is the message.
  void every_form_loads() {
    const QStringList forms = QDir(resources_dir() + "/qt_resources").entryList({"*.ui"}, QDir::Files);
    // Requiring at least six files means an empty or wrong folder fails here. Otherwise the loop
    // below would run zero times and pass.
    QVERIFY(forms.size() >= 6);
    for (const QString& form : forms) {
      // The unique_ptr owns the top widget of each form, so every form is destroyed before the
      // next one loads.
      std::unique_ptr<QWidget> widget(load_form(form));
      QVERIFY2(widget != nullptr, qPrintable(form));
    }
  }

  // Each row gives a form plus two parallel lists: entry i of "names" must be found with exactly
  // the class at entry i of "classes". Custom classes are written with their full namespace,
  // because that is the string metaObject()->className() returns.
  void forms_hold_the_named_objects_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("classes");
    // Here "top_search_bar" must be a ClickableLineEdit and "channels_menu_list" a
    // ChannelsMenuListWidget, not their plain Qt bases. The loader therefore has to create these
    // custom classes.
    QTest::newRow("mainwindow.ui")
        << "mainwindow.ui"
        << QStringList{"stackedWidget", "top_search_bar", "top_menu_button", "left_menu", "left_menu_button_downloads",
                       "left_menu_button_discovered", "left_menu_button_popular", "left_menu_button_new_channel",
                       "channels_menu_list", "settings_button", "add_torrent_button", "debug_panel_button",
                       "trust_graph_button", "corvane_status_bar", "corvane_status_bar_label", "loading_text_label",
                       "loading_svg_view", "skip_conversion_btn", "force_shutdown_btn", "discovering_svg_view",
                       "discovering_top_label"}
        << QStringList{"QStackedWidget", "corvane::gui::ClickableLineEdit", "QToolButton", "QWidget", "QToolButton",
                       "QToolButton", "QToolButton", "QToolButton", "corvane::gui::ChannelsMenuListWidget",
                       "QToolButton", "QToolButton", "QToolButton", "QToolButton", "QWidget", "QLabel", "QLabel",
                       "QSvgWidget", "QPushButton", "QPushButton", "QSvgWidget", "QLabel"};
    QTest::newRow("buttonsdialog.ui")
        << "buttonsdialog.ui"
        << QStringList{"dialog_title_label", "dialog_main_text_label", "dialog_input", "checkbox", "dialog_button_container"}
        << QStringList{"QLabel", "QLabel", "QLineEdit", "QCheckBox", "QWidget"};
    QTest::newRow("addtochanneldialog.ui")
        << "addtochanneldialog.ui"
        << QStringList{"channels_tree_wt", "btn_confirm", "btn_cancel", "btn_new_channel", "btn_new_folder"}
        << QStringList{"QTreeWidget", "QPushButton", "QPushButton", "QPushButton", "QPushButton"};
    QTest::newRow("createtorrentdialog.ui")
        << "createtorrentdialog.ui"
        << QStringList{"create_torrent_files_list", "create_torrent_choose_files_button",
                       "create_torrent_choose_dir_button", "file_export_dir", "save_directory_chooser",
                       "create_torrent_name_field", "create_torrent_description_field", "seed_after_adding_checkbox",
                       "add_to_channel_checkbox", "edit_channel_create_torrent_progress_label", "btn_create",
                       "btn_cancel"}
        << QStringList{"QListWidget", "QPushButton", "QPushButton", "QLabel", "QPushButton", "QLineEdit", "QTextEdit",
                       "QCheckBox", "QCheckBox", "QLabel", "QPushButton", "QPushButton"};
    QTest::newRow("torrents_list.ui")
        << "torrents_list.ui"
        << QStringList{"content_table", "category_selector", "channel_torrents_filter_input", "channel_back_button",
                       "channel_name_label", "channel_state_label", "channel_num_torrents_label", "subscription_widget",
                       "channel_description_container", "edit_channel_contents_top_bar", "new_channel_button",
                       "channel_options_button", "commit_control_bar", "edit_channel_commit_button",
                       "explanation_tooltip_button"}
        << QStringList{"corvane::gui::CorvaneContentTableView", "QComboBox", "QLineEdit", "QToolButton", "QLabel", "QLabel",
                       "QLabel", "corvane::gui::SubscriptionsWidget", "corvane::gui::ChannelDescriptionWidget", "QWidget",
                       "QPushButton", "QPushButton", "QWidget", "QPushButton", "QToolButton"};
    // The two corvane classes in this row are compared by name only. This file never includes
    // their headers.
    QTest::newRow("search_results.ui")
        << "search_results.ui" << QStringList{"results_page", "results_page_content", "search_progress_bar"}
        << QStringList{"QWidget", "corvane::gui::ChannelContentsWidget", "corvane::gui::SearchProgressBar"};
    QTest::newRow("edit_metadata_dialog.ui")
        << "edit_metadata_dialog.ui"
        << QStringList{"content_name_label", "edit_tags_input", "edit_metadata_table", "suggestions_container", "suggestions",
                       "error_text_label", "save_button", "close_button"}
        << QStringList{"QLabel", "corvane::gui::TagsLineEdit", "QTreeWidget", "QWidget", "QWidget", "QLabel", "QPushButton",
                       "QPushButton"};
    QTest::newRow("channel_description.ui")
        << "channel_description.ui"
        << QStringList{"description_text_preview", "description_text_edit", "channel_thumbnail_bubble",
                       "create_description_button", "description_save_button", "description_cancel_button"}
        << QStringList{"corvane::gui::MarkdownBrowser", "QTextEdit", "QLabel", "QPushButton", "QPushButton", "QPushButton"};
    // This form needs only its close button. The translation test below also reads the same
    // button.
    QTest::newRow("trustexplanation.ui") << "trustexplanation.ui" << QStringList{"close_button"}
                                         << QStringList{"QPushButton"};
    QTest::newRow("trustgraphpage.ui")
        << "trustgraphpage.ui"
        << QStringList{"trust_graph_plot_widget", "tr_control_refresh_btn", "tr_selected_node_pub_key",
                       "tr_selected_node_stats", "trust_graph_progress_bar", "trust_graph_explanation_label",
                       "trust_graph_status_bar"}
        << QStringList{"QWidget", "QPushButton", "QLabel", "QLabel", "QProgressBar", "QLabel", "QLabel"};
    QTest::newRow("feedback_dialog.ui")
        << "feedback_dialog.ui"
        << QStringList{"comments_text_edit", "error_text_edit", "env_variables_list", "cancel_button",
                       "send_report_button"}
        << QStringList{"QTextEdit", "QTextEdit", "QTreeWidget", "QPushButton", "QPushButton"};
  }

  // For each row, every name is looked up anywhere under the form's top widget. The match is
  // exact, so a subclass or base class of the expected type fails.
  void forms_hold_the_named_objects() {
    QFETCH(QString, form);
    QFETCH(QStringList, names);
    QFETCH(QStringList, classes);
    std::unique_ptr<QWidget> widget(load_form(form));
    for (int i = 0; i < names.size(); ++i) {
      // findChild searches recursively by default. If two objects share a name, only the first one
      // found is checked.
      auto* child = widget->findChild<QWidget*>(names[i]);
      // QVERIFY2 returns from the test when the child is missing, so the next line never
      // dereferences null. The message names both the form and the object.
      QVERIFY2(child, qPrintable(form + ": " + names[i]));
      QCOMPARE(QString::fromLatin1(child->metaObject()->className()), classes[i]);
    }
  }

  // The pages of "stackedWidget" must come in this exact order, since stack->widget(i) is compared
  // index by index.
  void main_window_pages_are_in_order() {
    std::unique_ptr<QWidget> widget(load_form("mainwindow.ui"));
    auto* stack = widget->findChild<QStackedWidget*>("stackedWidget");
    const QStringList pages{"search_results_page", "settings_page",    "downloads_page",      "loading_page",
                            "discovering_page",    "discovered_page",  "trust_page",          "trust_graph_page",
                            "channel_contents_page", "popular_page"};
    // Comparing the count first means an extra or missing page fails here. Otherwise widget(i)
    // could return null inside the loop.
    QCOMPARE(stack->count(), pages.size());
    for (int i = 0; i < pages.size(); ++i) QCOMPARE(stack->widget(i)->objectName(), pages[i]);
  }

  // The translator is installed only while the form loads, so only texts set during loading pass
  // through it.
  void texts_are_translated_in_the_default_context() {
    RecordingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    std::unique_ptr<QWidget> widget(load_form("trustexplanation.ui"));
    // Removing the translator before the checks leaves later tests untouched. The translated text
    // stays on the button, because it was set during the load.
    QCoreApplication::removeTranslator(&translator);
    // "[xx] CLOSE" proves the button's source text "CLOSE" was looked up in "@default".
    QCOMPARE(widget->findChild<QPushButton*>("close_button")->text(), QString("[xx] CLOSE"));
    QVERIFY(translator.contexts.contains("@default"));
    // The form's own name must never have been used as a context.
    QVERIFY(!translator.contexts.contains("trustexplanation"));
  }

  // A missing file is reported by throwing FormLoadError, not by returning null.
  void a_missing_form_is_an_error() { QVERIFY_EXCEPTION_THROWN(load_form("no_such_form.ui"), FormLoadError); }
};

CORVANE_GUI_TEST_MAIN(FormsTest)
#include "forms_test.moc"
