/*
 * Builds the developer debug window: a form-loaded tab widget whose tabs show data fetched from
 * the core's REST endpoints or read in-process, plus two painted widgets, a time-series plot and a
 * drift monitor. Tab changes, show events and timers all lead into load_current_tab, which
 * dispatches on the current tab and sub-tab indices to one load_* method. Most of those methods
 * issue a request through get() and fill a tree widget in the reply callback. Live tabs re-arm one
 * single-shot refresh timer after each load, while the CPU/memory plots and drift polling use
 * their own repeating timers; tab changes and hiding stop them.
 */
#include "gui/debug_window.hpp"

#include <algorithm>
#include <cmath>

#include <libtorrent/version.hpp>

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/logging.hpp"
#include "core/utilities/osutils.hpp"
#include "gui/crash_reporter.hpp"
#include "gui/gui_settings.hpp"
#include "gui/network/event_request_manager.hpp"
#include "gui/network/request_manager.hpp"
#include "gui/qt_format.hpp"
#include "gui/translation.hpp"
#include "gui/ui_loader.hpp"
#include "gui/utilities/formatting.hpp"

namespace corvane::gui {
namespace {

// The logger is a function-local static, so it is created on the first call and then shared by
// every caller in this file.
const common::Logger& log() {
  static const auto logger = common::get_logger("DebugWindow");
  return logger;
}

// Tabs of debug_tab_widget.
enum Tab { GENERAL, REQUESTS, BANDWIDTH, OVERLAY, TUNNELS, DHT, EVENTS, SYSTEM, LIBTORRENT, LOGS, CHANNELS };
// Indices of system_tab_widget's sub-tabs. Like Tab, each value is compared against
// QTabWidget::currentIndex(), so the order must match the tab order in the form.
enum SystemTab { OPEN_FILES, OPEN_SOCKETS, THREADS, CPU, MEMORY, PROFILER };

// Used for both the line and the point markers in TimeSeriesPlot::paintEvent.
const QColor PLOT_COLOR(0, 153, 255);

// Current Unix time in seconds, keeping the millisecond part as a fraction. The measurement
// timestamps and ages in this file are compared in this unit.
double unix_now() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Turns a reply value into cell text. Maps and lists become compact JSON, so nested data stays
// readable in one cell. Booleans become "True"/"False". Anything else goes through
// QVariant::toString, which yields an empty string for types it cannot convert.
QString text_of(const QVariant& value) {
  switch (value.type()) {
    case QVariant::Map:
    case QVariant::List:
      return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
    case QVariant::Bool:
      return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    default:
      return value.toString();
  }
}

// "h:mm:ss" of a duration in seconds.
QString clock_text(double seconds) {
  // Negative durations, for example from a timestamp slightly in the future, are clamped to 0.
  // Fractions are truncated. Example: 3725.9 s gives total 3725, hours 3725/3600 = 1, minutes
  // 3725/60 % 60 = 2, seconds 3725 % 60 = 5, so the result is "1:02:05".
  const auto total = static_cast<qint64>(std::max(0.0, seconds));
  return QStringLiteral("%1:%2:%3")
      .arg(total / 3600)
      .arg(total / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(total % 60, 2, 10, QLatin1Char('0'));
}

// The age of a Unix time as h:mm:ss, or "-" for 0.
QString age_text(const QVariant& time) {
  const double value = time.toDouble();
  // A time of 0, which is also what a missing or non-numeric value converts to, shows as "-"
  // rather than an age measured from the epoch.
  if (value == 0) return QStringLiteral("-");
  return clock_text(unix_now() - value);
}

// Divides by 1024², so 3145728 bytes with 2 decimals gives "3.00 MB". A missing value converts to
// 0 and shows as "0.00 MB".
QString megabytes(const QVariant& bytes, int decimals) {
  return QString::number(bytes.toDouble() / (1024.0 * 1024.0), 'f', decimals) + QStringLiteral(" MB");
}

// With a parent the row becomes that item's child; without one it is a top-level row of `tree`. In
// both cases Qt's item tree owns the new item. An empty `texts` gives a blank row, which
// load_general uses as a separator.
QTreeWidgetItem* add_row(QTreeWidget* tree, const QStringList& texts, QTreeWidgetItem* parent = nullptr) {
  auto* item = parent ? new QTreeWidgetItem(parent, texts) : new QTreeWidgetItem(tree, texts);
  return item;
}

// Replaces the tree's rows with one row per key. QVariantMap iterates in key order, so rows come
// out sorted alphabetically by key.
void fill_key_values(QTreeWidget* tree, const QVariantMap& map) {
  tree->clear();
  for (auto it = map.cbegin(); it != map.cend(); ++it) add_row(tree, {it.key(), text_of(it.value())});
}

// A missing key, or a value that is not a list, gives an empty list, so the callers' loops just
// add no rows.
QVariantList list_of(const QVariantMap& reply, const char* key) { return reply.value(QLatin1String(key)).toList(); }

}  // namespace

// ---- plots

TimeSeriesPlot::TimeSeriesPlot(QString title, QString axis_label, double y_min, double y_max, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), axis_label_(std::move(axis_label)), y_min_(y_min), y_max_(y_max) {
  // The plot draws its title, axes and labels inside fixed pixel margins; this minimum height
  // keeps room for them.
  setMinimumHeight(160);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
}

// Takes ownership of the new series and schedules a repaint. Points are expected in increasing x
// (Unix time) order, because paintEvent takes the first and last points as the x range.
void TimeSeriesPlot::set_points(std::vector<QPointF> points) {
  points_ = std::move(points);
  update();
}

// Draws a plot area inset 60 px left, 28 px top, 20 px right and 28 px bottom, with the title
// above and the rotated axis label left of it. It then draws five horizontal grid lines labelled
// from y_max_ down to y_min_, and finally the series as a polyline with a dot on each point.
void TimeSeriesPlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), Qt::white);
  // std::max keeps the area at least 10 px in each dimension, so a widget squeezed smaller than
  // its margins still maps points to a positive extent.
  const QRectF area(60, 28, std::max(10, width() - 80), std::max(10, height() - 56));
  painter.setPen(Qt::black);
  painter.drawText(QRectF(0, 4, width(), 20), Qt::AlignHCenter, title_);
  painter.save();
  painter.translate(14, area.center().y());
  painter.rotate(-90);
  painter.drawText(QRectF(-area.height() / 2, -10, area.height(), 20), Qt::AlignCenter, axis_label_);
  painter.restore();
  painter.setPen(QColor(200, 200, 200));
  for (int i = 0; i <= 4; ++i) {
    // Grid line i sits i/4 of the way down, and its label steps down from y_max_. Example with the
    // CPU range -10..200: the labels read 200, 147.5, 95, 42.5 and -10.
    const double y = area.top() + area.height() * i / 4;
    painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    // The pen switches to black for the label and back to grey after it, so the next grid line is
    // drawn grey again.
    painter.setPen(Qt::black);
    painter.drawText(QRectF(0, y - 8, area.left() - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                     QString::number(y_max_ - (y_max_ - y_min_) * i / 4, 'g', 4));
    painter.setPen(QColor(200, 200, 200));
  }
  painter.setPen(Qt::black);
  painter.drawRect(area);
  // Without points only the frame, grid and labels are drawn; there is no time range to label.
  if (points_.empty()) return;
  const double first = points_.front().x();
  // The span is kept at least 1 s, so a single point, or points sharing one timestamp, does not
  // divide by zero in the mapping below. Such a point lands on the left edge.
  const double last = std::max(points_.back().x(), first + 1);
  const auto map = [&](const QPointF& point) {
    // Values outside the axis range are clamped to the frame edge instead of being drawn outside
    // it.
    const double value = std::clamp(point.y(), y_min_, y_max_);
    return QPointF(area.left() + (point.x() - first) / (last - first) * area.width(),
                   area.bottom() - (value - y_min_) / (y_max_ - y_min_) * area.height());
  };
  // The first and last timestamps are printed under the frame as local HH:mm:ss, left- and
  // right-aligned respectively.
  painter.drawText(QRectF(area.left(), area.bottom() + 4, area.width(), 18), Qt::AlignLeft,
                   QDateTime::fromSecsSinceEpoch(static_cast<qint64>(first)).toString(QStringLiteral("HH:mm:ss")));
  painter.drawText(QRectF(area.left(), area.bottom() + 4, area.width(), 18), Qt::AlignRight,
                   QDateTime::fromSecsSinceEpoch(static_cast<qint64>(last)).toString(QStringLiteral("HH:mm:ss")));
  QPainterPath path(map(points_.front()));
  for (std::size_t i = 1; i < points_.size(); ++i) path.lineTo(map(points_[i]));
  painter.setPen(QPen(PLOT_COLOR, 2));
  painter.drawPath(path);
  painter.setBrush(PLOT_COLOR);
  for (const auto& point : points_) painter.drawEllipse(map(point), 2.5, 2.5);
}

