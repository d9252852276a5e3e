// The trust graph page of the real program under Xvfb: a user whose ledger holds signed
// transactions with three peers (and one between two of them) opens the trust graph and
// sees them drawn around itself, as its own core lays them out.
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include "core/components/bandwidth_accounting/db/database.hpp"
#include "core/version.hpp"
#include "gui_test_main.hpp"
#include "window_driver.hpp"

using namespace corvane;
using namespace corvane::gui::testing;
using corvane::bandwidth::BandwidthDatabase;
using corvane::bandwidth::BandwidthTransactionData;

namespace {

// Builds a transaction between the two keys for the given amount, with the current time and
// sequence number 1, and signs it with both keys. Every pair in this test appears in just one
// transaction.
BandwidthTransactionData countersigned(const vorn::PrivateKey& a, const vorn::PrivateKey& b, std::uint64_t amount) {
  BandwidthTransactionData transaction;
  transaction.sequence_number = 1;
  transaction.public_key_a = a.pub().key_to_bin();
  transaction.public_key_b = b.pub().key_to_bin();
  transaction.amount = amount;
  transaction.timestamp = bandwidth::now_milliseconds();
  transaction.sign(a, true);
  transaction.sign(b, false);
  return transaction;
}

// Writes with the string's explicit size, so key bytes containing zeros are written in full.
void write_bytes(const QString& path, const std::string& bytes) {
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

}  // namespace

class TrustEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  // The test needs the program to run and a display to run it on; without them it stops here.
  void initTestCase() {
    QVERIFY2(!qEnvironmentVariableIsEmpty("CORVANE_BINARY"), "CORVANE_BINARY names the program under test");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs under Xvfb");
  }

  void the_trust_graph_page_draws_the_users_ledger() {
    // When the test ends, the installation's destructor kills any window or core still running.
    Installation installation;
    // The user's identity and ledger, as earlier sessions left them.
    const QString state = QDir(installation.root).filePath(
        QString("%1.%2").arg(CORVANE_VERSION_MAJOR).arg(CORVANE_VERSION_MINOR));
    // The state folder is named by the major and minor version. The ledger goes into its sqlite
    // subfolder.
    QDir().mkpath(state + "/sqlite");
    const auto me = vorn::PrivateKey::generate();
    write_bytes(state + "/ec_peltrow.pem", me.key_to_bin());
    write_bytes(state + "/ecpub_peltrow.pem", std::string(me.pub().encryption_key()));
    QFile config(state + "/corvaned.conf");
    config.open(QIODevice::WriteOnly);
    config.write("[tunnel_community]\nenabled = False\n[torrent_checking]\nenabled = False\n");
    config.close();
    const auto seeder = vorn::PrivateKey::generate();
    const auto leecher = vorn::PrivateKey::generate();
    const auto relay = vorn::PrivateKey::generate();
    {
      // The inner scope closes the database before the program is started.
      BandwidthDatabase ledger((state + "/sqlite/bandwidth.db").toStdString(), me.pub().key_to_bin());
      ledger.insert(countersigned(me, seeder, 300 * 1024 * 1024));      // we took from a seeder
      ledger.insert(countersigned(leecher, me, 900 * 1024 * 1024));     // a leecher took from us
      ledger.insert(countersigned(relay, me, 40 * 1024 * 1024));        // so did a relay's user
      ledger.insert(countersigned(leecher, seeder, 5 * 1024 * 1024));  // and two of them traded
    }

    // The driver then connects to the test hook. Both the connection and ui_started may take up to
    // 90 seconds.
    auto gui = installation.start({"--allow-code-injection"});
    WindowDriver driver;
    QVERIFY(driver.connect_to_window(90000));
    QVERIFY(driver.wait_for([&] { return driver.property("corvane_window", "ui_started").toBool(); }, 90000));

    driver.call("click", "trust_graph_button");
    QVERIFY(driver.wait_for([&] { return driver.visible("trust_graph_page"); }));
    // Four nodes are expected: the user, seeder, leecher and relay. Four edges are expected: three
    // transactions with the user plus the leecher–seeder one. num_tx counts those same four
    // transactions.
    QVERIFY(driver.wait_for([&] { return driver.property("trust_graph_page", "node_count").toInt() == 4; }));
    QCOMPARE(driver.property("trust_graph_page", "edge_count").toInt(), 4);
    QCOMPARE(driver.property("trust_graph_page", "num_tx").toInt(), 4);
    QCOMPARE(driver.property("trust_graph_page", "root_public_key").toString(),
             QString::fromStdString(vorn::to_hex(me.pub().key_to_bin())));
    const QString explanation = driver.call("text", "trust_graph_explanation_label").toString();
    QVERIFY2(explanation.contains("It shows <strong>4</strong> interactions made by <strong>4</strong> users."),
             qPrintable(explanation));
    driver.screenshot("trust_graph_page.png");

    // Closing through the hook must end the program with exit code 0 within 60 seconds.
    driver.call("close", "corvane_window");
    QVERIFY(wait_finished(*gui, 60000));
    QCOMPARE(gui->exitCode(), 0);
  }
};

CORVANE_GUI_TEST_MAIN(TrustEndToEndTest)
#include "trust_e2e_test.moc"
