/*
 * Shows the contents of a channel, a collection or a search root in a table, and lets the user
 * walk into nested channels and folders and back out. Each level is a RemoteTableModel in
 * channels_stack_, root first. Only the top model is bound to the table controller and has its
 * signals connected, and the breadcrumbs, back button and other controls are redrawn from its
 * channel_info. initialize_content_page must run once before use, because it creates the
 * controller and makes the connections. For personal channels the page also adds torrents through
 * the request manager and commits changes, either on a timer or through the commit button.
 */
#include "gui/widgets/channel_contents_widget.hpp"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QToolTip>

#include "common/logging.hpp"
#include "gui/dialogs/add_to_channel_dialog.hpp"
#include "gui/dialogs/confirmation_dialog.hpp"
#include "gui/dialogs/new_channel_dialog.hpp"
#include "gui/gui_settings.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/content_items.hpp"
#include "gui/widgets/channel_description_widget.hpp"
#include "gui/widgets/content_host.hpp"
#include "gui/widgets/content_table_view.hpp"
#include "gui/widgets/corvane_action_menu.hpp"
#include "gui/widgets/subscriptions_widget.hpp"
#include "gui/widgets/table_content_model.hpp"
#include "gui/widgets/table_view_controllers.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("ChannelContentsWidget");
  return logger;
}

// Prefix of the breadcrumb link targets; the rest of the href is the stack level to return to.
const QString LEVEL_LINK = QStringLiteral("level:");

// An item counts as changed when its status is new, to-delete or updated; an item without a status
// never does.
bool dirty_status(const QVariantMap& item) {
  if (!item.contains(QStringLiteral("status"))) return false;
  const int status = item.value(QStringLiteral("status")).toInt();
  return status == STATUS_NEW || status == STATUS_TODELETE || status == STATUS_UPDATED;
}

}  // namespace

// The commit timer is a child of the widget, so Qt deletes it together with the page.
ChannelContentsWidget::ChannelContentsWidget(QWidget* parent) : QWidget(parent), commit_timer_(new QTimer(this)) {
  load_form_into(QStringLiteral("torrents_list.ui"), this);
  content_table_ = find_child<CorvaneContentTableView>(this, QStringLiteral("content_table"));
  category_selector_ = find_child<QComboBox>(this, QStringLiteral("category_selector"));
  filter_input_ = find_child<QLineEdit>(this, QStringLiteral("channel_torrents_filter_input"));
  back_button_ = find_child<QToolButton>(this, QStringLiteral("channel_back_button"));
  name_label_ = find_child<QLabel>(this, QStringLiteral("channel_name_label"));
  state_label_ = find_child<QLabel>(this, QStringLiteral("channel_state_label"));
  num_torrents_label_ = find_child<QLabel>(this, QStringLiteral("channel_num_torrents_label"));
  subscription_widget_ = find_child<SubscriptionsWidget>(this, QStringLiteral("subscription_widget"));
  description_ = find_child<ChannelDescriptionWidget>(this, QStringLiteral("channel_description_container"));
  edit_bar_ = find_child<QWidget>(this, QStringLiteral("edit_channel_contents_top_bar"));
  new_channel_button_ = find_child<QPushButton>(this, QStringLiteral("new_channel_button"));
  options_button_ = find_child<QPushButton>(this, QStringLiteral("channel_options_button"));
  commit_bar_ = find_child<QWidget>(this, QStringLiteral("commit_control_bar"));
  commit_button_ = find_child<QPushButton>(this, QStringLiteral("edit_channel_commit_button"));
  explanation_button_ = find_child<QToolButton>(this, QStringLiteral("explanation_tooltip_button"));
  // The breadcrumb label holds links, so it needs rich text; the state label stays plain, so a
  // state text is never read as markup.
  name_label_->setTextFormat(Qt::RichText);
  state_label_->setTextFormat(Qt::PlainText);
  commit_timer_->setSingleShot(true);
  // These parts depend on the current model, so they start hidden and update_labels shows them as
  // it needs.
  for (QWidget* part : std::initializer_list<QWidget*>{commit_bar_, edit_bar_, description_, explanation_button_,
                                                       subscription_widget_, state_label_, num_torrents_label_,
                                                       back_button_})
    part->hide();
  // Default factory, used until initialize_with_channel replaces it. It reads hide_xxx_ each time
  // it makes a model, so models made after initialize_content_page get the configured value.
  model_factory_ = [this](const QVariantMap& channel) -> RemoteTableModel* {
    auto* model = new ChannelContentModel(channel);
    model->hide_xxx = hide_xxx_;
    return model;
  };
}