// Takes one sample at construction, so the GUI plots have a point immediately, and then one every
// INTERVAL_MS for the monitor's lifetime.
GuiResourceMonitor::GuiResourceMonitor(QObject* parent) : QObject(parent) {
  sample(unix_now());
  timer_.setInterval(INTERVAL_MS);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { sample(unix_now()); });
  timer_.start();
}

// ---- health monitor

HealthMonitorWidget::HealthMonitorWidget(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("health_monitor_widget"));
  setMinimumHeight(200);
  // Repaints about every 33 ms (around 30 frames per second), so the pulses keep sliding left
  // between drift replies even when no new data arrives.
  repaint_timer_.setInterval(33);
  connect(&repaint_timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  repaint_timer_.start();
}

// Appends (timestamp, drift) points from one drift reply. A reply can repeat measurements that
// were already received, so only timestamps strictly newer than the last stored one are kept; this
// also keeps the deque sorted by time.
void HealthMonitorWidget::add_measurements(const QVariantList& measurements) {
  for (const auto& entry : measurements) {
    const QVariantMap measurement = entry.toMap();
    const double timestamp = measurement.value(QStringLiteral("timestamp")).toDouble();
    if (!measurements_.empty() && timestamp <= measurements_.back().x()) continue;
    measurements_.emplace_back(timestamp, measurement.value(QStringLiteral("drift")).toDouble());
  }
  // Keeps 11 s of history, one second more than the 10 s window paintEvent draws, so a pulse is
  // not dropped while it is still on screen.
  const double keep_from = unix_now() - 11;
  while (!measurements_.empty() && measurements_.front().x() < keep_from) measurements_.pop_front();
}

// Draws an oscilloscope-style view: a green baseline at mid-height with grey guides 40 px below
// and 50 px above it, the target/mean/median texts, and one pulse per recent measurement.
void HealthMonitorWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), Qt::black);
  const double baseline = height() / 2.0;
  painter.setPen(QColor(120, 120, 120));
  painter.drawLine(QPointF(0, baseline + 40), QPointF(width(), baseline + 40));
  painter.drawLine(QPointF(0, baseline - 50), QPointF(width(), baseline - 50));
  painter.setPen(QPen(Qt::green, 1.5));
  painter.drawLine(QPointF(0, baseline), QPointF(width(), baseline));

  std::vector<double> drifts;
  for (const auto& m : measurements_) drifts.push_back(m.y());
  QString target = QStringLiteral("?");
  // Target needs two measurements: it is the gap between the last two timestamps minus the last
  // drift. Example: timestamps 100.0 and 100.5 with a last drift of 0.02 give "0.4800".
  if (measurements_.size() >= 2) {
    const double interval = measurements_.back().x() - measurements_[measurements_.size() - 2].x();
    target = QString::number(interval - measurements_.back().y(), 'f', 4);
  }
  QString mean = QStringLiteral("?");
  QString median = QStringLiteral("?");
  if (!drifts.empty()) {
    double sum = 0;
    for (double d : drifts) sum += d;
    mean = QString::number(sum / static_cast<double>(drifts.size()), 'f', 5);
    std::vector<double> sorted = drifts;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    // For an even count the median is the average of the two middle values. Example: sorted drifts
    // 0.01, 0.02, 0.04, 0.05 give (0.02 + 0.04) / 2 = "0.03000".
    const double value = sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    median = QString::number(value, 'f', 5);
  }
  painter.setPen(Qt::white);
  painter.drawText(QPointF(8, 18), QStringLiteral(" Target: ") + target);
  painter.drawText(QPointF(8, 36), QStringLiteral(" Mean: ") + mean);
  painter.drawText(QPointF(8, 54), QStringLiteral(" Median: ") + median);

  // Each measurement of the last 10 s is a pulse entering from the right.
  const double now = unix_now();
  // Each pulse is a quarter of a second of the 10 s window wide. At 800 px that is 20 px.
  const double pulse_width = width() * 0.25 / 10.0;
  painter.setPen(QPen(Qt::green, 2));
  for (const auto& m : measurements_) {
    const double age = now - m.x();
    if (age > 10) continue;
    // Age 0 maps to the right edge and age 10 s to the left edge. At 800 px wide, a 2.5 s old
    // measurement sits at 800 - 0.25 * 800 = 600.
    const double x = width() - age / 10.0 * width();
    // The pulse height grows with the drift: a drift of 0.05 gives scale 1.5, so the peaks reach
    // 30 px above and 22.5 px below the baseline.
    const double scale = 1 + 10 * m.y();
    QPainterPath pulse(QPointF(x - pulse_width / 2, baseline));
    pulse.lineTo(x - pulse_width / 4, baseline - 20 * scale);
    pulse.lineTo(x, baseline + 15 * scale);
    pulse.lineTo(x + pulse_width / 4, baseline - 8 * scale);
    pulse.lineTo(x + pulse_width / 2, baseline);
    painter.drawPath(pulse);
    painter.save();
    // The timestamp is printed vertically, 60 px below the baseline under its pulse, so
    // neighbouring labels do not overlap horizontally.
    painter.translate(x, baseline + 60);
    painter.rotate(90);
    painter.drawText(QPointF(0, 0), QString::number(m.x(), 'f', 3));
    painter.restore();
  }
}

