/*
 * Builds widget trees from Designer .ui files in the resources folder at run time. A process-wide
 * map from class name to factory lists the custom widget classes. CorvaneUiLoader consults this
 * map for each class named in a form and falls back to QUiLoader's built-in classes otherwise.
 * load_form opens and parses the file with translation enabled, and throws FormLoadError on
 * failure. load_form_into then adds the result to a container's layout, creating a margin-free
 * vertical layout when the container has none.
 */
#include "gui/ui_loader.hpp"

#include <map>

#include <QDir>
#include <QFile>
#include <QSvgWidget>
#include <QUiLoader>
#include <QVBoxLayout>

#include "core/logger/logger.hpp"
#include "gui/widgets/channel_contents_widget.hpp"
#include "gui/widgets/channel_description_widget.hpp"
#include "gui/widgets/channels_menu_list_widget.hpp"
#include "gui/widgets/content_table_view.hpp"
#include "gui/widgets/search_results_widget.hpp"
#include "gui/widgets/settings_page.hpp"
#include "gui/widgets/subscriptions_widget.hpp"
#include "gui/widgets/tags_line_edit.hpp"
#include "gui/widgets/clickable_line_edit.hpp"
#include "gui/widgets/download_progress_bar.hpp"
#include "gui/widgets/downloads_details_tab_widget.hpp"
#include "gui/widgets/downloads_page.hpp"
#include "gui/widgets/tab_button_panel.hpp"
#include "gui/widgets/torrent_file_tree_widget.hpp"
#include "gui/widgets/trust_graph_page.hpp"

namespace corvane::gui {
namespace {

// The function-local static is built on first use and is shared by the loader and
// register_widget_class, so registrations made before a load are seen by it.
std::map<QString, WidgetFactory>& registry() {
  // Our own widget classes that the forms of the window name.
  static std::map<QString, WidgetFactory> factories{
      {QStringLiteral("ClickableLineEdit"), [](QWidget* parent) { return new ClickableLineEdit(parent); }},
      {QStringLiteral("ChannelsMenuListWidget"), [](QWidget* parent) { return new ChannelsMenuListWidget(parent); }},
      {QStringLiteral("QSvgWidget"), [](QWidget* parent) { return new QSvgWidget(parent); }},
      {QStringLiteral("DownloadsPage"), [](QWidget* parent) { return new DownloadsPage(parent); }},
      {QStringLiteral("TabButtonPanel"), [](QWidget* parent) { return new TabButtonPanel(parent); }},
      {QStringLiteral("DownloadsDetailsTabWidget"), [](QWidget* parent) { return new DownloadsDetailsTabWidget(parent); }},
      {QStringLiteral("DownloadProgressBar"), [](QWidget* parent) { return new DownloadProgressBar(parent); }},
      {QStringLiteral("TorrentFileTreeWidget"), [](QWidget* parent) { return new TorrentFileTreeWidget(parent); }},
      {QStringLiteral("CorvaneContentTableView"), [](QWidget* parent) { return new CorvaneContentTableView(parent); }},
      {QStringLiteral("ChannelContentsWidget"), [](QWidget* parent) { return new ChannelContentsWidget(parent); }},
      {QStringLiteral("SearchResultsWidget"), [](QWidget* parent) { return new SearchResultsWidget(parent); }},
      {QStringLiteral("SearchProgressBar"), [](QWidget* parent) { return new SearchProgressBar(parent); }},
      {QStringLiteral("SubscriptionsWidget"), [](QWidget* parent) { return new SubscriptionsWidget(parent); }},
      {QStringLiteral("ChannelDescriptionWidget"), [](QWidget* parent) { return new ChannelDescriptionWidget(parent); }},
      {QStringLiteral("MarkdownBrowser"), [](QWidget* parent) { return new MarkdownBrowser(parent); }},
      {QStringLiteral("TagsLineEdit"), [](QWidget* parent) { return new TagsLineEdit(parent); }},
      {QStringLiteral("TrustGraphPage"), [](QWidget* parent) { return new TrustGraphPage(parent); }},
      {QStringLiteral("SettingsPage"), [](QWidget* parent) { return new SettingsPage(parent); }},
  };
  return factories;
}

class CorvaneUiLoader final : public QUiLoader {
 public:
  using QUiLoader::QUiLoader;

  // QUiLoader calls this for each widget in a form. Setting the form's object name here is what
  // lets find_child locate custom widgets.
  QWidget* createWidget(const QString& class_name, QWidget* parent, const QString& name) override {
    const auto factory = registry().find(class_name);
    if (factory == registry().end()) return QUiLoader::createWidget(class_name, parent, name);
    // The factory receives the parent, so the new widget joins the parent's Qt ownership tree. A
    // factory must return a non-null widget.
    QWidget* widget = factory->second(parent);
    widget->setObjectName(name);
    return widget;
  }
};

}  // namespace

QString resources_dir() { return QString::fromStdString(corvane::get_resources_path().string()); }
// For example, "mainwindow.ui" resolves to qt_resources/mainwindow.ui inside the resources folder.
QString form_path(const QString& form_name) { return QDir(resources_dir()).filePath(QStringLiteral("qt_resources/") + form_name); }
QString image_path(const QString& image_name) { return QDir(resources_dir()).filePath(QStringLiteral("images/") + image_name); }

void register_widget_class(const QString& class_name, WidgetFactory factory) {
  // operator[] replaces an existing entry, so a later registration overrides a built-in factory of
  // the same name.
  registry()[class_name] = std::move(factory);
}

QWidget* load_form(const QString& form_name, QWidget* parent) {
  QFile file(form_path(form_name));
  // The message carries the full path and the reason the file could not be opened.
  if (!file.open(QIODevice::ReadOnly))
    throw FormLoadError("Cannot open the form " + file.fileName().toStdString() + ": " + file.errorString().toStdString());
  CorvaneUiLoader loader;
  loader.setTranslationEnabled(true);
  // The loader is local to this call. The returned tree belongs to `parent`, or to the caller when
  // `parent` is null.
  QWidget* widget = loader.load(&file, parent);
  if (!widget) throw FormLoadError("Cannot load the form " + form_name.toStdString() + ": " + loader.errorString().toStdString());
  return widget;
}

QWidget* load_form_into(const QString& form_name, QWidget* container) {
  QWidget* form = load_form(form_name, container);
  // An existing layout is reused, so the form is added after whatever that layout already holds.
  auto* layout = container->layout();
  if (!layout) {
    layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  layout->addWidget(form);
  return form;
}

}  // namespace corvane::gui