// The controller is detached first, then every model still on the stack is deleted at once.
ChannelContentsWidget::~ChannelContentsWidget() {
  if (controller_) controller_->unset_model();
  for (RemoteTableModel* model : channels_stack_) delete model;
}

void ChannelContentsWidget::initialize_content_page(ContentHost* host, bool autocommit_enabled, bool hide_xxx,
                                                    ControllerKind controller, const QStringList& categories) {
  // Later calls are ignored, so the connections and the options menu are made only once.
  if (initialized_) return;
  initialized_ = true;
  host_ = host;
  autocommit_enabled_ = autocommit_enabled;
  hide_xxx_ = hide_xxx;
  categories_ = categories;
  content_table_->set_host(host);
  subscription_widget_->set_host(host);

  category_selector_->addItems(categories);
#ifdef Q_OS_LINUX
  // Adds an emoji font after the current family so that on Linux the category long names, which
  // begin with an emoji, can draw it.
  QFont emoji = category_selector_->font();
  emoji.setFamilies({emoji.family(), QStringLiteral("Noto Color Emoji")});
  category_selector_->setFont(emoji);
#endif
  connect(category_selector_, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &ChannelContentsWidget::on_category_selector_changed);
  // Back always goes one level up; at the root update_navigation hides the button, and
  // go_back_to_level ignores -1.
  connect(back_button_, &QToolButton::clicked, this, [this] { go_back_to_level(level() - 1); });
  connect(name_label_, &QLabel::linkActivated, this, &ChannelContentsWidget::on_breadcrumb_clicked);
  // The popular page gets its own controller kind, and every other page uses the general one.
  if (controller == ControllerKind::Popular)
    controller_ = std::make_unique<PopularContentTableViewController>(content_table_, filter_input_, this);
  else
    controller_ = std::make_unique<ContentTableViewController>(content_table_, filter_input_, this);
  // With autocommit the first commit runs after the start delay, and later ones run after changes.
  if (autocommit_enabled_) {
    connect(commit_timer_, &QTimer::timeout, this, &ChannelContentsWidget::commit_channels);
    commit_timer_->start(AUTOCOMMIT_START_DELAY_MS);
  }
  connect(new_channel_button_, &QPushButton::clicked, this, &ChannelContentsWidget::on_new_channel_clicked);
  connect(content_table_, &CorvaneContentTableView::channel_clicked, this, &ChannelContentsWidget::on_channel_clicked);
  connect(commit_button_, &QPushButton::clicked, this, &ChannelContentsWidget::commit_channels);

  // The options menu offers three ways to add torrents to the personal channel; each action has an
  // object name so it can be found by name.
  auto* options = new CorvaneActionMenu(this);
  options->setObjectName(QStringLiteral("channel_options_menu"));
  options->addAction(tr_default("Add .torrent file"), this, &ChannelContentsWidget::on_add_torrent_file)
      ->setObjectName(QStringLiteral("add_torrent_file_to_channel_action"));
  options->addAction(tr_default("Add torrent(s) directory"), this, &ChannelContentsWidget::on_add_torrents_directory)
      ->setObjectName(QStringLiteral("add_torrents_dir_to_channel_action"));
  options->addAction(tr_default("Add URL/magnet links"), this, &ChannelContentsWidget::on_add_torrent_link)
      ->setObjectName(QStringLiteral("add_torrent_link_to_channel_action"));
  options_button_->setMenu(options);

  connect(description_, &ChannelDescriptionWidget::description_changed, this, [this] {
    // A new description or thumbnail is a change to commit.
    if (RemoteTableModel* current = model()) current->channel_info.insert(QStringLiteral("dirty"), true);
    // Every change restarts the single-shot timer, so a burst of edits leads to one commit after
    // the last of them.
    if (autocommit_enabled_) commit_timer_->start(CHANNEL_COMMIT_DELAY_MS);
    update_labels();
  });
  // Showing or hiding the description changes the table's space, so the table is refreshed.
  connect(description_, &ChannelDescriptionWidget::visibility_changed, this, [this] { run_brain_dead_refresh(); });
  // Scrolling may hide or bring back the description; see on_table_scrolled.
  connect(content_table_->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChannelContentsWidget::on_table_scrolled);
}