// ---- window

DebugWindow::DebugWindow(QVariantMap core_settings, QSettings* gui_settings, QString version, RequestManager* requests,
                         EventRequestManager* events, QWidget* parent)
    : QMainWindow(parent),
      core_settings_(std::move(core_settings)),
      gui_settings_(gui_settings),
      version_(std::move(version)),
      requests_(requests),
      events_(events),
      gui_monitor_(std::make_unique<GuiResourceMonitor>()) {
  // The object name lets other code and tests find the window by name.
  setObjectName(QStringLiteral("debug_window"));
  setWindowTitle(tr_default("Corvane debug pane"));
  // load_form builds the widgets from the form file; every widget looked up later by name through
  // find_child comes from it.
  form_ = load_form(QStringLiteral("debugwindow.ui"), this);
  setCentralWidget(form_);
  resize(1000, 700);
  tabs_ = find_child<QTabWidget>(form_, QStringLiteral("debug_tab_widget"));

  // An empty settings map leaves the bandwidth tab disabled. The overlay tab and the CPU/memory
  // sub-tabs are enabled unless their "enabled" flag is present and false, because a missing key
  // defaults to true.
  const bool has_core_settings = !core_settings_.isEmpty();
  tabs_->setTabEnabled(BANDWIDTH, has_core_settings);
  tabs_->setTabEnabled(
      OVERLAY, core_settings_.value(QStringLiteral("vorn")).toMap().value(QStringLiteral("enabled"), true).toBool());
  const bool monitor = core_settings_.value(QStringLiteral("resource_monitor")).toMap().value(QStringLiteral("enabled"), true).toBool();
  auto* system = find_child<QTabWidget>(form_, QStringLiteral("system_tab_widget"));
  system->setTabEnabled(CPU, monitor);
  system->setTabEnabled(MEMORY, monitor);

  // Single-shot, so every load decides for itself whether another refresh follows, through
  // schedule_refresh. A tab that stops rescheduling simply stops refreshing.
  refresh_timer_.setSingleShot(true);
  connect(&refresh_timer_, &QTimer::timeout, this, &DebugWindow::load_current_tab);
  // The plot timers repeat; load_system starts the one for the visible plot and the on_change
  // handler or hideEvent stops it.
  cpu_plot_timer_.setInterval(DEBUG_PANE_REFRESH_TIMEOUT);
  memory_plot_timer_.setInterval(DEBUG_PANE_REFRESH_TIMEOUT);
  connect(&cpu_plot_timer_, &QTimer::timeout, this, [this] { load_plots(true); });
  connect(&memory_plot_timer_, &QTimer::timeout, this, [this] { load_plots(false); });
  // Drift is polled every 100 ms. The timer is started only after the core accepts the enable
  // request in start_health_monitor.
  drift_timer_.setInterval(100);
  connect(&drift_timer_, &QTimer::timeout, this, &DebugWindow::poll_drift);

  // Any tab or sub-tab change loads what is now shown and ends the previous refresh.
  const auto on_change = [this](int) {
    refresh_timer_.stop();
    cpu_plot_timer_.stop();
    memory_plot_timer_.stop();
    load_current_tab();
  };
  // findChildren returns the main tab widget and every nested sub-tab widget, so switching a
  // sub-tab also reloads. Stopping the timers first keeps the previous tab's refresh or plot timer
  // from firing into a tab that is no longer shown.
  for (QTabWidget* tabs : form_->findChildren<QTabWidget*>()) connect(tabs, &QTabWidget::currentChanged, this, on_change);

  connect(find_child<QTreeWidget>(form_, QStringLiteral("events_tree")), &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) {
            // The JSON text comes from the Qt::UserRole data that load_events attaches to each
            // row.
            find_child<QTextEdit>(form_, QStringLiteral("event_json_text"))
                ->setPlainText(item->data(0, Qt::UserRole).toString());
          });
  connect(find_child<QTreeWidget>(form_, QStringLiteral("communities_tree")), &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item) {
            // Shows the peers of the clicked overlay, which load_overlay stores as the row's
            // Qt::UserRole list. Each peer row shows IP, port and public key.
            auto* peers = tree("community_peers_tree");
            peers->clear();
            for (const auto& entry : item->data(0, Qt::UserRole).toList()) {
              const QVariantMap peer = entry.toMap();
              add_row(peers, {peer.value("ip").toString(), peer.value("port").toString(), peer.value("public_key").toString()});
            }
          });
  connect(find_child<QPushButton>(form_, QStringLiteral("toggle_profiler_button")), &QPushButton::clicked, this,
          &DebugWindow::toggle_profiler);
  // The array order gives the hop count: button i sets lt_hops_ = i and reloads the libtorrent
  // tab, which sends it as the "hop" parameter.
  const char* hop_buttons[] = {"lt_zero_hop_btn", "lt_one_hop_btn", "lt_two_hop_btn", "lt_three_hop_btn"};
  for (int hops = 0; hops < 4; ++hops)
    connect(find_child<QPushButton>(form_, QLatin1String(hop_buttons[hops])), &QPushButton::clicked, this, [this, hops] {
      lt_hops_ = hops;
      load_libtorrent();
    });
  connect(find_child<QPushButton>(form_, QStringLiteral("export_libtorrent_button")), &QPushButton::clicked, this,
          &DebugWindow::export_libtorrent);
  auto* max_lines = find_child<QLineEdit>(form_, QStringLiteral("max_lines_value"));
  // Initial log length; load_logs sends this text as max_lines and then replaces it with the value
  // the core answers with.
  max_lines->setText(QStringLiteral("100"));
  connect(find_child<QPushButton>(form_, QStringLiteral("log_refresh_button")), &QPushButton::clicked, this,
          &DebugWindow::load_logs);

  // Centred on the screen under the mouse pointer.
  if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos()))
    move(screen->availableGeometry().center() - rect().center());
}

