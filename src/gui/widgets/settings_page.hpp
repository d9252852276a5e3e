// The settings page: the core's configuration (GET and POST settings) and the window's own
// preferences, in seven tabs, checked before anything is sent; and the state directories of
// older versions, which the user may remove.
#pragma once

#include <memory>
#include <optional>

#include <QPointer>
#include <QVariant>
#include <QWidget>

class QSettings;

namespace corvane::upgrade {
class VersionHistory;
}

namespace corvane::gui {

class TabButtonPanel;

// "H:MM" for a number of seconds.
QString format_seeding_time(qint64 seconds);
// Seconds from "H:MM" (two whole numbers around one colon); absent for anything else.
std::optional<qint64> parse_seeding_time(const QString& text);
// What a download of 200 MB costs in bandwidth tokens with `hops` hops.
QString anonymity_costs_text(int hops);

class SettingsPage : public QWidget {
  Q_OBJECT
  // The core's settings the page was last filled with (for tests).
  Q_PROPERTY(QVariantMap settings READ settings)
  Q_PROPERTY(int current_tab READ current_tab)

 public:
  explicit SettingsPage(QWidget* parent = nullptr);
  ~SettingsPage() override;

  // Loads the form and connects the controls; later calls only replace the history and store.
  void initialize_settings_page(QSettings* gui_settings, std::shared_ptr<upgrade::VersionHistory> version_history);
  // Hides the tabs and sends GET settings; the answer fills the controls and shows the first tab.
  Q_INVOKABLE void load_settings();
  // Fills the controls from the core's settings map.
  void initialize_with_settings(const QVariantMap& settings);
  // Checks the controls and sends POST settings; false when a value was refused.
  bool save_settings();
  // Lists the running version's state directory and those that may go.
  void refresh_old_version_checkboxes();

  QVariantMap settings() const { return settings_; }
  int current_tab() const;

 signals:
  void settings_edited();
  void tray_message(const QString& title, const QString& text);
  void monochrome_icon_changed(bool monochrome);
  void developer_mode_changed(bool enabled);
  void family_filter_changed(bool enabled);

 private:
  template <typename T = QWidget>
  T* part(const char* name) const;
  void show_tab(int index);
  void set_gui_preference(const char* key, const QVariant& value);
  void on_anon_download_state_changed(bool checked);
  void update_anonymity_costs_label(int hops);
  void choose_folder(const char* input, const QString& title, bool check_writable);
  void remove_old_state_dirs();
  // A body for POST settings, or absent after showing why not.
  std::optional<QVariantMap> build_settings_body();
  void on_settings_saved(const QVariantMap& body);

  QWidget* form_ = nullptr;
  TabButtonPanel* tabs_ = nullptr;
  QSettings* gui_settings_ = nullptr;
  std::shared_ptr<upgrade::VersionHistory> version_history_;
  QVariantMap settings_;
  QString saved_download_location_;
};

}  // namespace corvane::gui
