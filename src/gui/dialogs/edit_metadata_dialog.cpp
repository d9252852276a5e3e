/*
 * Edits the tags and a few metadata statements of one content item and hands the result back as a
 * list of statements. The constructor fills a two-column table with one row per predicate in
 * ROW_PREDICATES, a language combo box filled from languages.json, and the item's tags, then
 * fetches tag suggestions for the infohash. on_save_clicked checks lengths and the year, builds
 * statements from the editor, appends the stored statements the editor does not show, and emits
 * save_button_clicked with the row it was opened for. Saving and closing are left to the receiver.
 */
#include "gui/dialogs/edit_metadata_dialog.hpp"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/content_items.hpp"
#include "gui/widgets/tags_line_edit.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("EditMetadataDialog");
  return logger;
}

// Each table row keeps its predicate in column 0 under this role, which on_save_clicked reads
// back.
constexpr int PREDICATE_ROLE = Qt::UserRole;
// The predicates that have a table row; on save the first stored statement of each is replaced by
// that row's value.
const QList<int> ROW_PREDICATES{PREDICATE_CONTENT_ITEM, PREDICATE_DESCRIPTION, PREDICATE_DATE, PREDICATE_LANGUAGE};

// Length counts code points, not UTF-16 units, so a character outside the basic plane counts once.
bool valid_length(const QString& text) {
  const int length = code_point_length(text);
  return length >= MIN_RESOURCE_LENGTH && length <= MAX_RESOURCE_LENGTH;
}

}  // namespace

const QString EditMetadataDialog::TAG_LENGTH_ERROR =
    QStringLiteral("Each tag should be at least 2 characters and can be at most 50 characters.");
const QString EditMetadataDialog::METADATA_LENGTH_ERROR =
    QStringLiteral("Each metadata item should be at least 2 characters and can be at most 50 characters.");
const QString EditMetadataDialog::YEAR_ERROR = QStringLiteral("The year field should contain a valid year.");

// Parsed once and cached for the process; if nothing could be read, a single entry with an empty
// code, shown as -, stands in so the combo box is never empty.
const std::vector<std::pair<QString, QString>>& languages() {
  static const std::vector<std::pair<QString, QString>> list = [] {
    std::vector<std::pair<QString, QString>> entries;
    QFile file(QDir(resources_dir()).filePath(QStringLiteral("qt_resources/languages.json")));
    if (file.open(QIODevice::ReadOnly)) {
      try {
        // The order of the file matters (the first entry means no language): an ordered reader.
        const auto json = nlohmann::ordered_json::parse(file.readAll().toStdString());
        for (const auto& [code, name] : json.items())
          entries.emplace_back(QString::fromStdString(code), QString::fromStdString(name.get<std::string>()));
      } catch (const std::exception& e) {
        log()->error("Cannot read languages.json: {}", e.what());
      }
    }
    if (entries.empty()) entries.emplace_back(QString(), QStringLiteral("-"));
    return entries;
  }();
  return list;
}

