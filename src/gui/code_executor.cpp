/*
 * Serves a line-based JSON command protocol on a loopback TCP port, so that a test driver can
 * inspect and drive the GUI. A connection sends one JSON object per line, each carrying a token.
 * on_ready_read checks the token, registers the socket as a client and hands the command to
 * run_command. run_command resolves widgets by object name through find_object and mostly acts as
 * a user would, with QTest mouse and key events. Thrown std::runtime_error messages become {"ok":
 * false, "error"} replies, and a crash reported by the window is pushed to every registered client
 * and remembered for later ones.
 */
#include "gui/code_executor.hpp"

#include <stdexcept>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QRadioButton>
#include <QTest>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>

#include "common/logging.hpp"
#include "gui/corvane_window.hpp"
#include "gui/qt_format.hpp"
#include "gui/widgets/content_table_view.hpp"
#include "gui/widgets/table_content_model.hpp"

namespace corvane::gui {
namespace {

// Created on first use and then shared by every function in this file.
const common::Logger& log() {
  static const auto logger = common::get_logger("CodeExecutor");
  return logger;
}

// Bound on bytes buffered without a newline; a client that exceeds it is dropped, since a command
// only ends at '\n'.
constexpr qint64 MAX_LINE_LENGTH = 64 * 1024;

// Compares the UTF-8 bytes of both tokens. An empty expected token matches nothing, so an executor
// given an empty token refuses every command.
bool same_token(const QString& given, const QString& expected) {
  const QByteArray a = given.toUtf8();
  const QByteArray b = expected.toUtf8();
  if (b.isEmpty() || a.size() != b.size()) return false;
  // Constant time: the comparison does not stop at the first difference.
  unsigned char difference = 0;
  for (int i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// A plain name is looked for among the top-level widgets themselves, then their widget
// descendants, then their actions, and the first match wins. In "a/b/c", "a" is found that way and
// each later part is a child of the previous match.
QObject* find_object(const QString& name) {
  // "page/part" names a part inside another object (several pages have a "content_table").
  const int slash = name.indexOf(QLatin1Char('/'));
  // A name starting with '/' (slash at 0) is not split and is searched as a whole.
  if (slash > 0) {
    QObject* parent = find_object(name.left(slash));
    const QString rest = name.mid(slash + 1);
    if (!parent) return nullptr;
    QObject* found = nullptr;
    for (const QString& part : rest.split(QLatin1Char('/'))) {
      found = parent->findChild<QObject*>(part);
      if (!found) return nullptr;
      parent = found;
    }
    return found;
  }
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == name) return top;
    // Widgets are tried before actions, so a widget wins when both share a name.
    if (QWidget* child = top->findChild<QWidget*>(name)) return child;
    if (QAction* action = top->findChild<QAction*>(name)) return action;
  }
  return nullptr;
}

// Throws when the name resolves to nothing or to a non-widget such as a QAction, so callers can
// use the result without a null check.
QWidget* find_widget(const QJsonObject& command) {
  const QString name = command.value(QStringLiteral("object")).toString();
  QObject* object = find_object(name);
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) throw std::runtime_error("No widget named " + name.toStdString());
  return widget;
}

// Order matters: labels, edits and buttons are all QWidgets, so the window-title fallback must
// come last; other objects give an empty string.
QString text_of(QObject* object) {
  if (auto* label = qobject_cast<QLabel*>(object)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(object)) return edit->text();
  if (auto* edit = qobject_cast<QTextEdit*>(object)) return edit->toPlainText();
  if (auto* button = qobject_cast<QAbstractButton*>(object)) return button->text();
  if (auto* action = qobject_cast<QAction*>(object)) return action->text();
  if (auto* widget = qobject_cast<QWidget*>(object)) return widget->windowTitle();
  return {};
}

QJsonObject describe(QWidget* widget) {
  return {{"object", widget->objectName()},
          {"class", QString::fromLatin1(widget->metaObject()->className())},
          {"visible", widget->isVisible()},
          {"title", widget->windowTitle()}};
}

// The rows of a tree as the user sees them: column texts (a progress bar in a cell gives its
// text), check states, selection and visibility, children after their parent.
void describe_rows(QTreeWidget* tree, QTreeWidgetItem* parent, int depth, QJsonArray& rows) {
  for (int i = 0; i < parent->childCount(); ++i) {
    QTreeWidgetItem* item = parent->child(i);
    QJsonArray texts;
    QJsonArray checks;
    for (int column = 0; column < tree->columnCount(); ++column) {
      QString text = item->text(column);
      // A progress bar in the cell, or inside the cell's widget, supplies the text instead of the
      // item, because the bar is what is drawn there.
      if (QWidget* cell = tree->itemWidget(item, column))
        if (auto* bar = qobject_cast<QProgressBar*>(cell) ? qobject_cast<QProgressBar*>(cell) : cell->findChild<QProgressBar*>())
          text = bar->text();
      texts.append(text);
      // Each column gives the Qt::CheckState as an integer, or null where the item has no check
      // state in that column.
      const QVariant check = item->data(column, Qt::CheckStateRole);
      checks.append(check.isValid() ? QJsonValue(check.toInt()) : QJsonValue());
    }
    rows.append(QJsonObject{{"texts", texts}, {"checks", checks}, {"depth", depth},
                            {"selected", item->isSelected()}, {"hidden", item->isHidden()}});
    describe_rows(tree, item, depth + 1, rows);
  }
}

// The first item, at any depth, whose first column reads `text`.
QTreeWidgetItem* find_item(QTreeWidgetItem* parent, const QString& text) {
  // The search is depth-first, so a matching child of an earlier row wins over a later top-level
  // row.
  for (int i = 0; i < parent->childCount(); ++i) {
    QTreeWidgetItem* item = parent->child(i);
    if (item->text(0) == text) return item;
    if (QTreeWidgetItem* found = find_item(item, text)) return found;
  }
  return nullptr;
}

// Adds to find_widget's checks that the widget is a content table with a model, so the table
// commands can use content_model() without further tests.
CorvaneContentTableView* find_table(const QJsonObject& command) {
  auto* table = qobject_cast<CorvaneContentTableView*>(find_widget(command));
  if (!table || !table->content_model()) throw std::runtime_error("That widget is not a content table with a model");
  return table;
}

// The rows of a content table: the texts of its cells, its item's main keys, its height.
QJsonArray describe_table(CorvaneContentTableView* table, int first, int count) {
  RemoteTableModel* model = table->content_model();
  QJsonArray rows;
  // A negative first is clamped to 0, and the loop stops at the model's end or after count rows;
  // for example, first 5 and count 10 on a 12-row model gives rows 5 to 11.
  for (int row = std::max(0, first); row < model->rowCount() && rows.size() < count; ++row) {
    QJsonArray texts;
    for (int column = 0; column < model->columnCount(); ++column)
      texts.append(model->index(row, column).data(Qt::DisplayRole).toString());
    const QVariantMap& item = model->item(row);
    QJsonObject described{{"texts", texts}, {"height", table->rowHeight(row)},
                          {"selected", table->selectionModel() && table->selectionModel()->isRowSelected(row, {})}};
    // Only keys the item actually holds are copied, so each row's JSON carries just those of this
    // list that are present.
    for (const char* key : {"name", "type", "infohash", "public_key", "id", "status", "state", "category", "subscribed",
                            "torrents", "health", "remote", "progress"})
      if (item.contains(QLatin1String(key))) described.insert(QLatin1String(key), QJsonValue::fromVariant(item.value(QLatin1String(key))));
    QJsonArray tags;
    // Tags are the objects of those statements whose predicate is 101; all other statements are
    // skipped.
    for (const QVariant& statement : item.value(QStringLiteral("statements")).toList())
      if (statement.toMap().value(QStringLiteral("predicate")).toInt() == 101) tags.append(statement.toMap().value(QStringLiteral("object")).toString());
    described.insert(QStringLiteral("tags"), tags);
    // "similar" is the number of entries in the item's group map, or 0 when it has none.
    described.insert(QStringLiteral("similar"), item.value(QStringLiteral("group")).toMap().size());
    rows.append(described);
  }
  return rows;
}

// Matches the item's "name" field exactly, not the displayed cell text, and returns the first such
// row.
int find_row(RemoteTableModel* model, const QString& name) {
  for (int row = 0; row < model->rowCount(); ++row)
    if (model->item(row).value(QStringLiteral("name")).toString() == name) return row;
  throw std::runtime_error("No row named " + name.toStdString());
}

// Where a user clicks a widget: its middle, except for a check box or radio button, which
// toggles only on its indicator or label; a wide one's middle can lie past both.
QPoint click_point(QWidget* widget) {
  // Example: a 300 px wide check box has its middle at x 150, possibly past its label, so the
  // centre of the style's indicator rectangle is used instead.
  const bool check = qobject_cast<QCheckBox*>(widget) != nullptr;
  if (!check && !qobject_cast<QRadioButton*>(widget)) return widget->rect().center();
  QStyleOptionButton option;
  option.initFrom(widget);
  const auto element = check ? QStyle::SE_CheckBoxIndicator : QStyle::SE_RadioButtonIndicator;
  return widget->style()->subElementRect(element, &option, widget).center();
}

}  // namespace