// Defaulted here rather than in the header, where GuiResourceMonitor may only be declared.
DebugWindow::~DebugWindow() = default;

// Looks up a tree of the form by its object name; the load_* methods call it on every load instead
// of caching pointers.
QTreeWidget* DebugWindow::tree(const char* name) const { return find_child<QTreeWidget>(form_, QLatin1String(name)); }

// A show is recorded as a breadcrumb for crash reports, and the window is restored if minimised
// and brought forward. The drift monitor is restarted only if its widget exists and is visible,
// that is if the overlay health sub-tab was the one showing when the window was hidden.
void DebugWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  GuiSentryReporter::instance().add_breadcrumb(QStringLiteral("DebugWindow.Show"));
  setWindowState(windowState() & ~Qt::WindowMinimized);
  activateWindow();
  if (health_ && health_->isVisible()) start_health_monitor();
  load_current_tab();
}

// Hiding ends all refreshing. If the drift monitor was ever created, it is paused and the core is
// told to stop measuring drift. That PUT has no completion callback and no context, so it is sent
// even while the window is going away.
void DebugWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  refresh_timer_.stop();
  cpu_plot_timer_.stop();
  memory_plot_timer_.stop();
  if (health_) {
    health_->pause();
    drift_timer_.stop();
    if (requests_) {
      RequestOptions options;
      options.capture_errors = false;
      options.data = QVariantMap{{"enable", false}};
      options.content_type = QStringLiteral("application/json");
      requests_->put(QStringLiteral("vorn/drift"), {}, options);
    }
  }
}

// Only the plot timers are stopped here; the refresh and drift timers are stopped by hideEvent,
// which runs when the window is hidden.
void DebugWindow::closeEvent(QCloseEvent* event) {
  cpu_plot_timer_.stop();
  memory_plot_timer_.stop();
  QMainWindow::closeEvent(event);
}

// Every debug GET goes through here. Without a request manager nothing is sent and `done` never
// runs, so the tab keeps its old rows. Failures are only logged at info level and `done` is not
// called for them. loads_ counts successful replies.
void DebugWindow::get(const QString& endpoint, std::function<void(const QVariantMap&)> done, QVariantMap params) {
  if (!requests_) return;
  RequestOptions options;
  options.capture_errors = false;  // a developer's view: failures show in the tab, not as dialogs
  options.context = this;
  options.url_params = std::move(params);
  options.on_error = [this, endpoint](const RequestFailure& failure) {
    log()->info("Debug request {} failed: {}", endpoint, failure.message);
  };
  requests_->get(endpoint, [this, done = std::move(done)](const QVariant& result) {
    ++loads_;
    done(result.toMap());
  }, options);
}

// Re-arms the single-shot refresh only while the window is visible, so a reply arriving after a
// hide does not start a new cycle.
void DebugWindow::schedule_refresh() {
  if (isVisible()) refresh_timer_.start(DEBUG_PANE_REFRESH_TIMEOUT);
}

// Dispatches on the current main tab, and for tabs with sub-tabs on the current sub-tab index.
// Only bandwidth, overlay, tunnels, DHT, events and channels reschedule themselves. The other tabs
// load once per show or tab change, and the system tab's plots use their own timers.
void DebugWindow::load_current_tab() {
  if (!isVisible()) return;
  const auto sub = [this](const char* name) { return find_child<QTabWidget>(form_, QLatin1String(name))->currentIndex(); };
  switch (tabs_->currentIndex()) {
    case GENERAL: load_general(); break;
    case REQUESTS: load_requests(); break;
    case BANDWIDTH: load_bandwidth(); schedule_refresh(); break;
    case OVERLAY: load_overlay(sub("overlay_tab_widget")); schedule_refresh(); break;
    case TUNNELS: load_tunnels(sub("tunnel_tab_widget")); schedule_refresh(); break;
    case DHT: load_dht(sub("dht_tab_widget")); schedule_refresh(); break;
    case EVENTS: load_events(); schedule_refresh(); break;
    case SYSTEM: load_system(sub("system_tab_widget")); break;
    case LIBTORRENT: load_libtorrent(); break;
    case LOGS: load_logs(); break;
    case CHANNELS: load_channels(); schedule_refresh(); break;
    default: break;
  }
}

// Fills the general tree once the core statistics arrive. The build, libtorrent and disk rows are
// computed locally but are also added only inside the callback, so the tree is cleared and rebuilt
// as a whole.
void DebugWindow::load_general() {
  auto* general = tree("general_tree");
  get(QStringLiteral("statistics/corvane"), [this, general](const QVariantMap& reply) {
    const QVariantMap statistics = reply.value(QStringLiteral("corvane_statistics")).toMap();
    general->clear();
    add_row(general, {tr_default("Corvane version"), version_});
    // The compiler version comes from the GCC macros at build time of this file, not from the
    // running system.
    add_row(general, {tr_default("Compiler version"), QStringLiteral("GCC %1.%2.%3").arg(__GNUC__).arg(__GNUC_MINOR__).arg(__GNUC_PATCHLEVEL__)});
    add_row(general, {tr_default("Libtorrent version"), QString::fromLatin1(LIBTORRENT_VERSION)});
    // Shown as supported when the compiled-in libtorrent version number is at least 10000.
    add_row(general, {tr_default("BEP33 support"), LIBTORRENT_VERSION_NUM >= 10000 ? QStringLiteral("True") : QStringLiteral("False")});
    add_row(general, {});
    add_row(general, {tr_default("Number of channels"), statistics.value(QStringLiteral("num_channels")).toString()});
    add_row(general, {tr_default("Database size"), format_size(statistics.value(QStringLiteral("db_size")).toDouble())});
    add_row(general, {tr_default("Number of known torrents"), statistics.value(QStringLiteral("num_torrents")).toString()});
    add_row(general, {});
    // Disk usage is measured for the root path "/" of the machine running the GUI.
    const DiskUsage disk = get_disk_usage("/");
    add_row(general, {tr_default("Total disk space"), format_size(static_cast<double>(disk.total))});
    add_row(general, {tr_default("Used disk space"), format_size(static_cast<double>(disk.used))});
    add_row(general, {tr_default("Free disk space"), format_size(static_cast<double>(disk.free))});
    add_row(general, {});
    add_row(general, {tr_default("GUI Settings:")});
    // Without a settings object the tree ends after the "GUI Settings:" heading row.
    if (!gui_settings_) return;
    add_row(general, {tr_default("Qt file"), gui_settings_->fileName()});
    add_row(general, {QStringLiteral("api_port"), gui_settings_->value(QStringLiteral("api_port")).toString()});
    const QPoint pos = gui_settings_->value(QStringLiteral("pos")).toPoint();
    add_row(general, {QStringLiteral("pos"), QStringLiteral("(x : %1 px,  y : %2 px)").arg(pos.x()).arg(pos.y())});
    const QSize size = gui_settings_->value(QStringLiteral("size")).toSize();
    add_row(general,
            {QStringLiteral("size"), QStringLiteral("(width : %1 px,  height : %2 px)").arg(size.width()).arg(size.height())});
    for (const char* key : {"ask_download_settings", "autocommit_enabled", "debug", "family_filter", "first_discover",
                            "use_monochrome_icon"})
      add_row(general, {QLatin1String(key), gui_settings_->value(QLatin1String(key)).toString()});
    // The saved locations are one comma-separated string whose parts are hex-encoded UTF-8; each
    // part is decoded before display. Empty parts are skipped, so an empty setting shows an empty
    // cell.
    const QVariant locations = gui_settings_->value(QStringLiteral("recent_download_locations"));
    QStringList decoded;
    for (const QString& location : locations.toString().split(QLatin1Char(','), Qt::SkipEmptyParts))
      decoded << QString::fromUtf8(QByteArray::fromHex(location.toLatin1()));
    add_row(general, {QStringLiteral("recent_download_locations"), decoded.join(QStringLiteral(", "))});
  });
}