EditMetadataDialog::EditMetadataDialog(QWidget* window, const QVariantMap& item, int row)
    : DialogContainer(window, LEFT_RIGHT_MARGIN),
      item_(item),
      row_(row),
      infohash_(item.value(QStringLiteral("infohash")).toString()) {
  setObjectName(QStringLiteral("edit_metadata_dialog"));
  load_form_into(QStringLiteral("edit_metadata_dialog.ui"), dialog_widget());
  name_label_ = find_child<QLabel>(dialog_widget(), QStringLiteral("content_name_label"));
  tags_input_ = find_child<TagsLineEdit>(dialog_widget(), QStringLiteral("edit_tags_input"));
  metadata_table_ = find_child<QTreeWidget>(dialog_widget(), QStringLiteral("edit_metadata_table"));
  suggestions_container_ = find_child<QWidget>(dialog_widget(), QStringLiteral("suggestions_container"));
  suggestions_ = find_child<QWidget>(dialog_widget(), QStringLiteral("suggestions"));
  error_label_ = find_child<QLabel>(dialog_widget(), QStringLiteral("error_text_label"));

  name_label_->setTextFormat(Qt::PlainText);
  name_label_->setText(item.value(QStringLiteral("name")).toString());

  metadata_table_->setColumnCount(2);
  metadata_table_->setHeaderHidden(true);
  metadata_table_->setRootIsDecorated(false);
  metadata_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  metadata_table_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  metadata_table_->header()->setStretchLastSection(true);
  add_row(tr_default("Content item"), PREDICATE_CONTENT_ITEM);
  add_row(tr_default("Description"), PREDICATE_DESCRIPTION);
  add_row(tr_default("Year"), PREDICATE_DATE);
  QTreeWidgetItem* language_row = add_row(tr_default("Language"), PREDICATE_LANGUAGE);
  // The language row cannot be edited as text: its value lives in the combo box set as the row's
  // item widget.
  language_row->setFlags(language_row->flags() & ~Qt::ItemIsEditable);
  language_combo_ = new QComboBox(metadata_table_);
  language_combo_->setObjectName(QStringLiteral("language_combobox"));
  for (const auto& [code, name] : languages()) language_combo_->addItem(name, code);
  // Only the first stored language statement is shown.
  const QString language = statement_objects(item, PREDICATE_LANGUAGE).value(0);
  // No language selects the first entry; a code not in the list leaves the combo on its first
  // entry and is remembered in unknown_language_ so saving does not drop it.
  const int language_index = language.isEmpty() ? 0 : language_combo_->findData(language);
  if (language_index >= 0) language_combo_->setCurrentIndex(language_index);
  else unknown_language_ = language;
  metadata_table_->setItemWidget(language_row, 1, language_combo_);
  connect(metadata_table_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row, int column) {
    // Edit triggers are off, so editing starts only from a double click on the value column of an
    // editable row.
    if (column == 1 && (row->flags() & Qt::ItemIsEditable)) metadata_table_->editItem(row, 1);
  });

  tags_input_->set_tags(item_tags(item));
  // Enter in the tag field saves and Escape closes, like the buttons.
  connect(tags_input_, &TagsLineEdit::enter_pressed, this, &EditMetadataDialog::on_save_clicked);
  connect(tags_input_, &TagsLineEdit::escape_pressed, this, &EditMetadataDialog::close_dialog);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("save_button")), &QPushButton::clicked, this,
          &EditMetadataDialog::on_save_clicked);
  connect(find_child<QPushButton>(dialog_widget(), QStringLiteral("close_button")), &QPushButton::clicked, this,
          &EditMetadataDialog::close_dialog);
  if (window && window->metaObject()->indexOfSignal("escape_pressed()") >= 0)
    connect(window, SIGNAL(escape_pressed()), this, SLOT(close_dialog()));

  error_label_->hide();
  suggestions_container_->hide();
  // A layout is made only when the form has none; its trailing stretch keeps the suggestion
  // buttons packed to the left.
  if (!suggestions_->layout()) {
    auto* layout = new QHBoxLayout(suggestions_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addStretch();
  }
  load_suggestions();
  tags_input_->setFocus();
}

QTreeWidgetItem* EditMetadataDialog::add_row(const QString& label, int predicate) {
  // Each row shows the first stored object for its predicate, or nothing.
  auto* row = new QTreeWidgetItem(metadata_table_, {label, statement_objects(item_, predicate).value(0)});
  row->setData(0, PREDICATE_ROLE, predicate);
  row->setFlags(row->flags() | Qt::ItemIsEditable);
  return row;
}

void EditMetadataDialog::load_suggestions() {
  RequestManager* manager = RequestManager::shared();
  // With no manager or no infohash the suggestions stay hidden.
  if (!manager || infohash_.isEmpty()) return;
  RequestOptions options;
  options.context = this;
  manager->get(QStringLiteral("knowledge/%1/tag_suggestions").arg(infohash_),
               [this](const QVariant& result) { on_suggestions(result); }, options);
}