// Shows the explanation button with `text` as its tooltip, and a click shows the same text just
// below the button.
void ChannelContentsWidget::show_explanation(const QString& text) {
  explanation_button_->setToolTip(text);
  explanation_button_->show();
  connect(explanation_button_, &QToolButton::clicked, this, [this, text] {
    QToolTip::showText(explanation_button_->mapToGlobal(QPoint(0, explanation_button_->height())), text, explanation_button_);
  });
}

// The current model is the top of the stack; it is null before any root model is set.
RemoteTableModel* ChannelContentsWidget::model() const {
  return channels_stack_.empty() ? nullptr : channels_stack_.back();
}
RemoteTableModel* ChannelContentsWidget::root_model() const {
  return channels_stack_.empty() ? nullptr : channels_stack_.front();
}

// ---- Navigation ----

void ChannelContentsWidget::initialize_root_model(RemoteTableModel* root) {
  // Unbinds the current model and schedules every old level for deletion before the new root
  // becomes level 0; deleteLater defers the deletion to the event loop.
  disconnect_model();
  if (controller_) controller_->unset_model();
  for (RemoteTableModel* old : channels_stack_) old->deleteLater();
  channels_stack_.clear();
  push_model(root);
}

void ChannelContentsWidget::initialize_root_model_from_channel_info(const QVariantMap& channel) {
  // A channel in the Preview state always gets a ChannelPreviewModel, whatever model_factory_
  // would make.
  if (channel.value(QStringLiteral("state")).toString() == STATE_PREVIEW) {
    auto* preview = new ChannelPreviewModel(channel);
    preview->hide_xxx = hide_xxx_;
    initialize_root_model(preview);
  } else {
    initialize_root_model(model_factory_(channel));
  }
}

void ChannelContentsWidget::initialize_with_channel(const QVariantMap& channel) {
  // The factory chosen here makes every level pushed later, so walking into a personal channel's
  // folders keeps making personal models. autocommit_enabled_ is read at each call and selects the
  // simplified variant.
  if (is_personal(channel)) {
    model_factory_ = [this](const QVariantMap& info) -> RemoteTableModel* {
      if (autocommit_enabled_) return new SimplifiedPersonalChannelsModel(info);
      return new PersonalChannelsModel(info);
    };
  } else {
    model_factory_ = [this](const QVariantMap& info) -> RemoteTableModel* {
      auto* model = new ChannelContentModel(info);
      model->hide_xxx = hide_xxx_;
      return model;
    };
  }
  initialize_root_model_from_channel_info(channel);
}

void ChannelContentsWidget::on_channel_clicked(const QVariantMap& channel) {
  // Clicks on plain torrents are ignored; only channel torrents and collections open a new level.
  if (!is_channel_or_collection(channel)) return;
  if (channel.value(QStringLiteral("state")).toString() == STATE_PREVIEW) {
    auto* preview = new ChannelPreviewModel(channel);
    preview->hide_xxx = hide_xxx_;
    push_model(preview);
  } else {
    push_model(model_factory_(channel));
  }
  content_table_->setFocus();
}

void ChannelContentsWidget::push_model(RemoteTableModel* new_model) {
  // A null model from the factory leaves the stack unchanged.
  if (!new_model) return;
  disconnect_model();
  if (controller_) controller_->unset_model();
  // The widget becomes the model's Qt parent, and the stack keeps it until go_back_to_level or
  // initialize_root_model deletes it.
  new_model->setParent(this);
  channels_stack_.push_back(new_model);
  connect_model(new_model);
  // A new level starts with no category, no text filter and the default sort indicator; signals
  // are blocked there, so resetting the controls does not trigger a query.
  reset_controls();
  bind_current_model();
  // A query starts only for a model that has not loaded, has no query running and has no rows, so
  // a model that already has data is not fetched twice.
  if (!new_model->loaded && !new_model->query_in_flight() && new_model->rowCount() == 0) new_model->perform_query();
}