// Reads the request manager's in-memory history, so there is no reply to wait for and loads_ is
// incremented here directly. Iterating in reverse shows the newest requests first, capped at
// MAX_REQUESTS_SHOWN.
void DebugWindow::load_requests() {
  auto* list = tree("requests_tree");
  list->clear();
  if (!requests_) return;
  ++loads_;
  int shown = 0;
  const auto& performed = requests_->performed_requests();
  for (auto it = performed.rbegin(); it != performed.rend() && shown < MAX_REQUESTS_SHOWN; ++it, ++shown) {
    const auto& record = **it;
    QString endpoint = record.endpoint;
    if (!record.query.isEmpty()) endpoint += QLatin1Char('?') + record.query;
    // The record time is in seconds and is converted to milliseconds for QDateTime.
    add_row(list, {QStringLiteral("%1 %2 %3").arg(record.method, endpoint, record.body), record.status_text,
                   QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(record.time * 1000)).toString(QStringLiteral("HH:mm:ss"))});
  }
}

void DebugWindow::load_bandwidth() {
  get(QStringLiteral("bandwidth/statistics"), [this](const QVariantMap& reply) {
    fill_key_values(tree("bandwidth_tree"), reply.value(QStringLiteral("statistics")).toMap());
  });
}

// Sub-tab 0 is general statistics, 1 the overlay list, 2 per-message statistics and 3 the drift
// monitor; any other index does nothing.
void DebugWindow::load_overlay(int sub_tab) {
  switch (sub_tab) {
    case 0:
      get(QStringLiteral("statistics/vorn"), [this](const QVariantMap& reply) {
        auto* list = tree("overlay_general_tree");
        list->clear();
        const QVariantMap statistics = reply.value(QStringLiteral("vorn_statistics")).toMap();
        for (auto it = statistics.cbegin(); it != statistics.cend(); ++it) {
          QString value = text_of(it.value());
          // Byte totals are reformatted as megabytes and the uptime as h:mm:ss; every other
          // statistic keeps its generic text.
          if (it.key() == QStringLiteral("total_up") || it.key() == QStringLiteral("total_down")) value = megabytes(it.value(), 2);
          if (it.key() == QStringLiteral("session_uptime")) value = clock_text(it.value().toDouble());
          add_row(list, {it.key(), value});
        }
      });
      break;
    case 1:
      get(QStringLiteral("vorn/overlays"), [this](const QVariantMap& reply) {
        auto* list = tree("communities_tree");
        list->clear();
        for (const auto& entry : list_of(reply, "overlays")) {
          const QVariantMap overlay = entry.toMap();
          const QVariantList peers = overlay.value(QStringLiteral("peers")).toList();
          const QVariantMap statistics = overlay.value(QStringLiteral("statistics")).toMap();
          const bool has_statistics = !statistics.isEmpty();
          const auto statistic = [&](const char* key, int decimals, bool in_mb) {
            // Overlays without statistics show "N/A" in every statistics column instead of zeros.
            if (!has_statistics) return QStringLiteral("N/A");
            return in_mb ? megabytes(statistics.value(QLatin1String(key)), decimals)
                         : QString::number(statistics.value(QLatin1String(key)).toDouble(), 'f', decimals);
          };
          // The id is cut to its first 10 characters and the peer key to its last 12, so long
          // identifiers fit in their columns.
          auto* item = add_row(list, {overlay.value("overlay_name").toString(), overlay.value("id").toString().left(10),
                                      overlay.value("my_peer").toString().right(12), QString::number(peers.size()),
                                      statistic("bytes_up", 3, true), statistic("bytes_down", 3, true),
                                      statistic("num_up", 0, false), statistic("num_down", 0, false),
                                      statistic("diff_time", 3, false)});
          const int max_peers = overlay.value(QStringLiteral("max_peers")).toInt();
          // Peer-count colour: fewer than 20 peers is yellow whatever the limit. Otherwise the
          // count is green when max_peers is unset (0 or less) or not exceeded, and red when it is
          // exceeded. Example: 25 peers with max 30 is green, 25 with max 20 is red, 10 is yellow.
          const QColor color = peers.size() < 20 ? QColor("#F4D03F")
                               : (max_peers <= 0 || peers.size() <= max_peers) ? QColor("#56F129")
                                                                               : QColor("#F12929");
          item->setForeground(3, color);
          // Stores the peer list on the row for the communities_tree click handler connected in
          // the constructor.
          item->setData(0, Qt::UserRole, peers);
        }
      });
      break;
    case 2: {
      auto* label = find_child<QWidget>(form_, QStringLiteral("community_details_label"));
      // Per-message statistics exist only when the core setting vorn.statistics is true. Otherwise
      // the label explains why, the tree is emptied and no request is sent; the tab still
      // reschedules its refresh.
      if (!core_settings_.value(QStringLiteral("vorn")).toMap().value(QStringLiteral("statistics")).toBool()) {
        label->setProperty("text", tr_default("Overlay statistics are off (vorn.statistics)"));
        tree("community_details_tree")->clear();
        break;
      }
      label->setProperty("text", QString());
      get(QStringLiteral("vorn/overlays/statistics"), [this](const QVariantMap& reply) {
        auto* list = tree("community_details_tree");
        list->clear();
        for (const auto& entry : list_of(reply, "statistics")) {
          const QVariantMap overlays = entry.toMap();
          for (auto overlay = overlays.cbegin(); overlay != overlays.cend(); ++overlay) {
            // Each overlay becomes a parent row and each of its message types a child with byte
            // counts in MB and message counts.
            auto* parent = add_row(list, {overlay.key()});
            const QVariantMap messages = overlay.value().toMap();
            for (auto message = messages.cbegin(); message != messages.cend(); ++message) {
              const QVariantMap counts = message.value().toMap();
              add_row(list, {message.key(), megabytes(counts.value("bytes_up"), 3), megabytes(counts.value("bytes_down"), 3),
                             counts.value("num_up").toString(), counts.value("num_down").toString()}, parent);
            }
          }
        }
        list->expandAll();
      });
      break;
    }
    case 3:
      start_health_monitor();
      break;
    default:
      break;
  }
}