CodeExecutor::CodeExecutor(CorvaneWindow* window, QString token, QObject* parent)
    : QObject(parent), window_(window), token_(std::move(token)), server_(new QTcpServer(this)) {
  connect(server_, &QTcpServer::newConnection, this, &CodeExecutor::on_new_connection);
  connect(window, &CorvaneWindow::corvane_crashed, this, &CodeExecutor::on_crash);
  // Binds only the loopback address, so only local processes can connect. If listening fails, the
  // executor stays in place but never receives a connection.
  if (!server_->listen(QHostAddress::LocalHost, PORT)) {
    log()->error("Unable to start code execution socket! Error: {}", server_->errorString());
    return;
  }
  log()->info("The test hook listens on 127.0.0.1:{}", PORT);
}

void CodeExecutor::on_new_connection() {
  // Drains every pending connection, because one newConnection signal can stand for several.
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
    // Each socket deletes itself after the client disconnects, and its readyRead connection goes
    // with it.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }
}

void CodeExecutor::send(QTcpSocket* socket, const QJsonObject& message) {
  // A null or unconnected socket is skipped, so a client that vanished mid-command causes no
  // error.
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
  // Compact JSON contains no newlines, so each message is exactly one '\n'-terminated line,
  // matching how commands are read.
  socket->write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

void CodeExecutor::on_crash(const QString& text) {
  // The text is kept so that a client registering later is still told of the crash.
  crash_text_ = text;
  // Null entries for sockets already gone are pruned before broadcasting.
  clients_.removeAll(nullptr);
  for (const auto& client : clients_) send(client, {{"event", "crash"}, {"text", text}});
}

void CodeExecutor::on_ready_read(QTcpSocket* socket) {
  // Only complete lines are handled; a partial line stays buffered until its newline arrives.
  while (socket->canReadLine()) {
    const QByteArray line = socket->readLine().trimmed();
    if (line.isEmpty()) continue;
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject()) {
      log()->warn("Ignored a test-hook line that is not a JSON object");
      // A connection that has not yet sent a valid command is aborted on its first malformed line;
      // a registered client only has the line skipped.
      if (!clients_.contains(socket)) {
        socket->abort();
        return;
      }
      continue;
    }
    const QJsonObject command = document.object();
    const QJsonValue id = command.value(QStringLiteral("id"));
    // A wrong or missing token aborts the connection, even for a registered client, and nothing
    // more is read from it.
    if (!same_token(command.value(QStringLiteral("token")).toString(), token_)) {
      log()->warn("Refused a test-hook command without the right token");
      socket->abort();
      return;
    }
    clients_.removeAll(nullptr);
    if (!clients_.contains(socket)) {
      // A socket becomes a client only with its first authenticated command, and from then on
      // receives crash events; a crash that came earlier is sent to it right away.
      clients_ << socket;
      if (!crash_text_.isEmpty()) send(socket, {{"event", "crash"}, {"text", crash_text_}});
    }
    // run_command can spin the event loop through QTest input or dialogs, and the socket may be
    // deleted meanwhile; the guard detects that before the reply is sent.
    QPointer<QTcpSocket> guard(socket);
    // The request's id is echoed unchanged, or null when it was absent, so the driver can pair
    // replies with requests.
    QJsonObject reply{{"id", id}};
    try {
      reply.insert(QStringLiteral("result"), run_command(command));
      reply.insert(QStringLiteral("ok"), true);
    } catch (const std::exception& e) {
      reply.insert(QStringLiteral("ok"), false);
      reply.insert(QStringLiteral("error"), QString::fromUtf8(e.what()));
    }
    if (!guard) return;
    send(socket, reply);
  }
  // After the last full line, more than 64 KiB still waiting without a newline counts as an
  // overlong line, and the client is dropped.
  if (socket->bytesAvailable() > MAX_LINE_LENGTH) {
    log()->warn("Dropped a test-hook client that sent an overlong line");
    socket->abort();
  }
}

