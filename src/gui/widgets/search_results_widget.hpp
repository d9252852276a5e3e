// The search results page: local results at once, the same search sent to peers, and a
// progress bar that decides when the peers' results join the table.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QSet>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "gui/utilities/content_items.hpp"

namespace corvane::gui {

class ChannelContentsWidget;
class ContentHost;

class SearchProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  static constexpr int MAXIMUM = 10000;
  static constexpr double TIMEOUT_SECONDS = 20;
  static constexpr int TICK_MS = 100;

  explicit SearchProgressBar(QWidget* parent = nullptr);

  void start();
  void stop();
  void set_remote_total(int peers);
  void on_local_results();
  void on_remote_results(int new_items, int peers_answered);
  bool running() const { return timer_->isActive(); }
  // One step of the bar at `elapsed_seconds` (the timer calls it; tests too).
  void update_at(double elapsed_seconds);

 signals:
  // Remote results are waiting and now is a good time to show them.
  void ready_to_update_results();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void update_tooltip();

  QTimer* timer_;
  QElapsedTimer clock_;
  double last_shown_ = 0;
  double last_remote_result_ = -1;
  bool has_unshown_results_ = false;
  bool local_seen_ = false;
  int peers_total_ = -1;
  int peers_answered_ = 0;
  int new_items_ = 0;
};

class SearchResultsWidget : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool has_results READ has_results)
  Q_PROPERTY(QString request_uuid READ request_uuid)
 public:
  static constexpr qint64 SAME_QUERY_INTERVAL_MS = 1000;

  explicit SearchResultsWidget(QWidget* parent = nullptr);

  void initialize(ContentHost* host, bool hide_xxx);
  // Starts a search for the text as typed; false when the search is refused or dropped.
  Q_INVOKABLE bool search(const QString& text);
  // A "remote_query_results" event.
  void update_loading_page(const QVariantMap& event);
  bool has_results() const;
  QString request_uuid() const { return uuid_; }
  ChannelContentsWidget* results_page() const { return results_; }
  SearchProgressBar* progress_bar() const { return progress_bar_; }
  const QSet<QString>& peers_asked() const { return peers_; }
  const QSet<QString>& peers_answered() const { return peers_answered_; }

 private:
  void on_remote_query_started(const QVariant& result);

  ContentHost* host_ = nullptr;
  bool hide_xxx_ = false;
  ChannelContentsWidget* results_;
  SearchProgressBar* progress_bar_;
  QString last_query_;
  qint64 last_query_time_ms_ = 0;
  ParsedQuery query_;
  QString uuid_;
  QSet<QString> peers_;
  QSet<QString> peers_answered_;
  QVariantList result_batches_;
};

}  // namespace corvane::gui