// The drift widget is created on first use inside its form container and reused afterwards. Drift
// polling starts only after the core confirms the enable request. A failed request starts no
// polling, while the widget still resumes painting.
void DebugWindow::start_health_monitor() {
  if (!health_) {
    auto* container = find_child<QWidget>(form_, QStringLiteral("health_monitor_container"));
    auto* layout = new QVBoxLayout(container);
    health_ = new HealthMonitorWidget(container);
    layout->addWidget(health_);
  }
  health_->resume();
  if (!requests_) return;
  RequestOptions options;
  options.capture_errors = false;
  options.context = this;
  options.data = QVariantMap{{"enable", true}};
  options.content_type = QStringLiteral("application/json");
  requests_->put(QStringLiteral("vorn/drift"), [this](const QVariant&) { drift_timer_.start(); }, options);
}

// The drift timer stops itself once the widget is hidden, for example after a switch to another
// tab, so no explicit stop is needed there. The reply's measurements are merged by
// add_measurements, which drops the ones already seen.
void DebugWindow::poll_drift() {
  if (!health_ || !health_->isVisible()) {
    drift_timer_.stop();
    return;
  }
  get(QStringLiteral("vorn/drift"), [this](const QVariantMap& reply) {
    if (health_) health_->add_measurements(reply.value(QStringLiteral("measurements")).toList());
  });
}

// The two arrays are indexed together by sub-tab: sub-tab i requests "vorn/tunnel/" + routes[i],
// reads the reply's list under that same name and fills trees[i].
void DebugWindow::load_tunnels(int sub_tab) {
  static const char* const routes[] = {"circuits", "relays", "exits", "swarms", "peers"};
  static const char* const trees[] = {"circuits_tree", "relays_tree", "exits_tree", "swarms_tree", "peers_tree"};
  if (sub_tab < 0 || sub_tab > 4) return;
  auto* list = tree(trees[sub_tab]);
  get(QStringLiteral("vorn/tunnel/") + QLatin1String(routes[sub_tab]), [list, sub_tab](const QVariantMap& reply) {
    list->clear();
    for (const auto& entry : reply.value(QLatin1String(routes[sub_tab])).toList()) {
      const QVariantMap r = entry.toMap();
      // Byte counts are shown through format_size; a missing value converts to 0.
      const auto size = [&](const char* key) { return format_size(r.value(QLatin1String(key)).toDouble()); };
      switch (sub_tab) {
        case 0:
          // Circuits show hops as "actual / goal"; exit flags are filled only for circuits in
          // state READY.
          add_row(list, {r.value("circuit_id").toString(),
                         QStringLiteral("%1 / %2").arg(r.value("actual_hops").toString(), r.value("goal_hops").toString()),
                         r.value("type").toString(), r.value("state").toString(), size("bytes_up"), size("bytes_down"),
                         age_text(r.value("creation_time")),
                         r.value("state").toString() == QStringLiteral("READY") ? text_of(r.value("exit_flags")) : QString()});
          break;
        case 1:
          add_row(list, {r.value("circuit_from").toString(), r.value("circuit_to").toString(), text_of(r.value("is_rendezvous")),
                         size("bytes_up"), size("bytes_down"), age_text(r.value("creation_time"))});
          break;
        case 2:
          add_row(list, {r.value("circuit_from").toString(), text_of(r.value("enabled")), size("bytes_up"),
                         size("bytes_down"), age_text(r.value("creation_time"))});
          break;
        case 3:
          add_row(list, {r.value("info_hash").toString(), r.value("num_seeders").toString(),
                         r.value("num_connections").toString(), r.value("num_connections_incomplete").toString(),
                         text_of(r.value("seeding")), age_text(r.value("last_lookup")), size("bytes_up"), size("bytes_down")});
          break;
        default:
          add_row(list, {r.value("ip").toString(), r.value("port").toString(), r.value("mid").toString(),
                         text_of(r.value("is_key_compatible")), text_of(r.value("flags"))});
          break;
      }
    }
  });
}

// Sub-tab 0 shows DHT statistics; any other index loads the routing buckets.
void DebugWindow::load_dht(int sub_tab) {
  if (sub_tab == 0) {
    get(QStringLiteral("vorn/dht/statistics"), [this](const QVariantMap& reply) {
      fill_key_values(tree("dht_statistics_tree"), reply.value(QStringLiteral("statistics")).toMap());
    });
    return;
  }
  get(QStringLiteral("vorn/dht/buckets"), [this](const QVariantMap& reply) {
    auto* list = tree("buckets_tree");
    list->clear();
    for (const auto& entry : list_of(reply, "buckets")) {
      const QVariantMap bucket = entry.toMap();
      // Each bucket row shows its prefix, the age of its last change and how many peers it holds.
      add_row(list, {bucket.value("prefix").toString(), age_text(bucket.value("last_changed")),
                     QString::number(bucket.value("peers").toList().size())});
    }
  });
}

// Like load_requests, this reads an in-memory list, so loads_ is incremented here. Rows follow the
// order of received_events, capped at MAX_EVENTS_SHOWN.
void DebugWindow::load_events() {
  auto* list = tree("events_tree");
  list->clear();
  if (!events_) return;
  ++loads_;
  int shown = 0;
  for (const auto& [event, time] : events_->received_events()) {
    if (shown++ >= MAX_EVENTS_SHOWN) break;
    auto* item = add_row(list, {event.value(QStringLiteral("topic")).toString(), time.toString(QStringLiteral("HH:mm:ss"))});
    // The full event is stored as indented JSON for the events_tree click handler, which shows it
    // in event_json_text.
    item->setData(0, Qt::UserRole, QString::fromUtf8(QJsonDocument::fromVariant(event).toJson(QJsonDocument::Indented)));
  }
}