void ChannelContentsWidget::go_back_to_level(int target) {
  // Out-of-range targets do nothing; e.g. with levels 0 to 2, a target of 3 or -1 is ignored.
  if (target < 0 || target > level()) return;
  // Choosing the current level reloads it with its own filters and the default sort.
  if (target == level()) {
    reset_view(model()->text_filter, model()->category_filter);
    return;
  }
  disconnect_model();
  if (controller_) controller_->unset_model();
  // Levels above the target are popped and deleted later; e.g. going from level 3 to level 1
  // removes the models at 3 and 2.
  while (level() > target) {
    channels_stack_.back()->deleteLater();
    channels_stack_.pop_back();
  }
  // The remaining top model keeps its own filters, so the controls are set from it rather than
  // reset.
  RemoteTableModel* current = model();
  connect_model(current);
  // The filter controls show what the model filters by.
  const bool category_blocked = category_selector_->blockSignals(true);
  // Falls back to index 0 ("All") when the model's category is not in this page's list; e.g.
  // "Channels" on a page without that entry gives max(0, -1) = 0.
  int category_index = 0;
  if (current->category_filter == CATEGORY_CHANNELS) {
    category_index = std::max(0, categories_.indexOf(CATEGORY_CHANNELS));
  } else if (const auto category = find_category(current->category_filter)) {
    category_index = std::max(0, categories_.indexOf(category->long_name()));
  }
  category_selector_->setCurrentIndex(category_index);
  category_selector_->blockSignals(category_blocked);
  filter_input_->setText(current->text_filter);
  bind_current_model();
}

void ChannelContentsWidget::connect_model(RemoteTableModel* current) {
  // Each connection is stored so that disconnect_model can cut exactly these when the level
  // changes. The node-info link exists only when the host has an events manager.
  model_connections_ << connect(current, &RemoteTableModel::info_changed, this, &ChannelContentsWidget::on_model_info_changed);
  model_connections_ << connect(current, &RemoteTableModel::query_complete, this,
                                &ChannelContentsWidget::model_query_completed);
  if (host_ && host_->events_manager())
    model_connections_ << connect(host_->events_manager(), &EventRequestManager::node_info_updated, current,
                                  &RemoteTableModel::update_node_info);
}

void ChannelContentsWidget::disconnect_model() {
  for (const auto& connection : std::as_const(model_connections_)) disconnect(connection);
  model_connections_.clear();
}

// Binds the controller to the top model, then clears per-level view state. Clearing the described
// identity makes update_labels set up the description again for the new channel.
void ChannelContentsWidget::bind_current_model() {
  if (!controller_) return;
  controller_->set_model(model());
  // Tags are shown unless the GUI setting disable_tags is true; without a host or settings they
  // are shown.
  content_table_->set_tags_shown(
      !(host_ && host_->gui_settings() && get_bool_setting(*host_->gui_settings(), QStringLiteral("disable_tags"), false)));
  description_hidden_by_scroll_ = false;
  described_identity_.clear();
  update_labels();
  run_brain_dead_refresh();
}

void ChannelContentsWidget::reset_controls() {
  const bool category_blocked = category_selector_->blockSignals(true);
  category_selector_->setCurrentIndex(0);
  category_selector_->blockSignals(category_blocked);
  const bool filter_blocked = filter_input_->blockSignals(true);
  filter_input_->clear();
  filter_input_->blockSignals(filter_blocked);
  if (controller_) controller_->reset_sort_indicator();
}

// Sets the model's filters and reloads it. The text box is updated without emitting signals, and
// the category selector is left as it is.
void ChannelContentsWidget::reset_view(const QString& text_filter, const QString& category_filter) {
  RemoteTableModel* current = model();
  if (!current) return;
  current->text_filter = text_filter;
  current->category_filter = category_filter;
  const bool filter_blocked = filter_input_->blockSignals(true);
  filter_input_->setText(text_filter);
  filter_input_->blockSignals(filter_blocked);
  if (controller_) controller_->reset_sort_indicator();
  current->set_default_sort();
  current->reset();
}

