// The metadata editor of a torrent row: its tags (with the core's suggestions) and a few
// knowledge fields (content item, description, year, language). Saving hands the wanted set of
// statements to the table, which sends it to the core: every statement the editor does not show
// goes back unchanged, so saving never removes what the user did not see.
#pragma once

#include <utility>
#include <vector>

#include <QVariant>

#include "gui/dialogs/dialog_container.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace corvane::gui {

class TagsLineEdit;

// The languages of "languages.json" in file order: (code, name); the first means none.
const std::vector<std::pair<QString, QString>>& languages();

class EditMetadataDialog : public DialogContainer {
  Q_OBJECT
 public:
  static constexpr int LEFT_RIGHT_MARGIN = 400;
  static const QString TAG_LENGTH_ERROR;
  static const QString METADATA_LENGTH_ERROR;
  static const QString YEAR_ERROR;

  EditMetadataDialog(QWidget* window, const QVariantMap& item, int row);

  TagsLineEdit* tags_input() const { return tags_input_; }
  QTreeWidget* metadata_table() const { return metadata_table_; }
  QLabel* error_label() const { return error_label_; }
  QWidget* suggestions() const { return suggestions_; }
  QComboBox* language_combo() const { return language_combo_; }
  // Checks the input; on success emits save_button_clicked, else shows the reason.
  void on_save_clicked();

 signals:
  void save_button_clicked(int row, const QVariantList& statements);
  void suggestions_loaded();

 private:
  void load_suggestions();
  void on_suggestions(const QVariant& result);
  QTreeWidgetItem* add_row(const QString& label, int predicate);
  void show_error(const QString& text);

  QVariantMap item_;
  int row_;
  QString infohash_;
  QLabel* name_label_;
  TagsLineEdit* tags_input_;
  QTreeWidget* metadata_table_;
  QWidget* suggestions_container_;
  QWidget* suggestions_;
  QLabel* error_label_;
  QComboBox* language_combo_ = nullptr;
  // A language the item has that the list does not know: kept unless another is chosen.
  QString unknown_language_;
};

}  // namespace corvane::gui
