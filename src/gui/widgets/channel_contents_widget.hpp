// The page of one list of content: the discovered channels, the popular torrents, a channel's
// contents (the user's own with editing and committing) and search results. It keeps a stack of
// table models with breadcrumbs to walk into channels and folders and back, a category selector
// and a text filter, the channel's description panel and its subscription control.
#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace corvane::gui {

class ChannelDescriptionWidget;
class ContentHost;
class ContentTableViewController;
class CorvaneContentTableView;
class DialogContainer;
class RemoteTableModel;
class SubscriptionsWidget;

class ChannelContentsWidget : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int level READ level)
  Q_PROPERTY(QString breadcrumbs READ breadcrumbs_text)
 public:
  static constexpr int AUTOCOMMIT_START_DELAY_MS = 10000;
  static constexpr int CHANNEL_COMMIT_DELAY_MS = 30000;

  enum class ControllerKind { WithHealthChecks, Popular };
  // Makes the model of a channel or folder the user walks into.
  using ModelFactory = std::function<RemoteTableModel*(const QVariantMap& channel)>;

  explicit ChannelContentsWidget(QWidget* parent = nullptr);
  ~ChannelContentsWidget() override;

  // Once per page.
  void initialize_content_page(ContentHost* host, bool autocommit_enabled, bool hide_xxx, ControllerKind controller,
                               const QStringList& categories);
  // Empties the stack and shows `model` (the page takes it).
  void initialize_root_model(RemoteTableModel* model);
  void initialize_root_model_from_channel_info(const QVariantMap& channel);
  // Opens a channel of the left menu: the personal models for the user's own.
  Q_INVOKABLE void initialize_with_channel(const QVariantMap& channel);
  // Pops and releases the models above `level`.
  void go_back_to_level(int level);
  void reset_view(const QString& text_filter = {}, const QString& category_filter = {});
  QString format_search_title() const;
  void run_brain_dead_refresh();
  // Pushes a model for a channel or collection row.
  void on_channel_clicked(const QVariantMap& channel);
  void commit_channels();

  RemoteTableModel* model() const;
  RemoteTableModel* root_model() const;
  int level() const { return static_cast<int>(channels_stack_.size()) - 1; }
  QString breadcrumbs_text() const;
  CorvaneContentTableView* content_table() const { return content_table_; }
  ContentTableViewController* controller() const { return controller_.get(); }
  ChannelDescriptionWidget* description_widget() const { return description_; }
  QTimer* commit_timer() const { return commit_timer_; }
  bool autocommit_enabled() const { return autocommit_enabled_; }
  void set_model_factory(ModelFactory factory) { model_factory_ = std::move(factory); }
  // The page shows the explanation of what it lists (the popular page).
  void show_explanation(const QString& text);

 signals:
  void model_query_completed();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void push_model(RemoteTableModel* model);
  void connect_model(RemoteTableModel* model);
  void disconnect_model();
  void bind_current_model();
  void reset_controls();
  void update_labels();
  void update_navigation();
  void on_category_selector_changed(int index);
  void on_breadcrumb_clicked(const QString& link);
  void on_model_info_changed(const QVariantList& items);
  void on_new_channel_clicked();
  void on_commit_reply(const QVariant& result);
  void on_add_torrent_file();
  void on_add_torrents_directory();
  void on_add_torrent_link();
  void add_to_personal_channel(const QVariantMap& body);
  void on_torrents_added(const QVariant& result);
  void on_table_scrolled(int value);
  void show_dialog(DialogContainer* dialog);

  ContentHost* host_ = nullptr;
  std::vector<RemoteTableModel*> channels_stack_;
  std::unique_ptr<ContentTableViewController> controller_;
  QStringList categories_;
  bool hide_xxx_ = false;
  bool autocommit_enabled_ = false;
  bool initialized_ = false;
  ModelFactory model_factory_;
  QTimer* commit_timer_;
  QPointer<DialogContainer> dialog_;
  QList<QMetaObject::Connection> model_connections_;
  bool description_hidden_by_scroll_ = false;
  // The entry whose description the panel holds.
  QString described_identity_;

  CorvaneContentTableView* content_table_ = nullptr;
  QComboBox* category_selector_ = nullptr;
  QLineEdit* filter_input_ = nullptr;
  QToolButton* back_button_ = nullptr;
  QLabel* name_label_ = nullptr;
  QLabel* state_label_ = nullptr;
  QLabel* num_torrents_label_ = nullptr;
  SubscriptionsWidget* subscription_widget_ = nullptr;
  ChannelDescriptionWidget* description_ = nullptr;
  QWidget* edit_bar_ = nullptr;
  QPushButton* new_channel_button_ = nullptr;
  QPushButton* options_button_ = nullptr;
  QWidget* commit_bar_ = nullptr;
  QPushButton* commit_button_ = nullptr;
  QToolButton* explanation_button_ = nullptr;
};

}  // namespace corvane::gui
