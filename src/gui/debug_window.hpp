// The debug window for developers: the core's statistics, the window's own requests and
// events, overlay, tunnel and DHT state, open files, sockets and threads, CPU and memory
// plots of both processes, the profiler, the torrent engine's settings and sessions, the logs
// and the peers known per channel. The shown tab is fetched when shown and, for the live
// tabs, again every 5 s.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <QDateTime>
#include <QMainWindow>
#include <QPointF>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QVariantMap>

#include "core/utilities/process_inspection.hpp"

class QTextEdit;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QPushButton;

namespace corvane::gui {

class EventRequestManager;
class RequestManager;

// A time series drawn on a white background: time on the x axis, the value on the y axis.
class TimeSeriesPlot : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int point_count READ point_count)
  Q_PROPERTY(QString title READ title)

 public:
  TimeSeriesPlot(QString title, QString axis_label, double y_min, double y_max, QWidget* parent = nullptr);
  // Replaces the points: (Unix time, value).
  void set_points(std::vector<QPointF> points);
  int point_count() const { return static_cast<int>(points_.size()); }
  const QString& title() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
  QString axis_label_;
  double y_min_;
  double y_max_;
  std::vector<QPointF> points_;
};

// The window's own CPU and memory, sampled every 5 s from the window's creation on.
class GuiResourceMonitor : public QObject, public ResourceSampler {
 public:
  static constexpr int INTERVAL_MS = 5000;
  explicit GuiResourceMonitor(QObject* parent = nullptr);

 private:
  QTimer timer_;
};

// The overlay's event-loop drift as a heartbeat trace with its target, mean and median.
class HealthMonitorWidget : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int measurement_count READ measurement_count)

 public:
  explicit HealthMonitorWidget(QWidget* parent = nullptr);
  // Measurements {"timestamp", "drift"} as the core reports them.
  void add_measurements(const QVariantList& measurements);
  void pause() { repaint_timer_.stop(); }
  void resume() { repaint_timer_.start(); }
  int measurement_count() const { return static_cast<int>(measurements_.size()); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::deque<QPointF> measurements_;  // (timestamp, drift)
  QTimer repaint_timer_;
};

class DebugWindow : public QMainWindow {
  Q_OBJECT
  Q_PROPERTY(int loads READ loads)
  Q_PROPERTY(bool refreshing READ refreshing)

 public:
  static constexpr int DEBUG_PANE_REFRESH_TIMEOUT = 5000;
  static constexpr int MAX_REQUESTS_SHOWN = 200;
  static constexpr int MAX_EVENTS_SHOWN = 100;

  DebugWindow(QVariantMap core_settings, QSettings* gui_settings, QString version, RequestManager* requests,
              EventRequestManager* events, QWidget* parent = nullptr);
  ~DebugWindow() override;

  // How many times a tab was loaded (every fetch counts), for tests that wait for a refresh.
  int loads() const { return loads_; }
  bool refreshing() const { return refresh_timer_.isActive(); }
  GuiResourceMonitor& gui_resource_monitor() { return *gui_monitor_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void load_current_tab();
  void schedule_refresh();
  QTreeWidget* tree(const char* name) const;
  void get(const QString& endpoint, std::function<void(const QVariantMap&)> done, QVariantMap params = {});

  void load_general();
  void load_requests();
  void load_bandwidth();
  void load_overlay(int sub_tab);
  void load_tunnels(int sub_tab);
  void load_dht(int sub_tab);
  void load_events();
  void load_system(int sub_tab);
  void load_plots(bool cpu);
  void load_profiler();
  void toggle_profiler();
  void load_libtorrent();
  void export_libtorrent();
  void load_logs();
  void load_channels();
  void start_health_monitor();
  void poll_drift();

  QVariantMap core_settings_;
  QSettings* gui_settings_;
  QString version_;
  QPointer<RequestManager> requests_;
  QPointer<EventRequestManager> events_;
  QWidget* form_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QTimer refresh_timer_;
  QTimer cpu_plot_timer_;
  QTimer memory_plot_timer_;
  QTimer drift_timer_;
  std::unique_ptr<GuiResourceMonitor> gui_monitor_;
  TimeSeriesPlot* cpu_core_plot_ = nullptr;
  TimeSeriesPlot* cpu_gui_plot_ = nullptr;
  TimeSeriesPlot* memory_core_plot_ = nullptr;
  TimeSeriesPlot* memory_gui_plot_ = nullptr;
  HealthMonitorWidget* health_ = nullptr;
  bool profiler_request_pending_ = false;
  bool profiler_running_ = false;
  int lt_hops_ = 0;
  QVariantMap last_libtorrent_reply_;
  int loads_ = 0;
};

}  // namespace corvane::gui
