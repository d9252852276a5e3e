/*
 * Drives a settings screen that edits two stores: the core's configuration, fetched with GET
 * settings and written back with POST settings, and the window's own preferences, kept in a
 * QSettings. initialize_settings_page loads the form once and wires every control, load_settings
 * hides the page until the core answers, initialize_with_settings fills the controls, and
 * save_settings checks them through build_settings_body before posting. Five checkboxes write
 * their preference the moment they are toggled. The other preferences are written only after a
 * save succeeds, and then the page refetches the core's settings and emits settings_edited. A data
 * tab lists older state directories under the version history's root and removes the ones the user
 * picks, after a confirmation.
 */
#include "gui/widgets/settings_page.hpp"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSlider>
#include <QStackedWidget>

#include "core/logger/logger.hpp"
#include "core/upgrade/version_history.hpp"
#include "core/utilities/path_util.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/gui_settings.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/download_locations.hpp"
#include "gui/utilities/formatting.hpp"
#include "gui/widgets/tab_button_panel.hpp"

namespace corvane::gui {

namespace {

// A function-local static gives one logger that is created on first use.
const common::Logger& log() {
  static const auto logger = common::get_logger("SettingsPage");
  return logger;
}

// The engine keeps rates in a signed 32-bit number of bytes per second.
constexpr double MAX_RATE_BYTES = 2147483647.0;

// The order must match the pages of settings_stacked_widget: a clicked button's position here is
// the page index that show_tab receives, so index 5 is the data tab.
const char* const TAB_BUTTONS[] = {"settings_general_button",   "settings_connection_button", "settings_bandwidth_button",
                                   "settings_seeding_button",   "settings_anonymity_button",  "settings_data_button",
                                   "settings_debug_button"};

// The sections POST settings carries, each present even without values.
const char* const SECTIONS[] = {"general",   "download_defaults", "libtorrent",       "watch_folder", "tunnel_community",
                                "wickmere", "resource_monitor",  "vorn",             "chant"};

// A missing section, or one that is not a map, yields an empty map, so every later value() falls
// back to its default.
QVariantMap section_of(const QVariantMap& settings, const char* name) {
  return settings.value(QString::fromLatin1(name)).toMap();
}

// "<a>:<b>" split at its last colon ("host:port", "user:password").
std::pair<QString, QString> split_pair(const QString& text) {
  const int colon = text.lastIndexOf(QLatin1Char(':'));
  if (colon < 0) return {text, QString()};
  return {text.left(colon), text.mid(colon + 1)};
}

// "user:password" splits at the first colon: a password may hold colons, a user name may not.
std::pair<QString, QString> split_credentials(const QString& text) {
  const int colon = text.indexOf(QLatin1Char(':'));
  if (colon < 0) return {text, QString()};
  return {text.left(colon), text.mid(colon + 1)};
}

// If either part is empty the result is a lone ":", which split_pair and split_credentials turn
// back into two empty strings; "proxy:8080" joins as typed.
QString joined_or_colon(const QString& a, const QString& b) {
  if (a.isEmpty() || b.isEmpty()) return QStringLiteral(":");
  return a + QLatin1Char(':') + b;
}

// The folder's text as the user typed it, and only when it lies under `root`.
std::optional<QString> relative_to_root(const QString& folder, const QString& root) {
  // The relative path is dropped when it is empty, when it starts with ".." (the folder lies
  // outside root), or when it stays absolute; with root "/s" and folder "/s/7.1" it returns "7.1".
  const QString relative = QDir(root).relativeFilePath(folder);
  if (relative.isEmpty() || relative.startsWith(QStringLiteral("..")) || QDir::isAbsolutePath(relative)) return std::nullopt;
  return relative;
}

}  // namespace

// Hours are not wrapped and leftover seconds are dropped: 5400 gives "1:30", 90061 gives "25:01",
// and a negative value shows as "0:00".
QString format_seeding_time(qint64 seconds) {
  if (seconds < 0) seconds = 0;
  // The minutes are zero-padded to two digits and the hours are not.
  return QStringLiteral("%1:%2").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
}

std::optional<qint64> parse_seeding_time(const QString& text) {
  // Each side may hold 1 to 6 digits, and the minutes are not capped at 59, so "0:90" parses to
  // 5400 seconds, the same as "1:30".
  static const QRegularExpression form(QStringLiteral("^(\\d{1,6}):(\\d{1,6})$"));
  const auto match = form.match(text.trimmed());
  if (!match.hasMatch()) return std::nullopt;
  // For example, "2:05" gives 2*3600 + 5*60 = 7500.
  return match.captured(1).toLongLong() * 3600 + match.captured(2).toLongLong() * 60;
}

// The cost is 400 MB for each hop past the first plus 200 MB: 1 hop gives 200, and 3 hops give
// 400*2+200 = 1000.
QString anonymity_costs_text(int hops) {
  return tr_format("<html><head/><body><p>Download with <b>%1</b> hop(s) of anonymity. When you download a file of 200 "
                   "Megabyte, you will pay roughly <b>%2</b>Megabyte of bandwidth tokens.</p></body></html>",
                   {QString::number(hops), QString::number(400 * (hops - 1) + 200)});
}

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {}

SettingsPage::~SettingsPage() = default;

// Looks a control up by object name inside the loaded form. It must not be used before
// initialize_settings_page has set form_.
template <typename T>
T* SettingsPage::part(const char* name) const {
  return find_child<T>(form_, QString::fromLatin1(name));
}

int SettingsPage::current_tab() const {
  // Returns -1 until the form has been loaded.
  return form_ ? part<QStackedWidget>("settings_stacked_widget")->currentIndex() : -1;
}

void SettingsPage::initialize_settings_page(QSettings* gui_settings,
                                            std::shared_ptr<upgrade::VersionHistory> version_history) {
  // The store and the history are replaced on every call. The form and its connections are built
  // only on the first call, so later calls never add duplicate connections.
  gui_settings_ = gui_settings;
  version_history_ = std::move(version_history);
  if (form_) return;
  form_ = load_form_into(QStringLiteral("settingspage.ui"), this);
  tabs_ = part<TabButtonPanel>("settings_tab");
  tabs_->initialize();
  // Maps the clicked button's name to its position in TAB_BUTTONS and shows the page at that
  // index.
  connect(tabs_, &TabButtonPanel::clicked_tab_button, this, [this](const QString& name) {
    for (int i = 0; i < static_cast<int>(std::size(TAB_BUTTONS)); ++i)
      if (name == QLatin1String(TAB_BUTTONS[i])) show_tab(i);
  });

  // Languages: the system default first, then the others by name.
  auto* languages = part<QComboBox>("language_selector");
  // An empty data value stands for the system default. On save it removes the stored translation,
  // and on load it is the fallback when the stored code has no entry.
  languages->addItem(tr_default("System default"), QString());
  QFile file(form_path(QStringLiteral("languages.json")));
  if (file.open(QIODevice::ReadOnly)) {
    // The JSON object maps language codes to display names. If the file cannot be opened, only the
    // system default is offered.
    const QJsonObject names = QJsonDocument::fromJson(file.readAll()).object();
    QList<std::pair<QString, QString>> sorted;
    for (auto it = names.begin(); it != names.end(); ++it)
      if (!it.key().isEmpty()) sorted.append({it.value().toString(), it.key()});
    // Pairs of (name, code) sort by display name first and by code after. Empty codes are skipped
    // so they cannot clash with the system default's empty data.
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [name, code] : sorted) languages->addItem(name, code);
  }