void EditMetadataDialog::on_suggestions(const QVariant& result) {
  // A reply that arrives after closing is ignored, since the widgets are about to be deleted.
  if (closed()) return;
  // Emitted even when there are no suggestions.
  emit suggestions_loaded();
  const QStringList suggestions = result.toMap().value(QStringLiteral("suggestions")).toStringList();
  if (suggestions.isEmpty()) return;
  auto* layout = static_cast<QHBoxLayout*>(suggestions_->layout());
  for (const QString& suggestion : suggestions) {
    auto* button = new TagButton(suggestion, suggestions_);
    button->setObjectName(QStringLiteral("suggestion_") + suggestion);
    // Inserted before the last layout item, which is the stretch when the layout was made here, so
    // buttons keep their order.
    layout->insertWidget(layout->count() - 1, button);
    // A clicked suggestion becomes a tag and its button goes away; deleteLater avoids deleting the
    // button inside its own click handler.
    connect(button, &QPushButton::clicked, this, [this, button, suggestion] {
      tags_input_->add_tag(suggestion);
      button->hide();
      button->deleteLater();
    });
  }
  suggestions_container_->show();
  // Recomputes the panel height now that the suggestion row is visible.
  on_main_window_resize();
}

void EditMetadataDialog::show_error(const QString& text) {
  // The English message is translated when it is shown.
  error_label_->setText(tr_default(text.toUtf8().constData()));
  error_label_->show();
  on_main_window_resize();
}

void EditMetadataDialog::on_save_clicked() {
  QVariantList statements;
  const QStringList tags = tags_input_->get_entered_tags();
  // The first invalid tag stops the save, and nothing is emitted.
  for (const QString& tag : tags) {
    if (!valid_length(tag)) {
      show_error(TAG_LENGTH_ERROR);
      return;
    }
    statements << QVariantMap{{"predicate", PREDICATE_TAG}, {"object", tag}};
  }
  for (int i = 0; i < metadata_table_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = metadata_table_->topLevelItem(i);
    const int predicate = row->data(0, PREDICATE_ROLE).toInt();
    if (predicate == PREDICATE_LANGUAGE) {
      // Index 0 is the first entry, meaning no language: then only a code remembered as unknown is
      // sent, otherwise no language statement.
      if (language_combo_->currentIndex() > 0)
        statements << QVariantMap{{"predicate", PREDICATE_LANGUAGE}, {"object", language_combo_->currentData().toString()}};
      else if (!unknown_language_.isEmpty())
        statements << QVariantMap{{"predicate", PREDICATE_LANGUAGE}, {"object", unknown_language_}};
      continue;
    }
    // An empty row sends nothing, which drops that predicate's first stored statement, since the
    // loop below never carries it over.
    const QString value = row->text(1).trimmed();
    if (value.isEmpty()) continue;
    if (!valid_length(value)) {
      show_error(METADATA_LENGTH_ERROR);
      return;
    }
    if (predicate == PREDICATE_DATE) {
      // The year must be all digits after trimming and must already have passed the length check:
      // 1999 passes, 99a fails.
      for (const QChar c : value)
        if (!c.isDigit()) {
          show_error(YEAR_ERROR);
          return;
        }
    }
    statements << QVariantMap{{"predicate", predicate}, {"object", value}};
  }
  // What the editor does not show goes back as it was: other predicates, and every object of a
  // row's predicate after the first.
  QMap<int, int> seen;
  for (const QVariant& value : item_.value(QStringLiteral("statements")).toList()) {
    const QVariantMap statement = value.toMap();
    const int predicate = statement.value(QStringLiteral("predicate")).toInt();
    // Tags come only from the tag field, so stored tag statements are never carried over.
    if (predicate == PREDICATE_TAG) continue;
    // Counts occurrences per predicate: stored description a, description b and another predicate
    // x keep b and x, while a is dropped because its row replaced it.
    const int occurrence = seen[predicate]++;
    if (ROW_PREDICATES.contains(predicate) && occurrence == 0) continue;
    statements << QVariantMap{{"predicate", predicate}, {"object", statement.value(QStringLiteral("object"))}};
  }
  error_label_->hide();
  // The row index given at construction goes back with the list; the dialog stays open.
  emit save_button_clicked(row_, statements);
}

}  // namespace corvane::gui
