/*
 * Runs a search and shows its progress: local results fill the table at once while the same query
 * goes to peers, whose answers arrive as events. search() resets all per-search state, starts the
 * SearchProgressBar, installs a new SearchResultsModel and sends a PUT to remote_query. The reply
 * supplies the request uuid and the peers asked, and only events carrying that uuid are counted.
 * The bar's timer calls update_at every TICK_MS. There it decides when waiting remote rows are
 * shown through ready_to_update_results, and when to stop. initialize() must run before search(),
 * because it connects these signals.
 */
#include "gui/widgets/search_results_widget.hpp"

#include <QLineEdit>
#include <QStackedWidget>

#include "common/logging.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/widgets/channel_contents_widget.hpp"
#include "gui/widgets/content_host.hpp"
#include "gui/widgets/table_content_model.hpp"

namespace corvane::gui {
namespace {

const common::Logger& log() {
  static const auto logger = common::get_logger("SearchResultsWidget");
  return logger;
}

}  // namespace

// ---- SearchProgressBar ----

SearchProgressBar::SearchProgressBar(QWidget* parent) : QProgressBar(parent), timer_(new QTimer(this)) {
  setMaximum(MAXIMUM);
  setTextVisible(false);
  setFixedHeight(6);
  setCursor(Qt::PointingHandCursor);
  setStyleSheet(QStringLiteral("QProgressBar { background-color: #333; border: none; } "
                               "QProgressBar::chunk { background-color: #e67300; }"));
  timer_->setInterval(TICK_MS);
  // The tick passes seconds since start(), not milliseconds.
  connect(timer_, &QTimer::timeout, this, [this] { update_at(clock_.elapsed() / 1000.0); });
  hide();
}

void SearchProgressBar::start() {
  clock_.start();
  last_shown_ = 0;
  // -1 means no remote answer yet; update_at treats that as quiet.
  last_remote_result_ = -1;
  has_unshown_results_ = false;
  local_seen_ = false;
  // -1 means the number of peers is not known yet, so no tooltip is shown and the 80% stop rule
  // cannot fire.
  peers_total_ = -1;
  peers_answered_ = 0;
  new_items_ = 0;
  setToolTip({});
  setValue(0);
  timer_->start();
  show();
}

void SearchProgressBar::stop() {
  timer_->stop();
  hide();
}

void SearchProgressBar::set_remote_total(int peers) {
  peers_total_ = peers;
  update_tooltip();
}

void SearchProgressBar::on_local_results() {
  local_seen_ = true;
  // A local result counts as a display, so waiting remote rows need another half second of quiet
  // after it; before start() the time is taken as 0.
  last_shown_ = clock_.isValid() ? clock_.elapsed() / 1000.0 : 0;
  has_unshown_results_ = false;
  if (running()) update_at(last_shown_);
}

void SearchProgressBar::on_remote_results(int new_items, int peers_answered) {
  peers_answered_ = peers_answered;
  new_items_ += new_items;
  last_remote_result_ = clock_.isValid() ? clock_.elapsed() / 1000.0 : 0;
  // Only batches that added rows leave something waiting to be shown.
  if (new_items > 0) has_unshown_results_ = true;
  update_tooltip();
}

void SearchProgressBar::update_tooltip() {
  if (peers_total_ < 0) return;
  if (peers_answered_ == 0 && new_items_ == 0) {
    setToolTip(tr_format("0/%1 remote responded", {QString::number(peers_total_)}));
    return;
  }
  QString text = tr_format("%1/%2 peers responded", {QString::number(peers_answered_), QString::number(peers_total_)});
  if (new_items_ > 0) text += tr_format(", %1 new results", {QString::number(new_items_)});
  setToolTip(text);
}

void SearchProgressBar::update_at(double elapsed) {
  // Example: 10 s of 20 gives t = 0.5; 2 of 4 peers answered gives r = 0.5; remaining = 0.25, so
  // the value is 10000 × (1 − 0.0625) = 9375. Squaring makes the bar fill fast at first.
  const double t = std::min(1.0, elapsed / TIMEOUT_SECONDS);
  const double r = peers_total_ > 0 ? std::min(1.0, double(peers_answered_) / peers_total_) : 0.0;
  const double remaining = (1 - t) * (1 - r);
  setValue(static_cast<int>(MAXIMUM * (1 - remaining * remaining)));
  // Quiet means no remote batch arrived in the last 0.25 s.
  const bool quiet = last_remote_result_ < 0 || elapsed - last_remote_result_ >= 0.25;
  // With 5 peers, 4 answers reach 0.8 × 5. A remote total of 0 makes this true on the next quiet
  // tick.
  const bool stopping = t >= 1 || (peers_total_ >= 0 && peers_answered_ >= 0.8 * peers_total_ && quiet);
  // Rows are released at most every half second, and only after local results exist; a stop
  // flushes whatever is still waiting.
  if (has_unshown_results_ && local_seen_ && ((elapsed - last_shown_ > 0.5 && quiet) || stopping)) {
    has_unshown_results_ = false;
    last_shown_ = elapsed;
    emit ready_to_update_results();
  }
  if (stopping) stop();
}

void SearchProgressBar::mouseReleaseEvent(QMouseEvent* event) {
  QProgressBar::mouseReleaseEvent(event);
  // A click acts as a timeout: waiting rows are released and the bar stops.
  update_at(TIMEOUT_SECONDS);
}

// ---- SearchResultsWidget ----

SearchResultsWidget::SearchResultsWidget(QWidget* parent) : QWidget(parent) {
  load_form_into(QStringLiteral("search_results.ui"), this);
  // Both children come from the loaded form by object name.
  results_ = find_child<ChannelContentsWidget>(this, QStringLiteral("results_page_content"));
  progress_bar_ = find_child<SearchProgressBar>(this, QStringLiteral("search_progress_bar"));
}

void SearchResultsWidget::initialize(ContentHost* host, bool hide_xxx) {
  host_ = host;
  hide_xxx_ = hide_xxx;
  results_->initialize_content_page(host, /*autocommit_enabled=*/false, hide_xxx,
                                    ChannelContentsWidget::ControllerKind::WithHealthChecks, search_category_items());
  find_child<QLineEdit>(results_, QStringLiteral("channel_torrents_filter_input"))->hide();
  if (host && host->events_manager())
    connect(host->events_manager(), &EventRequestManager::received_remote_query_results, this,
            &SearchResultsWidget::update_loading_page);
  connect(progress_bar_, &SearchProgressBar::ready_to_update_results, this, [this] {
    if (auto* model = qobject_cast<SearchResultsModel*>(results_->root_model())) model->show_remote_results();
  });
  connect(results_, &ChannelContentsWidget::model_query_completed, this, [this] {
    // Only completions at level 0 count as the local results of the search.
    if (results_->level() == 0) progress_bar_->on_local_results();
  });
}

bool SearchResultsWidget::has_results() const {
  const RemoteTableModel* root = results_->root_model();
  return root && root->rowCount() > 0;
}

bool SearchResultsWidget::search(const QString& text) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Typing the same text again within 1000 ms of the last accepted search is refused.
  if (text == last_query_ && now - last_query_time_ms_ < SAME_QUERY_INTERVAL_MS) return false;
  const QString fts = to_fts_query(text);
  // An empty full-text query is refused before the last query and its time are recorded.
  if (fts.isEmpty()) return false;
  last_query_ = text;
  last_query_time_ms_ = now;
  query_ = parse_query(text);