// Index 0 ("All") clears the filter, "Channels" is kept as it is, and any other entry is stored by
// its category code, e.g. "<emoji> <code>" becomes "<code>". A text that matches no category also
// gives an empty filter.
void ChannelContentsWidget::on_category_selector_changed(int index) {
  RemoteTableModel* current = model();
  if (!current || index < 0) return;
  QString filter;
  const QString text = category_selector_->itemText(index);
  if (index == 0) filter.clear();
  else if (text == CATEGORY_CHANNELS) filter = CATEGORY_CHANNELS;
  else if (const auto category = find_category(text)) filter = category->code;
  // An unchanged filter does not reload the model.
  if (filter == current->category_filter) return;
  current->category_filter = filter;
  current->reset();
}

void ChannelContentsWidget::on_breadcrumb_clicked(const QString& link) {
  // Only "level:<n>" links are handled, and a non-numeric n is ignored.
  if (!link.startsWith(LEVEL_LINK)) return;
  bool ok = false;
  const int target = link.mid(LEVEL_LINK.size()).toInt(&ok);
  if (ok) go_back_to_level(target);
}

// Empty unless the root level is a search-results model.
QString ChannelContentsWidget::format_search_title() const {
  if (const auto* search = qobject_cast<const SearchResultsModel*>(root_model())) return search->title();
  return {};
}

// Uses a search model's title for a search level and the channel name for every other level,
// joined by " / ".
QString ChannelContentsWidget::breadcrumbs_text() const {
  QStringList names;
  for (std::size_t i = 0; i < channels_stack_.size(); ++i) {
    const auto* search = qobject_cast<const SearchResultsModel*>(channels_stack_[i]);
    names << (search ? search->title() : channels_stack_[i]->channel_info.value(QStringLiteral("name")).toString());
  }
  return names.join(QStringLiteral(" / "));
}

void ChannelContentsWidget::update_navigation() {
  back_button_->setVisible(level() > 0);
  QStringList names;
  for (std::size_t i = 0; i < channels_stack_.size(); ++i) {
    const auto* search = qobject_cast<const SearchResultsModel*>(channels_stack_[i]);
    names << (search ? search->title() : channels_stack_[i]->channel_info.value(QStringLiteral("name")).toString());
  }
  // When the names do not fit, those on the left give way to a single "...".
  const QFontMetrics metrics(name_label_->font());
  // At least 100 pixels are assumed, so a label that is not laid out yet does not drop every name
  // but the last.
  const int available = std::max(100, name_label_->width());
  int first_shown = 0;
  const auto width_from = [&](int first) {
    QString plain = first > 0 ? QStringLiteral("... / ") : QString();
    plain += names.mid(first).join(QStringLiteral(" / "));
    return metrics.horizontalAdvance(plain);
  };
  while (first_shown < names.size() - 1 && width_from(first_shown) > available) ++first_shown;
  const QString separator = QStringLiteral("<span style=\"color:#aaa\"> / </span>");
  QStringList links;
  // The "..." link leads to the level just before the first shown one; e.g. with levels 0 to 4 and
  // first_shown 3, it targets level 2.
  if (first_shown > 0)
    links << QStringLiteral("<a style=\"color:white; text-decoration:none\" href=\"%1%2\">...</a>")
                 .arg(LEVEL_LINK)
                 .arg(first_shown - 1);
  for (int i = first_shown; i < names.size(); ++i)
    links << QStringLiteral("<a style=\"color:white; text-decoration:none\" href=\"%1%2\">%3</a>")
                 .arg(LEVEL_LINK)
                 .arg(i)
                 .arg(html_escape(names[i]));
  name_label_->setText(links.join(separator));
}

void ChannelContentsWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Fits the breadcrumbs to the new width.
  if (!channels_stack_.empty()) update_navigation();
}