  // Preferences that apply at once.
  const auto immediate = [this](const char* box, const char* key, auto after) {
    // The key is captured as a pointer, which is sound because every caller passes a string
    // literal. The preference is stored and synced before the extra action runs.
    connect(part<QCheckBox>(box), &QCheckBox::toggled, this, [this, key, after](bool checked) {
      set_gui_preference(key, checked);
      after(checked);
    });
  };
  immediate("family_filter_checkbox", "family_filter", [this](bool on) { emit family_filter_changed(on); });
  immediate("use_monochrome_icon_checkbox", "use_monochrome_icon", [this](bool on) { emit monochrome_icon_changed(on); });
  immediate("minimize_to_tray_checkbox", "minimize_to_tray", [](bool) {});
  immediate("channel_autocommit_checkbox", "autocommit_enabled", [](bool) {});
  immediate("developer_mode_enabled_checkbox", "debug", [this](bool on) { emit developer_mode_changed(on); });
#ifdef Q_OS_MACOS
  // The tray checkbox is hidden on macOS, but its value is still loaded and saved like the others.
  part("minimize_to_tray_checkbox")->hide();
#endif

  connect(part<QCheckBox>("download_settings_anon_checkbox"), &QCheckBox::toggled, this,
          &SettingsPage::on_anon_download_state_changed);
  // The watch folder's path field and browse button are enabled only while watching is on.
  connect(part<QCheckBox>("watchfolder_enabled_checkbox"), &QCheckBox::toggled, this, [this](bool on) {
    part("watchfolder_location_input")->setEnabled(on);
    part("watchfolder_location_button")->setEnabled(on);
  });
  connect(part<QPushButton>("download_location_chooser_button"), &QPushButton::clicked, this, [this] {
    choose_folder("download_location_input", tr_default("Please select the download location"), false);
  });
  connect(part<QPushButton>("watchfolder_location_button"), &QPushButton::clicked, this, [this] {
    // The checkbox is checked again here even though the button is disabled while watching is off.
    if (part<QCheckBox>("watchfolder_enabled_checkbox")->isChecked())
      choose_folder("watchfolder_location_input", tr_default("Please select the watch folder"), false);
  });
  connect(part<QPushButton>("log_location_chooser_button"), &QPushButton::clicked, this, [this] {
    // Only the log directory is checked for write access before it is taken.
    choose_folder("log_location_input", tr_default("Please select the log directory"), true);
  });
  connect(part<QSlider>("number_hops_slider"), &QSlider::valueChanged, this, &SettingsPage::update_anonymity_costs_label);
  connect(part<QSlider>("slider_cpu_level"), &QSlider::valueChanged, this, [this](int value) {
    part<QLabel>("cpu_priority_value")->setText(tr_format("Current Priority = %1", {QString::number(value)}));
  });
  connect(part<QPushButton>("btn_remove_old_state_dir"), &QPushButton::clicked, this, &SettingsPage::remove_old_state_dirs);
  connect(part<QPushButton>("settings_save_button"), &QPushButton::clicked, this, [this] { save_settings(); });
  // The running version's box is always disabled so it cannot be unticked.
  // refresh_old_version_checkboxes also keeps it checked.
  part("state_dir_current")->setEnabled(false);
  show_tab(0);
}

