// Loading, validating and writing "corvaned.conf".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "core/config/corvane_config.hpp"
#include "support/test_support.hpp"

using corvane::ConfigError;
using corvane::CorvaneConfig;
using testing_support::ScopedEnvironment;
using testing_support::TemporaryDirectory;

namespace {
// The temporary stream is flushed and closed at the end of the full expression, so the file is
// complete when write returns.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
}  // namespace

// A directory with no config file loads without error. Nothing differs from the defaults, so
// to_ini is empty.
TEST(CorvaneConfig, MissingOrEmptyFileGivesDefaults) {
  TemporaryDirectory dir;
  auto config = CorvaneConfig::load(dir.path());
  EXPECT_FALSE(config.error());
  EXPECT_EQ(config.vorn.port, 7759);
  EXPECT_FALSE(config.libtorrent.port.has_value());
  EXPECT_EQ(config.libtorrent.proxy_type, 0);
  EXPECT_EQ(config.download_defaults.seeding_mode, "forever");
  EXPECT_EQ(config.to_ini(), "");
}

// Only the one changed key is written, under its section header.
TEST(CorvaneConfig, WritesOnlyChangedKeysOwnerOnly) {
  TemporaryDirectory dir;
  CorvaneConfig config(dir.path());
  config.libtorrent.max_download_rate = 123456;
  config.write();
  const auto file = dir / "corvaned.conf";
  EXPECT_EQ(common::read_file(file), "[libtorrent]\nmax_download_rate = 123456\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Masking with 0777 drops the file type bits, so only the permission bits are compared with
  // owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

// Each assignment below stresses a value form: an unset optional, an empty string, quotes, a comma
// and hash, padding, the text None, and false. The loaded JSON must match the JSON in memory.
TEST(CorvaneConfig, RoundTripsEveryKindOfValue) {
  TemporaryDirectory dir;
  CorvaneConfig config(dir.path());
  config.general.log_dir = "/var/log/corvane";
  config.vorn.bootstrap_override = "127.0.0.1:9000";
  config.vorn.walk_interval = 1.25;
  config.libtorrent.port = std::nullopt;
  config.libtorrent.proxy_type = std::nullopt;
  // In the 'list for text' case, a comma in a value is read as a list, so this checks the writer
  // keeps it as plain text.
  config.libtorrent.proxy_auth = "user:p,a#ss";
  config.api.key = "";
  config.chant.channels_dir = " spaced ";
  config.download_defaults.saveas = "it's \"quoted\"";
  // A bare None reads back as an empty optional (see ReadsValueForms). This string checks that the
  // writer keeps the two apart.
  config.watch_folder.directory = "None";
  config.resource_monitor.enabled = false;
  config.write();
  auto loaded = CorvaneConfig::load(dir.path());
  ASSERT_FALSE(loaded.error()) << *loaded.error();
  EXPECT_EQ(loaded.to_json(), config.to_json());
}

// A newline in a value could start a new section or key. It is refused both by set_value and later
// at to_ini, for a field assigned directly.
TEST(CorvaneConfig, RefusesLineBreaksThatCouldInjectKeys) {
  CorvaneConfig config;
  EXPECT_THROW(config.set_value("api", "key", "abc\n[api]\nkey = evil"), ConfigError);
  config.libtorrent.proxy_auth = "a\nb";
  EXPECT_THROW(config.to_ini(), ConfigError);
}

TEST(CorvaneConfig, InvalidFilesAreReplacedAndTheErrorKept) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected_error_part;
  };
  const Case cases[] = {
      {"port out of range", "[vorn]\nport = 70000\n", "[vorn] port: Port must be in range [0..65535]"},
      {"not a number", "[libtorrent]\nmax_upload_rate = fast\n", "[libtorrent] max_upload_rate"},
      {"syntax", "[general\nlog_dir = x\n", "Invalid section header"},
      {"bad boolean", "[dht]\nenabled = maybe\n", "[dht] enabled"},
      {"seeding mode", "[download_defaults]\nseeding_mode = sometimes\n", "seeding_mode"},
      {"list for text", "[general]\nlog_dir = a,b\n", "[general] log_dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory dir;
    write(dir / "corvaned.conf", c.text);
    // By default a bad file makes load throw.
    EXPECT_THROW(CorvaneConfig::load(dir.path()), ConfigError);
    // With reset, load returns a default config that carries the error message. The file is
    // emptied and its old text is kept in the .bak copy.
    auto config = CorvaneConfig::load(dir.path(), std::nullopt, /*reset_config_on_error=*/true);
    ASSERT_TRUE(config.error());
    EXPECT_NE(config.error()->find(c.expected_error_part), std::string::npos) << *config.error();
    EXPECT_EQ(common::read_file(dir / "corvaned.conf"), "");
    EXPECT_EQ(common::read_file(dir / "corvaned.conf.bak"), c.text);
  }
}

// The file holds a comment line and a key before any section. It also has None for unset, yes for
// true, 2e-1 as 0.2, an empty quoted string, and a single-quoted value.
TEST(CorvaneConfig, ReadsValueForms) {
  TemporaryDirectory dir;
  write(dir / "corvaned.conf",
        "# comment\ntop = ignored\n[vorn]\nbootstrap_override = None\nstatistics = yes\nwalk_interval = 2e-1\n"
        "unknown = 1\n[unknown_section]\nx = 1\n[api]\nkey = \"\"\n[libtorrent]\nproxy_server = '1.2.3.4:9050'\n");
  auto config = CorvaneConfig::load(dir.path());
  ASSERT_FALSE(config.error());
  EXPECT_FALSE(config.vorn.bootstrap_override.has_value());
  EXPECT_TRUE(config.vorn.statistics);
  EXPECT_DOUBLE_EQ(config.vorn.walk_interval, 0.2);
  EXPECT_EQ(config.api.key, std::optional<std::string>(""));
  EXPECT_EQ(config.libtorrent.proxy_server, "1.2.3.4:9050");
  // Undeclared keys and sections are dropped on the next write; sections keep their order.
  config.write();
  // True is written capitalized, and the quotes around proxy_server are dropped. The key keeps its
  // "", so an empty string stays distinct from an unset value.
  EXPECT_EQ(common::read_file(dir / "corvaned.conf"),
            "[vorn]\nstatistics = True\nwalk_interval = 0.2\n\n[libtorrent]\nproxy_server = 1.2.3.4:9050\n\n"
            "[api]\nkey = \"\"\n");
  auto again = CorvaneConfig::load(dir.path());
  EXPECT_EQ(again.to_json(), config.to_json());
  EXPECT_EQ(common::read_file(dir / "corvaned.conf").find("unknown"), std::string::npos);
}

// TESTNET sets the default, but a value written in the file wins over it.
TEST(CorvaneConfig, EnvironmentOverridesDefaultsButNotTheFile) {
  ScopedEnvironment testnet("TESTNET", "YES");
  TemporaryDirectory dir;
  EXPECT_TRUE(CorvaneConfig::load(dir.path()).general.testnet);
  write(dir / "corvaned.conf", "[general]\ntestnet = False\n");
  EXPECT_FALSE(CorvaneConfig::load(dir.path()).general.testnet);
}

TEST(CorvaneConfig, PathsResolveAgainstTheStateDirectory) {
  CorvaneConfig config("/state");
  // A relative setting is joined under the state directory, so log becomes /state/log. Absolute
  // paths pass through unchanged.
  EXPECT_EQ(config.get_path_as_absolute(config.general.log_dir), std::filesystem::path("/state/log"));
  EXPECT_EQ(config.get_path_as_absolute("/elsewhere/log"), std::filesystem::path("/elsewhere/log"));
  // Only paths under the state directory lose that prefix. Others come back whole.
  EXPECT_EQ(config.put_path_as_relative("/state/channels/x"), "channels/x");
  EXPECT_EQ(config.put_path_as_relative("/other/x"), "/other/x");
}

// The first update is valid and is applied. Each failing case below then starts from 1024.
TEST(CorvaneConfig, JsonUpdatesAreCheckedAllOrNothing) {
  CorvaneConfig config;
  config.update_from_json({{"libtorrent", {{"max_download_rate", 1024}}}});
  EXPECT_EQ(config.libtorrent.max_download_rate, 1024);

  struct Case {
    const char* name;
    nlohmann::json changes;
    const char* message_part;
  };
  const Case cases[] = {
      {"unknown section", {{"nope", {{"x", 1}}}}, "Unknown settings section: nope"},
      {"unknown key", {{"libtorrent", {{"nope", 1}}}}, "Unknown setting: [libtorrent] nope"},
      {"wrong type", {{"libtorrent", {{"utp", "yes"}}}}, "[libtorrent] utp: value must be a boolean"},
      {"outside rule", {{"download_defaults", {{"number_hops", 4}}}}, "Number hops must be in range [0..3]"},
      {"null for plain key", {{"vorn", {{"port", nullptr}}}}, "[vorn] port"},
      {"not an object", nlohmann::json::array({1}), "must be a JSON object"},
      {"proxy port", {{"libtorrent", {{"proxy_server", "127.0.0.1:65536"}}}}, "Port must be in range [0..65535]"},
      {"proxy port text", {{"libtorrent", {{"proxy_server", "127.0.0.1:80a"}}}}, "Port must be in range"},
      {"proxy without colon", {{"libtorrent", {{"proxy_server", "127.0.0.1"}}}}, "host:port"},
      {"connections", {{"libtorrent", {{"max_connections_download", -2}}}}, "not less than -1"},
      {"rate", {{"libtorrent", {{"max_download_rate", 2147483647}}}}, "Rate must be in range"},
      {"negative rate", {{"libtorrent", {{"max_download_rate", -1}}}}, "Rate must be in range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy takes the valid extra change. The array case is not an object and is left as it is,
    // so its error stays about the top-level type.
    nlohmann::json changes = c.changes;
    // A valid change in the same request must not be applied either.
    if (changes.is_object()) changes["libtorrent"]["max_upload_rate"] = 77;
    const auto before = config.to_json();
    try {
      config.update_from_json(changes);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // The JSON snapshot before the failed request must be unchanged. This shows the valid
    // max_upload_rate of 77 was not applied either.
    EXPECT_EQ(config.to_json(), before);
  }
}