// Redraws the controls from the top model's channel_info: which bars and buttons show, the
// description, the state, the subscription and the item counts.
void ChannelContentsWidget::update_labels() {
  RemoteTableModel* current = model();
  if (!current) return;
  update_navigation();
  const QVariantMap& info = current->channel_info;
  const int type = item_type(info);
  const bool folder = type == COLLECTION_NODE;
  const bool personal = is_personal(info);
  const bool root = level() == 0;
  const bool legacy = info.value(QStringLiteral("state")).toString() == STATE_LEGACY;
  const bool discovered = qobject_cast<DiscoveredChannelsModel*>(current) != nullptr;
  const bool personal_model = qobject_cast<PersonalChannelsModel*>(current) != nullptr;
  const bool channel = type == CHANNEL_TORRENT;

  // Channel torrents show the description when they have one or a thumbnail; in a
  // personal-channels model it shows even without either flag.
  const bool show_description = channel && (info.value(QStringLiteral("description_flag")).toBool() ||
                                            info.value(QStringLiteral("thumbnail_flag")).toBool() || personal_model);
  if (show_description) {
    const QString identity = item_identity(info);
    // The description is set up again only when the channel identity changes, so repeated label
    // updates do not reload it.
    if (identity != described_identity_) {
      described_identity_ = identity;
      description_->initialize_with_channel(info.value(QStringLiteral("public_key")).toString(),
                                            info.value(QStringLiteral("id")).toLongLong(), personal && personal_model);
    }
  } else {
    described_identity_.clear();
    // Hiding changes the table's space, hence the refresh; a description that is already hidden is
    // left alone.
    if (description_->isVisibleTo(this)) {
      description_->hide();
      run_brain_dead_refresh();
    }
  }

  // The category filter is hidden at the root of discovered-channels and personal-channels pages.
  category_selector_->setVisible(!(root && (discovered || personal_model)));
  edit_bar_->setVisible(personal);
  // Inside a channel or folder the button makes a folder; elsewhere it makes a channel.
  new_channel_button_->setText(!channel && !folder ? tr_default("NEW CHANNEL") : tr_default("NEW FOLDER"));
  new_channel_button_->setVisible(personal && personal_model);
  // Adding torrents is offered in personal models, except at a root that is not a channel.
  options_button_->setVisible(personal && personal_model && !(root && !channel));

  state_label_->setText(info.value(QStringLiteral("state")).toString());
  // The state shows only for non-personal entries that have one, and not at a root that is not a
  // channel.
  state_label_->setVisible(!(root && !channel) && !personal && !state_label_->text().isEmpty());

  const bool subscribable = channel && !personal && !folder && !legacy;
  subscription_widget_->setVisible(subscribable);
  if (subscribable) subscription_widget_->update_subscribe_button(info);

  // The commit bar shows only without autocommit, for a personal entry marked dirty.
  commit_bar_->setVisible(personal && !autocommit_enabled_ && info.value(QStringLiteral("dirty")).toBool());

  // With both counts the label reads "total/torrents items", e.g. "12/40 items"; with total alone
  // it reads "12 items"; without total it is hidden.
  if (info.contains(QStringLiteral("total")) && info.contains(QStringLiteral("torrents"))) {
    num_torrents_label_->setText(tr_format("%1/%2 items", {QString::number(info.value(QStringLiteral("total")).toLongLong()),
                                                           QString::number(info.value(QStringLiteral("torrents")).toLongLong())}));
    num_torrents_label_->show();
  } else if (info.contains(QStringLiteral("total"))) {
    num_torrents_label_->setText(tr_format("%1 items", {QString::number(info.value(QStringLiteral("total")).toLongLong())}));
    num_torrents_label_->show();
  } else {
    num_torrents_label_->hide();
  }
}

// Skipped while the page is hidden.
void ChannelContentsWidget::run_brain_dead_refresh() {
  if (controller_ && isVisible()) controller_->brain_dead_refresh();
}

void ChannelContentsWidget::on_table_scrolled(int value) {
  // Does nothing when the description is empty and not being edited.
  if (!description_->has_content() && !description_->edit_mode()) return;
  QScrollBar* bar = content_table_->verticalScrollBar();
  // The description hides only past 10 on a scroll bar whose maximum exceeds 100, so short tables
  // never lose it; it comes back only if scrolling hid it.
  const bool scrolled_down = value > 10 && bar->maximum() > 100;
  if (scrolled_down && description_->isVisible()) {
    description_hidden_by_scroll_ = true;
    description_->hide();
  } else if (!scrolled_down && description_hidden_by_scroll_) {
    description_hidden_by_scroll_ = false;
    description_->show();
  }
}