  auto* model = new SearchResultsModel(text);
  model->hide_xxx = hide_xxx_;
  model->text_filter = query_.fts_text;
  model->tags = query_.tags;
  model->type_filter = {REGULAR_TORRENT};
  model->exclude_deleted = true;
  // Clearing the uuid makes update_loading_page ignore late events from the previous search until
  // a new uuid arrives.
  uuid_.clear();
  peers_.clear();
  peers_answered_.clear();
  result_batches_.clear();
  progress_bar_->start();
  results_->initialize_root_model(model);

  RequestManager* manager = RequestManager::shared();
  // Without a request manager only local results show; the peer total stays unknown, so the bar
  // runs until its 20 s timeout.
  if (!manager) return true;
  RequestOptions options;
  options.context = this;
  // A core that cannot search its peers still shows the local results.
  options.capture_errors = false;
  options.url_params = {{"txt_filter", fts},
                        {"hide_xxx", hide_xxx_},
                        {"metadata_type", REGULAR_TORRENT},
                        {"exclude_deleted", true}};
  if (!query_.tags.isEmpty()) options.url_params.insert(QStringLiteral("tags"), query_.tags);
  options.on_error = [this](const RequestFailure& failure) {
    log()->warn("The remote search did not start: {}", failure.message);
    // A remote total of 0 lets the bar stop as soon as it is quiet.
    progress_bar_->set_remote_total(0);
  };
  manager->put(QStringLiteral("remote_query"), [this](const QVariant& result) { on_remote_query_started(result); },
               options);
  return true;
}

void SearchResultsWidget::on_remote_query_started(const QVariant& result) {
  const QVariantMap reply = result.toMap();
  if (reply.contains(QStringLiteral("error"))) {
    log()->warn("The remote search did not start: {}", RequestManager::error_message(reply));
    progress_bar_->set_remote_total(0);
    return;
  }
  uuid_ = reply.value(QStringLiteral("request_uuid")).toString();
  for (const QVariant& peer : reply.value(QStringLiteral("peers")).toList()) peers_.insert(peer.toString());
  // The model records the uuid of the remote query it belongs to.
  if (auto* model = qobject_cast<SearchResultsModel*>(results_->root_model())) model->remote_queries.insert(uuid_);
  progress_bar_->set_remote_total(peers_.size());
}

void SearchResultsWidget::update_loading_page(const QVariantMap& event) {
  // Events from other searches, or arriving before the uuid is known, are dropped.
  if (uuid_.isEmpty() || event.value(QStringLiteral("uuid")).toString() != uuid_) return;
  // A set, so a peer sending several batches counts once toward the answered total.
  peers_answered_.insert(event.value(QStringLiteral("peer")).toString());
  const QVariantList results = event.value(QStringLiteral("results")).toList();
  result_batches_ << QVariant(results);
  int added = 0;
  if (auto* model = qobject_cast<SearchResultsModel*>(results_->root_model())) added = model->add_remote_results(results);
  progress_bar_->on_remote_results(added, peers_answered_.size());
}

}  // namespace corvane::gui