void DebugWindow::load_system(int sub_tab) {
  switch (sub_tab) {
    // The GUI's own open files are listed at once under a "GUI (n)" parent. The core's files are
    // appended as a second parent row when the reply arrives. The tree is cleared only here,
    // before both parts.
    case OPEN_FILES: {
      auto* list = tree("open_files_tree");
      list->clear();
      const auto own = process_open_files();
      auto* gui = add_row(list, {QStringLiteral("GUI (%1)").arg(own.size())});
      for (const auto& file : own) add_row(list, {QString::fromStdString(file.path), QString::number(file.fd)}, gui);
      get(QStringLiteral("debug/open_files"), [list](const QVariantMap& reply) {
        const QVariantList files = list_of(reply, "open_files");
        auto* core = add_row(list, {QStringLiteral("Core (%1)").arg(files.size())});
        for (const auto& entry : files)
          add_row(list, {entry.toMap().value("path").toString(), entry.toMap().value("fd").toString()}, core);
        list->expandAll();
      });
      break;
    }
    case OPEN_SOCKETS:
      get(QStringLiteral("debug/open_sockets"), [this](const QVariantMap& reply) {
        auto* list = tree("open_sockets_tree");
        list->clear();
        const QVariantList sockets = list_of(reply, "open_sockets");
        auto* core = add_row(list, {QStringLiteral("Sockets opened by core (%1):").arg(sockets.size())});
        for (const auto& entry : sockets) {
          const QVariantMap socket = entry.toMap();
          const int family = socket.value("family").toInt();
          // Numeric socket family codes from the core are shown as the names 2, 10 and 1 map to
          // here; any other code shows "-". Type 1 shows as SOCK_STREAM and every other type as
          // SOCK_DGRAM.
          const QString family_name = family == 2 ? QStringLiteral("AF_INET")
                                      : family == 10 ? QStringLiteral("AF_INET6")
                                      : family == 1 ? QStringLiteral("AF_UNIX")
                                                    : QStringLiteral("-");
          const QString type = socket.value("type").toInt() == 1 ? QStringLiteral("SOCK_STREAM") : QStringLiteral("SOCK_DGRAM");
          add_row(list, {socket.value("laddr").toString(), socket.value("raddr").toString(), family_name, type,
                         socket.value("status").toString()}, core);
        }
        list->expandAll();
      });
      break;
    case THREADS:
      get(QStringLiteral("debug/threads"), [this](const QVariantMap& reply) {
        auto* list = tree("threads_tree");
        list->clear();
        for (const auto& entry : list_of(reply, "threads")) {
          const QVariantMap thread = entry.toMap();
          auto* item = add_row(list, {thread.value("thread_id").toString(), thread.value("thread_name").toString()});
          // Each thread row gets one child row per stack frame text.
          for (const auto& frame : thread.value("frames").toList()) add_row(list, {frame.toString()}, item);
        }
      });
      break;
    case CPU:
    case MEMORY: {
      const bool cpu = sub_tab == CPU;
      // References to the member pointers, so assigning core_plot and gui_plot below stores the
      // new widgets in the members. The CPU and memory plot pairs are each created once and reused
      // on later visits.
      auto*& core_plot = cpu ? cpu_core_plot_ : memory_core_plot_;
      auto*& gui_plot = cpu ? cpu_gui_plot_ : memory_gui_plot_;
      if (!core_plot) {
        auto* container = find_child<QWidget>(form_, cpu ? QStringLiteral("cpu_plot_container") : QStringLiteral("memory_plot_container"));
        auto* layout = new QVBoxLayout(container);
        if (cpu) {
          // The CPU axis runs from -10 to 200 %; values beyond that are clamped to the frame by
          // TimeSeriesPlot.
          core_plot = new TimeSeriesPlot(QStringLiteral("CPU Usage (Core)"), QStringLiteral("CPU (%)"), -10, 200, container);
          gui_plot = new TimeSeriesPlot(QStringLiteral("CPU Usage (GUI)"), QStringLiteral("CPU (%)"), -10, 200, container);
        } else {
          // The memory axis runs from 0 to 2048 MB.
          core_plot = new TimeSeriesPlot(QStringLiteral("Memory Usage(Core)"), QStringLiteral("Memory (MB)"), 0, 2048, container);
          gui_plot = new TimeSeriesPlot(QStringLiteral("Memory Usage(GUI)"), QStringLiteral("Memory (MB)"), 0, 2048, container);
        }
        core_plot->setObjectName(cpu ? QStringLiteral("cpu_core_plot") : QStringLiteral("memory_core_plot"));
        gui_plot->setObjectName(cpu ? QStringLiteral("cpu_gui_plot") : QStringLiteral("memory_gui_plot"));
        layout->addWidget(core_plot);
        layout->addWidget(gui_plot);
      }
      // Loads immediately, then keeps reloading on the plot timer until a tab change or hide stops
      // it.
      load_plots(cpu);
      (cpu ? cpu_plot_timer_ : memory_plot_timer_).start();
      break;
    }
    case PROFILER:
      load_profiler();
      break;
    default:
      break;
  }
}

// The GUI plot is filled synchronously from the local resource monitor and the core plot when its
// reply arrives. Values are rounded to two decimals: a CPU sample of 12.3456 gives 12.35, and
// 157286400 bytes gives 150.00 MB.
void DebugWindow::load_plots(bool cpu) {
  if (!isVisible()) return;
  auto* core_plot = cpu ? cpu_core_plot_ : memory_core_plot_;
  auto* gui_plot = cpu ? cpu_gui_plot_ : memory_gui_plot_;
  // Nothing to fill before load_system has created this pair of plots.
  if (!core_plot) return;
  std::vector<QPointF> own;
  if (cpu) {
    for (const auto& sample : gui_monitor_->cpu_history()) own.emplace_back(sample.time, std::round(sample.cpu * 100) / 100);
  } else {
    for (const auto& sample : gui_monitor_->memory_history())
      own.emplace_back(sample.time, std::round(static_cast<double>(sample.mem) / 1024.0 / 1024.0 * 100) / 100);
  }
  gui_plot->set_points(std::move(own));
  get(cpu ? QStringLiteral("debug/cpu/history") : QStringLiteral("debug/memory/history"),
      [core_plot, cpu](const QVariantMap& reply) {
        std::vector<QPointF> points;
        for (const auto& entry : list_of(reply, cpu ? "cpu_history" : "memory_history")) {
          const QVariantMap sample = entry.toMap();
          const double value = cpu ? sample.value("cpu").toDouble() : sample.value("mem").toDouble() / 1024.0 / 1024.0;
          points.emplace_back(sample.value("time").toDouble(), std::round(value * 100) / 100);
        }
        core_plot->set_points(std::move(points));
      });
}