// ---- Changes and commits ----

void ChannelContentsWidget::on_model_info_changed(const QVariantList& items) {
  // A dirty status on any item schedules a commit. A deleted item, or a changed channel or
  // collection, clears the add-to-channel tree. Any channel torrent makes the host reload its
  // channels.
  bool dirty = false;
  bool structure_changed = false;
  bool channels_changed = false;
  for (const QVariant& value : items) {
    const QVariantMap item = value.toMap();
    const bool item_dirty = dirty_status(item);
    dirty = dirty || item_dirty;
    structure_changed = structure_changed || item.value(QStringLiteral("state")).toString() == QStringLiteral("Deleted") ||
                        (is_channel_or_collection(item) && item_dirty);
    channels_changed = channels_changed || item_type(item) == CHANNEL_TORRENT;
  }
  if (channels_changed && host_) host_->load_channels();
  if (structure_changed && host_ && host_->add_to_channel_dialog()) host_->add_to_channel_dialog()->clear_channels_tree();
  if (autocommit_enabled_ && dirty) commit_timer_->start(CHANNEL_COMMIT_DELAY_MS);
  RemoteTableModel* current = model();
  // The top model is marked dirty only when it is a personal entry, and that flag drives the
  // commit bar in update_labels.
  if (current && dirty && is_personal(current->channel_info)) current->channel_info.insert(QStringLiteral("dirty"), true);
  update_labels();
}

// Posts the commit for the personal channel with this widget as the request context;
// on_commit_reply handles the reply.
void ChannelContentsWidget::commit_channels() {
  RequestManager* manager = RequestManager::shared();
  if (!manager) return;
  RequestOptions options;
  options.context = this;
  manager->post(QStringLiteral("channels/mychannel/0/commit"), [this](const QVariant& result) { on_commit_reply(result); },
                options);
}

void ChannelContentsWidget::on_commit_reply(const QVariant& result) {
  // A reply without a true success leaves the dirty flag and the commit bar as they were.
  if (!result.toMap().value(QStringLiteral("success")).toBool()) return;
  if (!autocommit_enabled_) commit_bar_->hide();
  RemoteTableModel* current = model();
  if (!current) return;
  const bool was_dirty = current->channel_info.value(QStringLiteral("dirty")).toBool();
  current->channel_info.insert(QStringLiteral("dirty"), false);
  // A personal model that had changes reloads after a successful commit.
  if (was_dirty && is_personal(current->channel_info)) current->reset();
  update_labels();
}

void ChannelContentsWidget::on_new_channel_clicked() {
  // Only a personal-channels model can create channels or folders. The callback looks up the top
  // model again when the name is given, so it acts on whatever level is current then.
  auto* personal = qobject_cast<PersonalChannelsModel*>(model());
  if (!personal || !host_) return;
  auto* dialog = new NewChannelDialog(host_->dialog_parent(), [this](const QString& name) {
    if (auto* current = qobject_cast<PersonalChannelsModel*>(model())) current->create_new_channel(name);
  });
  dialog->setObjectName(QStringLiteral("new_channel_dialog"));
  dialog_ = dialog;
}

void ChannelContentsWidget::show_dialog(DialogContainer* dialog) {
  dialog_ = dialog;
  dialog->show();
}

// Sends `body` to the collection whose id is the top model's id, e.g. id 7 gives
// "collections/mychannel/7/torrents"; on_torrents_added handles the reply.
void ChannelContentsWidget::add_to_personal_channel(const QVariantMap& body) {
  RequestManager* manager = RequestManager::shared();
  RemoteTableModel* current = model();
  if (!manager || !current) return;
  RequestOptions options;
  options.context = this;
  options.data = body;
  manager->put(QStringLiteral("collections/mychannel/%1/torrents").arg(current->channel_info.value(QStringLiteral("id")).toLongLong()),
               [this](const QVariant& result) { on_torrents_added(result); }, options);
}