// Used both for tab clicks and once at setup. Opening the data tab refreshes the list of state
// directories, so sizes and removals shown there are current.
void SettingsPage::show_tab(int index) {
  auto* stack = part<QStackedWidget>("settings_stacked_widget");
  // Only the page shown takes part in the stack's size, so the scroll area fits it.
  for (int i = 0; i < stack->count(); ++i)
    stack->widget(i)->setSizePolicy(QSizePolicy::Preferred, i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
  stack->setCurrentIndex(index);
  stack->adjustSize();
  if (index == 5) refresh_old_version_checkboxes();
}

void SettingsPage::set_gui_preference(const char* key, const QVariant& value) {
  // Does nothing until a QSettings store has been given. Each change is synced at once.
  if (!gui_settings_) return;
  gui_settings_->setValue(QString::fromLatin1(key), value);
  sync_gui_settings(*gui_settings_);
}

void SettingsPage::on_anon_download_state_changed(bool checked) {
  // Anonymous downloads seed anonymously too, as in the start-download dialog.
  auto* seeding = part<QCheckBox>("download_settings_anon_seeding_checkbox");
  // Turning anonymity on forces anonymous seeding on and locks the box. Turning it off unlocks the
  // box and keeps its current state.
  if (checked) seeding->setChecked(true);
  seeding->setEnabled(!checked);
}

void SettingsPage::update_anonymity_costs_label(int hops) {
  part<QLabel>("anonymity_costs_label")->setText(anonymity_costs_text(hops));
}

void SettingsPage::choose_folder(const char* input, const QString& title, bool check_writable) {
  auto* field = part<QLineEdit>(input);
  // The dialog starts in the field's current folder, or in the home folder when the field is
  // empty.
  auto* dialog = new QFileDialog(window(), title, field->text().isEmpty() ? QDir::homePath() : field->text());
  dialog->setObjectName(QStringLiteral("settings_folder_dialog"));
  // The dialog deletes itself when closed, and open() returns at once, so the choice arrives later
  // through filesSelected.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  // The line edit is captured by pointer; it belongs to the form, which lives as long as this
  // page.
  connect(dialog, &QFileDialog::filesSelected, this, [this, field, check_writable](const QStringList& folders) {
    if (folders.isEmpty()) return;
    const QString folder = folders.first();
    if (check_writable) {
      // An unwritable folder shows an error with both the path and the reason HTML-escaped, and
      // leaves the field unchanged.
      if (const auto error = writability_error(folder)) {
        ConfirmationDialog::show_error(window(), tr_default("Insufficient Permissions"),
                                       tr_format("<i>%1</i> is not writable. [%2]", {html_escape(folder), html_escape(*error)}));
        return;
      }
    }
    field->setText(folder);
  });
  dialog->open();
}

void SettingsPage::load_settings() {
  if (!form_) return;
  // The tabs, the pages and the save button stay hidden until initialize_with_settings shows them
  // again. If no request manager exists, they remain hidden.
  part("settings_tab")->hide();
  part("settings_stacked_widget")->hide();
  part("settings_save_button")->hide();
  auto* manager = RequestManager::shared();
  if (!manager) return;
  RequestOptions options;
  options.context = this;
  // The answer's "settings" member is passed on. A missing member becomes an empty map, so every
  // control falls back to its default.
  manager->get(QStringLiteral("settings"), [this](const QVariant& result) {
    initialize_with_settings(result.toMap().value(QStringLiteral("settings")).toMap());
  }, options);
}

void SettingsPage::initialize_with_settings(const QVariantMap& settings) {
  if (!form_) return;
  // This map is kept as it arrived, so the settings property reports what the page was last filled
  // with.
  settings_ = settings;
  const auto general = section_of(settings, "general");
  const auto defaults = section_of(settings, "download_defaults");
  const auto libtorrent = section_of(settings, "libtorrent");
  const auto watch_folder = section_of(settings, "watch_folder");
  const auto resource_monitor = section_of(settings, "resource_monitor");
  const auto vorn = section_of(settings, "vorn");
  const auto gui_bool = [this](const char* key, bool fallback) {
    return gui_settings_ ? get_bool_setting(*gui_settings_, QString::fromLatin1(key), fallback) : fallback;
  };
  // Filling the boxes must not count as the user's changes of the preferences that apply at once.
  const QSignalBlocker block_family(part("family_filter_checkbox"));
  const QSignalBlocker block_icon(part("use_monochrome_icon_checkbox"));
  const QSignalBlocker block_tray(part("minimize_to_tray_checkbox"));
  const QSignalBlocker block_commit(part("channel_autocommit_checkbox"));
  const QSignalBlocker block_debug(part("developer_mode_enabled_checkbox"));

  // General.
  auto* languages = part<QComboBox>("language_selector");
  const QString translation = gui_settings_ ? gui_settings_->value(QStringLiteral("translation")).toString() : QString();
  const int language = languages->findData(translation);
  // A stored code with no matching item falls back to index 0, the system default.
  languages->setCurrentIndex(language < 0 ? 0 : language);
  part<QCheckBox>("family_filter_checkbox")->setChecked(gui_bool("family_filter", true));
  part<QCheckBox>("use_monochrome_icon_checkbox")->setChecked(gui_bool("use_monochrome_icon", false));
  part<QCheckBox>("minimize_to_tray_checkbox")->setChecked(gui_bool("minimize_to_tray", false));
  part<QCheckBox>("channel_autocommit_checkbox")->setChecked(gui_bool("autocommit_enabled", true));
  part<QCheckBox>("disable_tags_checkbox")->setChecked(gui_bool("disable_tags", false));
  part<QCheckBox>("always_ask_location_checkbox")->setChecked(gui_bool("ask_download_settings", true));
  part<QCheckBox>("developer_mode_enabled_checkbox")->setChecked(gui_bool("debug", false));
  // This location is remembered so save_settings can tell whether the user changed it.
  saved_download_location_ = defaults.value(QStringLiteral("saveas")).toString();
  part<QLineEdit>("download_location_input")->setText(saved_download_location_);
  part<QCheckBox>("download_settings_anon_checkbox")->setChecked(defaults.value(QStringLiteral("anonymity_enabled")).toBool());
  part<QCheckBox>("download_settings_anon_seeding_checkbox")
      ->setChecked(defaults.value(QStringLiteral("safeseeding_enabled")).toBool());
  // Called directly because setChecked emits nothing when the state is unchanged. It runs after
  // the seeding box is set, so anonymity can override the loaded seeding value.
  on_anon_download_state_changed(part<QCheckBox>("download_settings_anon_checkbox")->isChecked());
  part<QCheckBox>("download_settings_add_to_channel_checkbox")
      ->setChecked(defaults.value(QStringLiteral("add_download_to_channel")).toBool());
  const bool watching = watch_folder.value(QStringLiteral("enabled")).toBool();
  part<QCheckBox>("watchfolder_enabled_checkbox")->setChecked(watching);
  part<QLineEdit>("watchfolder_location_input")->setText(watch_folder.value(QStringLiteral("directory")).toString());
  part("watchfolder_location_input")->setEnabled(watching);
  part("watchfolder_location_button")->setEnabled(watching);
  part<QLineEdit>("log_location_input")->setText(general.value(QStringLiteral("log_dir")).toString());

  // Connection.
  part<QComboBox>("lt_proxy_type_combobox")->setCurrentIndex(libtorrent.value(QStringLiteral("proxy_type")).toInt());
  // An empty value, or the ":" written for an empty host or port, fills both fields with empty
  // text.
  const auto [host, port] = split_pair(libtorrent.value(QStringLiteral("proxy_server")).toString());
  part<QLineEdit>("lt_proxy_server_input")->setText(host);
  part<QLineEdit>("lt_proxy_port_input")->setText(port);
  const auto [user, password] = split_credentials(libtorrent.value(QStringLiteral("proxy_auth")).toString());
  part<QLineEdit>("lt_proxy_username_input")->setText(user);
  part<QLineEdit>("lt_proxy_password_input")->setText(password);
  part<QCheckBox>("lt_utp_checkbox")->setChecked(libtorrent.value(QStringLiteral("utp")).toBool());
  const qint64 connections = libtorrent.value(QStringLiteral("max_connections_download")).toLongLong();
  // A negative count, which build_settings_body sends for 0, is shown as 0. Loading and saving
  // therefore round-trip.
  part<QLineEdit>("max_connections_download_input")->setText(QString::number(connections < 0 ? 0 : connections));

  // Bandwidth: bytes per second shown as KB/s, rounded down.
  part<QLineEdit>("upload_rate_limit_input")
      ->setText(QString::number(libtorrent.value(QStringLiteral("max_upload_rate")).toLongLong() / 1024));
  part<QLineEdit>("download_rate_limit_input")
      ->setText(QString::number(libtorrent.value(QStringLiteral("max_download_rate")).toLongLong() / 1024));

  // Seeding.
  const QString mode = defaults.value(QStringLiteral("seeding_mode")).toString();
  // Each radio button is checked only when its name equals the mode. An unknown or missing mode
  // leaves all four unchecked.
  for (const char* name : {"forever", "time", "never", "ratio"})
    find_child<QRadioButton>(form_, QStringLiteral("seeding_%1_radio").arg(QLatin1String(name)))
        ->setChecked(mode == QLatin1String(name));
  part<QLineEdit>("seeding_time_input")
      ->setText(format_seeding_time(std::llround(defaults.value(QStringLiteral("seeding_time")).toDouble())));
  auto* ratios = part<QComboBox>("seeding_ratio_combobox");
  const double ratio = defaults.value(QStringLiteral("seeding_ratio")).toDouble();
  // Picks the item whose text parses to the ratio within 1e-9. If no item matches, the combobox
  // keeps its current selection.
  for (int i = 0; i < ratios->count(); ++i)
    if (std::abs(ratios->itemText(i).toDouble() - ratio) < 1e-9) ratios->setCurrentIndex(i);

  // Anonymity.
  auto* hops = part<QSlider>("number_hops_slider");
  // When number_hops is missing, the slider gets 1 hop.
  hops->setValue(defaults.value(QStringLiteral("number_hops"), 1).toInt());
  // The label is set directly because setValue emits nothing when the slider already holds that
  // value.
  update_anonymity_costs_label(hops->value());

  // Debug.
  part<QCheckBox>("checkbox_enable_resource_log")->setChecked(resource_monitor.value(QStringLiteral("enabled")).toBool());
  auto* cpu = part<QSlider>("slider_cpu_level");
  cpu->setValue(resource_monitor.value(QStringLiteral("cpu_priority"), 1).toInt());
  // As with the hops label, the text is set directly rather than through the slider's signal.
  part<QLabel>("cpu_priority_value")->setText(tr_format("Current Priority = %1", {QString::number(cpu->value())}));
  part<QCheckBox>("checkbox_enable_network_statistics")->setChecked(vorn.value(QStringLiteral("statistics")).toBool());

  refresh_old_version_checkboxes();
  part("settings_tab")->show();
  part("settings_stacked_widget")->show();
  part("settings_save_button")->show();
  // Whatever tab was open before, filling the page marks the first tab button as selected.
  tabs_->select_tab_button(QString::fromLatin1(TAB_BUTTONS[0]));
}

std::optional<QVariantMap> SettingsPage::build_settings_body() {
  QVariantMap sections;
  // Every section starts as an empty map, so the body holds all of them even when a section gets
  // no values.
  for (const char* name : SECTIONS) sections.insert(QString::fromLatin1(name), QVariantMap());
  // QVariantMap values are held by copy, so each put reads a section out, adds the key and writes
  // the section back.
  const auto put = [&sections](const char* section, const char* key, const QVariant& value) {
    QVariantMap values = sections.value(QString::fromLatin1(section)).toMap();
    values.insert(QString::fromLatin1(key), value);
    sections.insert(QString::fromLatin1(section), values);
  };
  // Shows the error and returns an empty optional. Checks run in this order (proxy port,
  // connections, rates, seeding time), the first failure stops the build, and nothing is sent.
  const auto refuse = [this](const QString& title, const QString& text) {
    ConfirmationDialog::show_error(window(), title, text);
    return std::nullopt;
  };

  put("download_defaults", "saveas", part<QLineEdit>("download_location_input")->text());
  put("general", "log_dir", part<QLineEdit>("log_location_input")->text());
  const bool watching = part<QCheckBox>("watchfolder_enabled_checkbox")->isChecked();
  put("watch_folder", "enabled", watching);
  // The watch folder's directory is sent only while watching is on.
  if (watching) put("watch_folder", "directory", part<QLineEdit>("watchfolder_location_input")->text());

  // Proxy.
  put("libtorrent", "proxy_type", part<QComboBox>("lt_proxy_type_combobox")->currentIndex());
  const QString host = part<QLineEdit>("lt_proxy_server_input")->text().trimmed();
  const QString port = part<QLineEdit>("lt_proxy_port_input")->text().trimmed();
  // An empty port is allowed and gives the ":" form when joined. Otherwise it must be a whole
  // number from 0 to 65535.
  if (!port.isEmpty()) {
    bool whole = false;
    const int number = port.toInt(&whole);
    if (!whole || number < 0 || number > 65535)
      return refuse(tr_default("Invalid proxy port number"),
                    tr_default("You've entered an invalid format for the proxy port number. Please enter a whole number."));
  }
  put("libtorrent", "proxy_server", joined_or_colon(host, port));
  const QString user = part<QLineEdit>("lt_proxy_username_input")->text();
  const QString password = part<QLineEdit>("lt_proxy_password_input")->text();
  put("libtorrent", "proxy_auth", joined_or_colon(user, password));
  put("libtorrent", "utp", part<QCheckBox>("lt_utp_checkbox")->isChecked());

  const QString connections_text = part<QLineEdit>("max_connections_download_input")->text().trimmed();
  bool whole = false;
  qint64 connections = connections_text.toLongLong(&whole);
  // An empty field fails the conversion and is refused, just like a negative number.
  if (!whole || connections < 0)
    return refuse(tr_default("Invalid number of connections"),
                  tr_default("You've entered an invalid format for the maximum number of connections. Please enter a "
                             "whole number."));
  // A value of 0 is sent as -1; initialize_with_settings shows any negative value as 0.
  put("libtorrent", "max_connections_download", connections == 0 ? -1 : connections);

  // Rates: KB/s in the fields, bytes per second to the core; an empty field is not sent.
  for (const auto& [field, key] : {std::pair{"upload_rate_limit_input", "max_upload_rate"},
                                   std::pair{"download_rate_limit_input", "max_download_rate"}}) {
    const QString text = part<QLineEdit>(field)->text().trimmed();
    if (text.isEmpty()) continue;
    bool number = false;
    const double kilobytes = text.toDouble(&number);
    // Fractions of a byte are cut off: "1.5" gives 1536, and "0.4" gives trunc(409.6) = 409.
    const double bytes = std::trunc(kilobytes * 1024);
    // The rate must stay below the signed 32-bit limit. 2097151 KB/s is 2147482624 bytes and
    // passes; 2097152 KB/s is 2147483648 bytes and is refused. Text that is not a number, such as
    // "inf", is refused as well.
    if (!number || !std::isfinite(kilobytes) || bytes < 0 || bytes >= MAX_RATE_BYTES)
      return refuse(tr_default("Invalid value for bandwidth limit"),
                    tr_default("You've entered an invalid value for the maximum upload/download rate. \n"
                               "The rate is specified in KB/s and the value permitted is between 0 and 2097151 KB/s.\n"
                               "Note that the decimal values are truncated."));
    put("libtorrent", key, static_cast<qint64>(bytes));
  }

  // Seeding.
  QString mode = QStringLiteral("forever");
  for (const char* name : {"forever", "time", "never", "ratio"})
    if (find_child<QRadioButton>(form_, QStringLiteral("seeding_%1_radio").arg(QLatin1String(name)))->isChecked())
      mode = QLatin1String(name);
  put("download_defaults", "seeding_mode", mode);
  const auto seeding_time = parse_seeding_time(part<QLineEdit>("seeding_time_input")->text());
  if (!seeding_time)
    return refuse(tr_default("Invalid seeding time"),
                  tr_default("You've entered an invalid format for the seeding time (expected HH:MM)"));
  // The seconds are sent as a double, the form in which initialize_with_settings reads them back.
  put("download_defaults", "seeding_time", static_cast<double>(*seeding_time));
  put("download_defaults", "seeding_ratio", part<QComboBox>("seeding_ratio_combobox")->currentText().toDouble());

  put("download_defaults", "anonymity_enabled", part<QCheckBox>("download_settings_anon_checkbox")->isChecked());
  put("download_defaults", "safeseeding_enabled", part<QCheckBox>("download_settings_anon_seeding_checkbox")->isChecked());
  put("download_defaults", "add_download_to_channel",
      part<QCheckBox>("download_settings_add_to_channel_checkbox")->isChecked());
  put("download_defaults", "number_hops", part<QSlider>("number_hops_slider")->value());
  // This value is always sent as false; no control on the page sets it.
  put("tunnel_community", "exitnode_enabled", false);
  put("resource_monitor", "enabled", part<QCheckBox>("checkbox_enable_resource_log")->isChecked());
  put("resource_monitor", "cpu_priority", part<QSlider>("slider_cpu_level")->value());
  put("vorn", "statistics", part<QCheckBox>("checkbox_enable_network_statistics")->isChecked());
  return sections;
}

bool SettingsPage::save_settings() {
  // Returns true once the POST has been sent, not once the core has accepted it. It returns false
  // if the form is missing, a value was refused, or no request manager exists.
  if (!form_) return false;
  const auto body = build_settings_body();
  if (!body) return false;
  const QString location = part<QLineEdit>("download_location_input")->text();
  // A new, non-empty download location is added to the recent locations before the POST is sent,
  // even if the POST later fails.
  if (gui_settings_ && location != saved_download_location_ && !location.isEmpty()) {
    add_recent_download_location(*gui_settings_, location);
    sync_gui_settings(*gui_settings_);
  }
  auto* manager = RequestManager::shared();
  if (!manager) return false;
  RequestOptions options;
  options.data = *body;
  options.context = this;
  // The body is captured by copy, so the callback keeps the values that were actually sent.
  manager->post(QStringLiteral("settings"), [this, sent = *body](const QVariant&) { on_settings_saved(sent); }, options);
  return true;
}

void SettingsPage::on_settings_saved(const QVariantMap&) {
  if (gui_settings_) {
    const auto store = [this](const char* key, const char* box) {
      gui_settings_->setValue(QString::fromLatin1(key), part<QCheckBox>(box)->isChecked());
    };
    // The five immediate preferences are written again here. disable_tags and
    // ask_download_settings are written only at this point, so they change only with a successful
    // save.
    store("family_filter", "family_filter_checkbox");
    store("use_monochrome_icon", "use_monochrome_icon_checkbox");
    store("minimize_to_tray", "minimize_to_tray_checkbox");
    store("autocommit_enabled", "channel_autocommit_checkbox");
    store("disable_tags", "disable_tags_checkbox");
    store("ask_download_settings", "always_ask_location_checkbox");
    const QString language = part<QComboBox>("language_selector")->currentData().toString();
    // The system default leaves no stored choice; a new language applies at the next start.
    if (language.isEmpty()) gui_settings_->remove(QStringLiteral("translation"));
    else gui_settings_->setValue(QStringLiteral("translation"), language);
    sync_gui_settings(*gui_settings_);
  }
  // The shown location becomes the saved one, so saving again without editing it records no recent
  // location.
  saved_download_location_ = part<QLineEdit>("download_location_input")->text();
  emit tray_message(tr_default("Corvane settings"), tr_default("Settings saved"));
  if (auto* manager = RequestManager::shared()) {
    RequestOptions options;
    // Errors from this refetch are not captured; if it fails, settings_ stays as it was and
    // settings_edited is not emitted.
    options.capture_errors = false;
    options.context = this;
    manager->get(QStringLiteral("settings"), [this](const QVariant& result) {
      settings_ = result.toMap().value(QStringLiteral("settings")).toMap();
      emit settings_edited();
    }, options);
  }
}

void SettingsPage::refresh_old_version_checkboxes() {
  if (!form_) return;
  auto* current = part<QCheckBox>("state_dir_current");
  auto* list = part("state_dir_list");
  // Old boxes are only scheduled for deletion, so they stay children of the list until the event
  // loop runs.
  for (auto* box : list->findChildren<QCheckBox*>(QString(), Qt::FindDirectChildrenOnly)) box->deleteLater();
  if (!version_history_) {
    current->setText(tr_default("No state directory information"));
    return;
  }
  const auto& code = version_history_->code_version();
  current->setText(QStringLiteral("%1   %2")
                       .arg(QString::fromStdString(code.directory().string()), format_size(static_cast<double>(code.calc_state_size()))));
  // The running version's box is always checked (and disabled from setup), which marks it as kept.
  current->setChecked(true);
  const auto root = version_history_->root_state_dir();
  int index = 0;
  for (const auto& name : version_history_->get_disposable_state_directories()) {
    const auto path = root / name;
    auto* box = new QCheckBox(QStringLiteral("%1   %2").arg(QString::fromStdString(path.string()),
                                                            format_size(static_cast<double>(corvane::path_size(path)))),
                              list);
    // Boxes are named state_dir_checkbox_0, _1 and so on, in the order the history lists the
    // directories.
    box->setObjectName(QStringLiteral("state_dir_checkbox_%1").arg(index++));
    // The full path is kept on the box; remove_old_state_dirs turns it back into a name relative
    // to the root.
    box->setProperty("state_dir", QString::fromStdString(path.string()));
    list->layout()->addWidget(box);
  }
}

void SettingsPage::remove_old_state_dirs() {
  // Does nothing without a version history.
  if (!version_history_) return;
  const QString root = QString::fromStdString(version_history_->root_state_dir().string());
  QStringList chosen;
  for (auto* box : part("state_dir_list")->findChildren<QCheckBox*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!box->isChecked() || box->property("deleted").toBool()) continue;
    // Only checked boxes whose path lies under the root are kept, and they are kept as relative
    // names; a box whose path maps outside the root is left out without notice.
    if (const auto relative = relative_to_root(box->property("state_dir").toString(), root)) chosen << *relative;
  }
  if (chosen.isEmpty()) {
    ConfirmationDialog::show_message(window(), tr_default("No versions selected"), tr_default("Select a version to delete."),
                                     tr_default("Close"));
    return;
  }
  QString listing;
  // Names are HTML-escaped before they go into the confirmation text.
  for (const auto& name : chosen) listing += QStringLiteral("\n- ") + html_escape(name);
  auto* question = new ConfirmationDialog(
      window(), tr_default("Confirm delete older versions?"),
      tr_default("Are you sure to remove the selected versions? \nYou can not undo this action.") +
          QStringLiteral("\n\n") + tr_default(" Versions: ") + listing,
      {{tr_default("No"), ButtonKind::Normal}, {tr_default("Yes"), ButtonKind::Confirm}});
  question->setObjectName(QStringLiteral("remove_state_dirs_dialog"));
  connect(question, &ConfirmationDialog::button_clicked, this, [this, question, chosen](int button) {
    question->close_dialog();
    // Button 1 is "Yes", the second button in the list. The history is checked again because it
    // may have been replaced while the dialog was open.
    if (button != 1 || !version_history_) return;
    std::vector<std::string> names;
    for (const auto& name : chosen) names.push_back(name.toStdString());
    const auto removed = version_history_->remove_state_dirs(names);
    // The log compares how many directories the history reports as removed with how many were
    // asked for.
    log()->info("Removed {} of {} old state directories", removed.size(), names.size());
    // The list is rebuilt so removed directories drop out and sizes are read again.
    refresh_old_version_checkboxes();
  });
  question->show();
}

}  // namespace corvane::gui