// The toggle button stays disabled until the core reports the profiler state. A state of "STARTED"
// means running; any other value, or a missing one, is treated as stopped. If the request fails,
// the callback does not run and the button stays disabled.
void DebugWindow::load_profiler() {
  auto* button = find_child<QPushButton>(form_, QStringLiteral("toggle_profiler_button"));
  button->setEnabled(false);
  get(QStringLiteral("debug/profiler"), [this, button](const QVariantMap& reply) {
    profiler_running_ = reply.value(QStringLiteral("state")).toString() == QStringLiteral("STARTED");
    button->setText(profiler_running_ ? tr_default("Stop profiler") : tr_default("Start profiler"));
    button->setEnabled(true);
  });
}

// The pending flag and the disabled button keep a second click from sending another request before
// the first one finishes. A running profiler is stopped with DELETE and a stopped one started with
// PUT.
void DebugWindow::toggle_profiler() {
  if (profiler_request_pending_ || !requests_) return;
  profiler_request_pending_ = true;
  find_child<QPushButton>(form_, QStringLiteral("toggle_profiler_button"))->setEnabled(false);
  RequestOptions options;
  options.capture_errors = false;
  options.context = this;
  // On failure the flag is cleared and the state is reloaded, which re-enables the button with the
  // current label.
  options.on_error = [this](const RequestFailure& failure) {
    profiler_request_pending_ = false;
    log()->warn("The profiler request failed: {}", failure.message);
    load_profiler();
  };
  const auto done = [this](const QVariant& result) {
    profiler_request_pending_ = false;
    // A non-empty profiler_file in the reply is shown in a non-modal box that deletes itself when
    // closed. In both cases load_profiler then refreshes the label and enables the button.
    const QString file = result.toMap().value(QStringLiteral("profiler_file")).toString();
    if (!file.isEmpty()) {
      auto* box = new QMessageBox(QMessageBox::Information, tr_default("Profiler statistics saved"),
                                  tr_default("The profiler data has been saved to %1.").arg(file), QMessageBox::Ok, this);
      box->setObjectName(QStringLiteral("profiler_saved_message_box"));
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    }
    load_profiler();
  };
  if (profiler_running_) requests_->delete_(QStringLiteral("debug/profiler"), done, options);
  else requests_->put(QStringLiteral("debug/profiler"), done, options);
}

// Sub-tab 1 shows the session and any other index the settings, for the hop count chosen with the
// hop buttons (0 at first). The whole reply is kept for export_libtorrent.
void DebugWindow::load_libtorrent() {
  const bool session = find_child<QTabWidget>(form_, QStringLiteral("libtorrent_tab_widget"))->currentIndex() == 1;
  get(session ? QStringLiteral("libtorrent/session") : QStringLiteral("libtorrent/settings"),
      [this, session](const QVariantMap& reply) {
        last_libtorrent_reply_ = reply;
        fill_key_values(tree(session ? "lt_session_tree" : "lt_settings_tree"),
                        reply.value(session ? QStringLiteral("session") : QStringLiteral("settings")).toMap());
      },
      {{"hop", lt_hops_}});
}

// Writes the last libtorrent reply as a whole, not just its inner section, to a file named after
// the current sub-tab in a directory the user picks. Cancelling the dialog writes nothing. An open
// or write failure is shown with the file's error text.
void DebugWindow::export_libtorrent() {
  const bool session = find_child<QTabWidget>(form_, QStringLiteral("libtorrent_tab_widget"))->currentIndex() == 1;
  const QString directory = QFileDialog::getExistingDirectory(this, tr_default("Select an export directory"));
  if (directory.isEmpty()) return;
  QFile file(directory + (session ? QStringLiteral("/libtorrent_session.json") : QStringLiteral("/libtorrent_settings.json")));
  if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument::fromVariant(last_libtorrent_reply_).toJson()) < 0) {
    QMessageBox::warning(this, tr_default("Error exporting file"), file.errorString());
  }
}

// Sub-tab 1 shows the GUI log and any other index the core's log. Either way the text comes from
// the core's debug/log endpoint, with "process" choosing which one and max_lines taken from the
// line edit.
void DebugWindow::load_logs() {
  const bool gui = find_child<QTabWidget>(form_, QStringLiteral("log_tab_widget"))->currentIndex() == 1;
  auto* max_lines = find_child<QLineEdit>(form_, QStringLiteral("max_lines_value"));
  auto* area = find_child<QTextEdit>(form_, gui ? QStringLiteral("gui_log_display_area") : QStringLiteral("core_log_display_area"));
  common::flush_logs();  // the window's own log is read by the core from its file
  get(QStringLiteral("debug/log"),
      [area, max_lines](const QVariantMap& reply) {
        const QString content = reply.value(QStringLiteral("content")).toString();
        area->setPlainText(content.isEmpty() ? tr_default("No logs found") : content);
        // Scrolls to the end after replacing the text, so the newest lines are visible.
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        // The line edit is overwritten with the max_lines the core answered with, so the field
        // shows the limit actually applied.
        max_lines->setText(reply.value(QStringLiteral("max_lines")).toString());
      },
      {{"process", gui ? QStringLiteral("gui") : QStringLiteral("core")}, {"max_lines", max_lines->text()}});
}

// Each channel becomes a row with its name, key, id and peer count. Its peers become child rows,
// each peer being a two-element list shown as two columns; missing elements show as empty cells.
void DebugWindow::load_channels() {
  get(QStringLiteral("remote_query/channels_peers"), [this](const QVariantMap& reply) {
    auto* list = tree("channels_tree");
    list->clear();
    for (const auto& entry : list_of(reply, "channels_list")) {
      const QVariantMap channel = entry.toMap();
      const QVariantList peers = channel.value(QStringLiteral("peers")).toList();
      auto* item = add_row(list, {channel.value("channel_name").toString(), channel.value("channel_pk").toString(),
                                  channel.value("channel_id").toString(), QString::number(peers.size())});
      for (const auto& peer : peers) {
        const QVariantList pair = peer.toList();
        add_row(list, {pair.value(0).toString(), pair.value(1).toString()}, item);
      }
    }
  });
}

}  // namespace corvane::gui