void ChannelContentsWidget::on_torrents_added(const QVariant& result) {
  const QVariant added = result.toMap().value(QStringLiteral("added"));
  // A reply without "added" is ignored.
  if (!added.isValid()) return;
  QVariantList items;
  // A list is taken as the added items and a single map as one item; anything else (a count)
  // counts as one new item, so a commit is still scheduled.
  if (added.type() == QVariant::List) items = added.toList();
  else if (added.type() == QVariant::Map) items << added;
  else items << QVariantMap{{"status", STATUS_NEW}};  // a count: one new item
  on_model_info_changed(items);
  // Reloads the top model so the added entries appear.
  if (RemoteTableModel* current = model()) current->reset();
}

void ChannelContentsWidget::on_add_torrent_file() {
  auto* dialog = new QFileDialog(this, tr_default("Please select the .torrent file"), QDir::homePath(),
                                 tr_default("Torrent files (*.torrent)"));
  dialog->setObjectName(QStringLiteral("channel_torrent_file_dialog"));
  // The dialog deletes itself when closed, opens without blocking and allows several files to be
  // picked.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  // Each selected file is read whole and sent base64-encoded in its own request; unreadable files
  // are logged and skipped.
  connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
    for (const QString& path : files) {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) {
        log()->warn("Cannot read the torrent file {}: {}", path, file.errorString());
        continue;
      }
      add_to_personal_channel({{"torrent", QString::fromLatin1(file.readAll().toBase64())}});
    }
  });
  dialog->open();
}

void ChannelContentsWidget::on_add_torrents_directory() {
  auto* chooser = new QFileDialog(this, tr_default("Please select the directory containing the .torrent files"),
                                  QDir::homePath());
  chooser->setObjectName(QStringLiteral("channel_torrents_dir_dialog"));
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  chooser->setOption(QFileDialog::DontUseNativeDialog);
  chooser->setFileMode(QFileDialog::Directory);
  chooser->setOption(QFileDialog::ShowDirsOnly);
  connect(chooser, &QFileDialog::filesSelected, this, [this](const QStringList& folders) {
    // Only the first selected folder is used, and nothing happens without a host to parent the
    // dialog.
    if (folders.isEmpty() || !host_) return;
    const QString folder = folders.first();
    auto* dialog = new ConfirmationDialog(
        host_->dialog_parent(), tr_default("Add torrents from directory"),
        html_escape(tr_default("Add all torrent files from the following directory to your Corvane channel: ")) +
            QStringLiteral("<br/><br/> ") + html_escape(folder),
        {{tr_default("ADD"), ButtonKind::Normal}, {tr_default("CANCEL"), ButtonKind::Confirm}}, /*show_input=*/false,
        tr_default("Include subdirectories (recursive mode)"));
    dialog->setObjectName(QStringLiteral("add_torrents_dir_to_channel_dialog"));
    // Button 0 is ADD. The checkbox is read before the dialog closes and sent as recursive 1 or 0.
    connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog, folder](int index) {
      const bool recursive = dialog->checkbox()->isChecked();
      dialog->close_dialog();
      if (index == 0) add_to_personal_channel({{"torrents_dir", folder}, {"recursive", recursive ? 1 : 0}});
    });
    show_dialog(dialog);
  });
  chooser->open();
}

void ChannelContentsWidget::on_add_torrent_link() {
  // Without a host there is no dialog parent, so no dialog opens.
  if (!host_) return;
  auto* dialog = new ConfirmationDialog(host_->dialog_parent(), tr_default("Add torrent from URL/magnet link"),
                                        tr_default("Please enter the URL/magnet link in the field below:"),
                                        {{tr_default("ADD"), ButtonKind::Normal}, {tr_default("CANCEL"), ButtonKind::Confirm}},
                                        /*show_input=*/true);
  dialog->setObjectName(QStringLiteral("add_link_to_channel_dialog"));
  dialog->input()->setPlaceholderText(tr_default("URL/magnet link"));
  // The link is read and trimmed before the dialog closes; an empty link, such as one of only
  // blanks, sends nothing.
  connect(dialog, &ConfirmationDialog::button_clicked, this, [this, dialog](int index) {
    const QString link = dialog->input()->text().trimmed();
    dialog->close_dialog();
    if (index == 0 && !link.isEmpty()) add_to_personal_channel({{"uri", link}});
  });
  show_dialog(dialog);
  dialog->input()->setFocus();
}

}  // namespace corvane::gui