// Dispatches on the "command" string. Each branch returns its JSON result or throws, and a name no
// branch matches throws at the end.
QJsonValue CodeExecutor::run_command(const QJsonObject& command) {
  const QString name = command.value(QStringLiteral("command")).toString();
  if (name == QStringLiteral("find")) {
    QObject* object = find_object(command.value(QStringLiteral("object")).toString());
    // Not finding the object is an answer here, not an error, so a driver can poll until a widget
    // appears.
    if (!object) return QJsonObject{{"found", false}};
    QJsonObject result{{"found", true}, {"class", QString::fromLatin1(object->metaObject()->className())}};
    if (auto* widget = qobject_cast<QWidget*>(object)) {
      result.insert(QStringLiteral("visible"), widget->isVisible());
      result.insert(QStringLiteral("enabled"), widget->isEnabled());
    }
    return result;
  }
  if (name == QStringLiteral("click")) {
    QObject* object = find_object(command.value(QStringLiteral("object")).toString());
    // An action has no geometry of its own to click, so it is triggered directly.
    if (auto* action = qobject_cast<QAction*>(object)) {
      action->trigger();
      return true;
    }
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) throw std::runtime_error("Nothing to click with that name");
    // A hidden or disabled widget is refused, as a user could not click it either.
    if (!widget->isVisible() || !widget->isEnabled()) throw std::runtime_error("The widget is hidden or disabled");
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, click_point(widget));
    return true;
  }
  if (name == QStringLiteral("property")) {
    QObject* object = find_object(command.value(QStringLiteral("object")).toString());
    if (!object) throw std::runtime_error("No object with that name");
    const QByteArray property = command.value(QStringLiteral("name")).toString().toLatin1();
    // The API key stays out of reach even of an authenticated client's property reads.
    if (property.contains("api_key")) throw std::runtime_error("That property cannot be read");
    return QJsonValue::fromVariant(object->property(property.constData()));
  }
  if (name == QStringLiteral("text")) {
    QObject* object = find_object(command.value(QStringLiteral("object")).toString());
    if (!object) throw std::runtime_error("No object with that name");
    return text_of(object);
  }
  if (name == QStringLiteral("type")) {
    QWidget* widget = find_widget(command);
    widget->setFocus();
    QTest::keyClicks(widget, command.value(QStringLiteral("text")).toString());
    return true;
  }
  if (name == QStringLiteral("key")) {
    // Without "object", keys go to the focus widget, or to the main window when nothing has focus.
    QWidget* widget = command.contains(QStringLiteral("object")) ? find_widget(command) : QApplication::focusWidget();
    if (!widget) widget = window_;
    const QKeySequence sequence(command.value(QStringLiteral("key")).toString());
    // A text that QKeySequence cannot parse gives an empty sequence, which is reported as an
    // unknown key.
    if (sequence.isEmpty()) throw std::runtime_error("Unknown key");
    // Keys go to the active window, as when a user types into it; key chords (shortcuts) are
    // only seen there. Without a window manager nothing activates a window by itself.
    if (QApplication::activeWindow() != widget->window()) QApplication::setActiveWindow(widget->window());
    // In an active window a chord first goes to the focus widget as a shortcut override; a
    // field that lacks the focus would lose its own chords (Ctrl+A) to the window's shortcuts.
    if (widget != widget->window()) widget->setFocus();
    QTest::keySequence(widget, sequence);
    return true;
  }
  if (name == QStringLiteral("close")) {
    find_widget(command)->close();
    return true;
  }
  if (name == QStringLiteral("rows")) {
    auto* tree = qobject_cast<QTreeWidget*>(find_widget(command));
    if (!tree) throw std::runtime_error("That widget is not a tree");
    QJsonArray rows;
    describe_rows(tree, tree->invisibleRootItem(), 0, rows);
    return rows;
  }
  if (name == QStringLiteral("item")) {
    // {"object": tree, "text": first-column text, "action": "click" | "right_click" | "check" | "uncheck"}
    if (auto* list = qobject_cast<QListWidget*>(find_widget(command))) {
      // A list row: a click (the left menu's channels).
      const auto found = list->findItems(command.value(QStringLiteral("text")).toString(), Qt::MatchExactly);
      // The match on the row text is exact and case-sensitive, and the first match is used.
      if (found.isEmpty() || found.first()->isHidden()) throw std::runtime_error("No visible row with that text");
      // Scrolling first makes visualItemRect return an on-screen rectangle to click.
      list->scrollToItem(found.first());
      QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(found.first()).center());
      return true;
    }
    auto* tree = qobject_cast<QTreeWidget*>(find_widget(command));
    if (!tree) throw std::runtime_error("That widget is not a tree");
    QTreeWidgetItem* item = find_item(tree->invisibleRootItem(), command.value(QStringLiteral("text")).toString());
    if (!item || item->isHidden()) throw std::runtime_error("No visible row with that text");
    const QString action = command.value(QStringLiteral("action")).toString();
    if (action == QStringLiteral("check") || action == QStringLiteral("uncheck")) {
      // The first column in which the item has check-state data is the one that gets toggled.
      int column = -1;
      for (int c = 0; c < tree->columnCount() && column < 0; ++c)
        if (item->data(c, Qt::CheckStateRole).isValid()) column = c;
      if (column < 0 || !(item->flags() & Qt::ItemIsUserCheckable)) throw std::runtime_error("That row has no check box");
      // The item is changed directly, without a mouse event.
      item->setCheckState(column, action == QStringLiteral("check") ? Qt::Checked : Qt::Unchecked);
      return true;
    }
    if (action != QStringLiteral("click") && action != QStringLiteral("right_click"))
      throw std::runtime_error("Unknown row action");
    tree->scrollToItem(item);
    const QPoint centre = tree->visualItemRect(item).center();
    if (action == QStringLiteral("click")) {
      QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    } else {
      // What a right click does in the window: select the row, then ask for its menu.
      tree->setCurrentItem(item);
      emit tree->customContextMenuRequested(centre);
    }
    return true;
  }
  if (name == QStringLiteral("tab")) {
    // {"object": tab widget, "index": n}: a click on the n-th tab.
    auto* tabs = qobject_cast<QTabWidget*>(find_widget(command));
    if (!tabs) throw std::runtime_error("That widget has no tabs");
    const int index = command.value(QStringLiteral("index")).toInt(-1);
    // toInt(-1) turns a missing or non-numeric index into -1, which is refused.
    if (index < 0 || index >= tabs->count()) throw std::runtime_error("No tab with that index");
    QTabBar* bar = tabs->tabBar();
    if (!bar->isVisible()) throw std::runtime_error("The tabs are hidden");
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(index).center());
    // The result says whether the click actually made that tab current.
    return tabs->currentIndex() == index;
  }
  if (name == QStringLiteral("table_rows")) {
    // {"object": table, "first": n, "count": n}: the rows of a content table.
    auto* table = find_table(command);
    // Defaults are first 0 and count 1000.
    return describe_table(table, command.value(QStringLiteral("first")).toInt(0),
                          command.value(QStringLiteral("count")).toInt(1000));
  }
  if (name == QStringLiteral("table_click")) {
    // {"object": table, "text": row name, "spot": "row" | "double" | "right" | "download" | "edit_tags" | "column"
    //  , "column": n}: what a user's mouse does at that part of the row.
    auto* table = find_table(command);
    RemoteTableModel* model = table->content_model();
    const int row = find_row(model, command.value(QStringLiteral("text")).toString());
    const QString spot = command.value(QStringLiteral("spot")).toString(QStringLiteral("row"));
    // A negative name-column position is clamped to column 0.
    const int name_column = std::max(0, model->column_position(Column::NAME));
    const int column = spot == QStringLiteral("column") ? command.value(QStringLiteral("column")).toInt() : name_column;
    table->scrollTo(model->index(row, column));
    QWidget* viewport = table->viewport();
    QRect cell = table->visualRect(model->index(row, column));
    // The point lies near the cell's left edge, not its middle: a 300x30 cell gets 40 px right and
    // 15 px down from its top-left corner, and a 60x20 cell gets 30 and 10.
    QPoint point(cell.left() + std::min(40, cell.width() / 2), cell.top() + std::min(15, cell.height() / 2));
    // A column click uses the cell's horizontal centre at that same height.
    if (spot == QStringLiteral("column")) point = QPoint(cell.center().x(), cell.top() + std::min(15, cell.height() / 2));
    if (spot == QStringLiteral("edit_tags") || spot == QStringLiteral("download")) {
      // Hover first: the download button shows on the hovered row only.
      QTest::mouseMove(viewport, point);
      // An empty rectangle means the row does not show that control, which is reported as an
      // error.
      const QRect target = spot == QStringLiteral("edit_tags") ? table->edit_tags_rect(row) : table->download_rect(row);
      if (target.isEmpty()) throw std::runtime_error("That row has no such control");
      point = target.center();
      QTest::mouseMove(viewport, point);
    }
    if (spot == QStringLiteral("double")) {
      // A single click precedes the double click, as in a real double click, which starts with one
      // press.
      QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
      QTest::mouseDClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
    } else if (spot == QStringLiteral("right")) {
      QTest::mousePress(viewport, Qt::RightButton, Qt::NoModifier, point);
      QTest::mouseRelease(viewport, Qt::RightButton, Qt::NoModifier, point);
      // After the press and release, the context-menu signal is emitted explicitly at the same
      // point.
      emit table->customContextMenuRequested(point);
    } else {
      QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, point);
    }
    return true;
  }
  if (name == QStringLiteral("header_click")) {
    // {"object": table, "column": n}
    auto* table = find_table(command);
    QHeaderView* header = table->horizontalHeader();
    const int column = command.value(QStringLiteral("column")).toInt(-1);
    if (column < 0 || column >= header->count()) throw std::runtime_error("No such column");
    // The middle of the column's header section in viewport coordinates, which follows horizontal
    // scrolling.
    const QPoint point(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, point);
    return true;
  }
  if (name == QStringLiteral("scroll")) {
    // {"object": table, "to": "bottom" | "top" | pixels}: returns {value, maximum}.
    auto* table = qobject_cast<QAbstractScrollArea*>(find_widget(command));
    if (!table) throw std::runtime_error("That widget does not scroll");
    QScrollBar* bar = table->verticalScrollBar();
    const QJsonValue to = command.value(QStringLiteral("to"));
    if (to.toString() == QStringLiteral("bottom")) bar->setValue(bar->maximum());
    else if (to.toString() == QStringLiteral("top")) bar->setValue(0);
    else if (to.isDouble()) bar->setValue(to.toInt());
    QJsonObject result{{"value", bar->value()}, {"maximum", bar->maximum()}};
    if (command.value(QStringLiteral("paint")).toBool()) {
      // Paints the new position at once and says how long the frame took (benchmarks).
      QElapsedTimer timer;
      timer.start();
      table->viewport()->repaint();
      // Nanoseconds divided by 1e6 give fractional milliseconds; for example, 2500000 ns gives
      // 2.5.
      result.insert(QStringLiteral("paint_ms"), timer.nsecsElapsed() / 1e6);
    }
    return result;
  }
  if (name == QStringLiteral("link")) {
    // {"object": label, "href": link}: a click on a link of a rich-text label.
    auto* label = qobject_cast<QLabel*>(find_widget(command));
    const QString href = command.value(QStringLiteral("href")).toString();
    // The label's text must contain the link as href="..."; the link signal is then emitted
    // without any mouse event.
    if (!label || !label->text().contains(QStringLiteral("href=\"%1\"").arg(href)))
      throw std::runtime_error("The label has no such link");
    emit label->linkActivated(href);
    return true;
  }
  if (name == QStringLiteral("select")) {
    // {"object": combo box, "index": n}
    auto* combo = qobject_cast<QComboBox*>(find_widget(command));
    const int index = command.value(QStringLiteral("index")).toInt(-1);
    if (!combo || index < 0 || index >= combo->count()) throw std::runtime_error("No such entry");
    combo->setCurrentIndex(index);
    // Returns the chosen entry's text so the driver can check it.
    return combo->currentText();
  }
  if (name == QStringLiteral("windows")) {
    QJsonArray windows;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->isVisible()) windows.append(describe(top));
    return windows;
  }
  if (name == QStringLiteral("screenshot")) {
    // With no "object", the main window is used, and the command fails if it is gone.
    QWidget* widget = command.contains(QStringLiteral("object")) ? find_widget(command) : window_.data();
    if (!widget) throw std::runtime_error("No window to take a picture of");
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    widget->grab().save(&buffer, "PNG");
    // The PNG bytes are base64-encoded so they fit in a JSON string.
    return QString::fromLatin1(png.toBase64());
  }
  throw std::runtime_error("Unknown command " + name.toStdString());
}

}  // namespace corvane::gui
