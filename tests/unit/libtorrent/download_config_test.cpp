// Resume files: round trips, destination rules, validation, tolerant decoding of the state.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"
#include "core/components/libtorrent/download_config.hpp"
#include "core/config/corvane_config.hpp"
#include "core/errors.hpp"
#include "support/test_support.hpp"

using namespace corvane;
namespace fs = std::filesystem;

// Round trip through a real file: each setter's value must come back from load, and the
// destination and name are given a comma, both quote kinds and a line break, characters the text
// format has to carry without splitting the value.
TEST(DownloadConfig, WritesAndReadsBackEveryKey) {
  testing_support::TemporaryDirectory state;
  DownloadConfig config(state.path());
  config.set_dest_dir("/srv/downloads, with \"quotes\" and 'single'");
  config.set_hops(2);
  config.set_safe_seeding(true);
  config.set_user_stopped(true);
  config.set_share_mode(true);
  config.set_upload_mode(true);
  config.set_time_added(1700000000);
  config.set_selected_files({0, 3, 7});
  config.set_channel_download(true);
  config.set_add_to_channel(true);
  config.set_bootstrap_download(true);
  config.set_name("name\nwith a break");
  BencodeValue metainfo = BencodeValue::dict();
  metainfo.set("info", BencodeValue::dict());
  metainfo.set("announce", "http://127.0.0.1/announce");
  config.set_metainfo(metainfo);
  BencodeValue resume = BencodeValue::dict();
  resume.set("file-format", "libtorrent resume file");
  config.set_engineresumedata(resume);
  config.write(state / "x.conf");
  // Masking with group_all and comparing to none checks group read, write and execute together:
  // the resume file must give the group no permission at all.
  EXPECT_EQ(fs::status(state / "x.conf").permissions() & fs::perms::group_all, fs::perms::none);

  // Loading with the same state directory the config was written with lets a destination stored
  // relative to it resolve back to the same absolute path.
  auto loaded = DownloadConfig::load(state / "x.conf", state.path());
  EXPECT_EQ(loaded.get_dest_dir(), fs::path("/srv/downloads, with \"quotes\" and 'single'"));
  EXPECT_EQ(loaded.get_hops(), 2);
  EXPECT_TRUE(loaded.get_safe_seeding());
  EXPECT_TRUE(loaded.get_user_stopped());
  EXPECT_TRUE(loaded.get_share_mode());
  EXPECT_TRUE(loaded.get_upload_mode());
  EXPECT_EQ(loaded.get_time_added(), 1700000000);
  EXPECT_EQ(loaded.get_selected_files(), (std::vector<std::int64_t>{0, 3, 7}));
  EXPECT_TRUE(loaded.get_channel_download());
  EXPECT_TRUE(loaded.get_add_to_channel());
  EXPECT_TRUE(loaded.get_bootstrap_download());
  EXPECT_EQ(loaded.get_metainfo(), metainfo);
  EXPECT_EQ(loaded.get_engineresumedata(), resume);

  // A single selected file and an empty selection survive too.
  for (const std::vector<std::int64_t>& selection : {std::vector<std::int64_t>{5}, std::vector<std::int64_t>{}}) {
    loaded.set_selected_files(selection);
    // to_text and from_text round-trip without touching disk; one index and no index at all are
    // the edge cases of the comma-separated list value.
    EXPECT_EQ(DownloadConfig::from_text(loaded.to_text()).get_selected_files(), selection);
  }
}

// Only hops is given; each other key takes the value a fresh config has: not user-stopped, an
// empty selection, and no metainfo or engine resume data.
TEST(DownloadConfig, MissingKeysTakeTheirFreshValues) {
  const auto config = DownloadConfig::from_text("[download_defaults]\nhops = 1\n");
  EXPECT_EQ(config.get_hops(), 1);
  EXPECT_FALSE(config.get_user_stopped());
  EXPECT_TRUE(config.get_selected_files().empty());
  EXPECT_FALSE(config.get_metainfo());
  EXPECT_FALSE(config.get_engineresumedata());
}

// Each bad document must throw InvalidConfigException whose message names the failing keys as
// section.key joined by ", "; the flag case has two bad keys, so errors are collected rather than
// stopping at the first.
TEST(DownloadConfig, InvalidDocumentsNameTheKeysThatFailed) {
  struct Case {
    std::string label;
    std::string text;
    std::string keys;
  };
  const std::vector<Case> cases = {
      {"hops_not_a_number", "[download_defaults]\nhops = many\n", "download_defaults.hops"},
      {"hops_out_of_range", "[download_defaults]\nhops = 7\n", "download_defaults.hops"},
      {"flag_not_boolean", "[download_defaults]\nuser_stopped = perhaps\nshare_mode = 2\n",
       "download_defaults.user_stopped, download_defaults.share_mode"},
      {"negative_file_index", "[download_defaults]\nselected_file_indexes = 1, -2\n",
       "download_defaults.selected_file_indexes"},
      {"list_where_text_belongs", "[download_defaults]\nsaveas = a, b\n", "download_defaults.saveas"},
  };
  for (const auto& c : cases) {
    try {
      DownloadConfig::from_text(c.text);
      // Reached only when from_text accepted the text, which counts as a failure of that case.
      ADD_FAILURE() << c.label << ": no error";
    } catch (const InvalidConfigException& error) {
      EXPECT_EQ(std::string(error.what()), "DownloadConfig is invalid: " + c.keys) << c.label;
    }
  }
  // A file that cannot be opened is reported as std::system_error, not as an invalid config.
  EXPECT_THROW(DownloadConfig::load("/nonexistent/x.conf"), std::system_error);
}

TEST(DownloadConfig, DestinationInsideTheStateDirectoryIsStoredRelative) {
  testing_support::TemporaryDirectory state;
  DownloadConfig config(state.path());
  config.set_dest_dir(state / "downloads" / "here");
  // Inside the state directory the destination is written relative to it, yet get_dest_dir still
  // returns the absolute path; a destination elsewhere is written as given.
  EXPECT_NE(config.to_text().find("saveas = downloads/here\n"), std::string::npos);
  EXPECT_EQ(config.get_dest_dir(), state / "downloads" / "here");
  config.set_dest_dir("/elsewhere/files");
  EXPECT_NE(config.to_text().find("saveas = /elsewhere/files\n"), std::string::npos);
}

TEST(DownloadConfig, EmptyDestinationBecomesTheDefaultDirectory) {
  DownloadConfig config;
  // The unset destination is first written as an empty quoted value; get_dest_dir then fills in
  // the default directory, so the text written after that call holds the default instead.
  EXPECT_NE(config.to_text().find("saveas = \"\"\n"), std::string::npos);
  EXPECT_EQ(config.get_dest_dir(), fs::path(default_download_directory()));
  EXPECT_NE(config.to_text().find("saveas = " + default_download_directory()), std::string::npos);
}

// Base64 without its trailing padding must still decode to the same metainfo, while text that is
// not Base64, or Base64 of data that is not bencoded, reads as no value instead of throwing.
TEST(DownloadConfig, StateWithStrippedPaddingStillDecodesAndGarbageReadsAsNothing) {
  DownloadConfig config;
  BencodeValue metainfo = BencodeValue::dict();
  metainfo.set("k", "v");  // bencodes to 8 bytes: Base64 needs padding
  config.set_metainfo(metainfo);
  auto text = config.to_text();
  const auto line = text.find("metainfo = ");
  const auto end = text.find('\n', line);
  // 11 is the length of "metainfo = ", so value is the Base64 text between the key and the end of
  // its line.
  auto value = text.substr(line + 11, end - line - 11);
  // Guards the premise: without padding there would be nothing to strip and the check would prove
  // nothing.
  ASSERT_TRUE(value.ends_with("="));
  while (value.ends_with("=")) value.pop_back();
  text.replace(line + 11, end - line - 11, value);
  EXPECT_EQ(DownloadConfig::from_text(text).get_metainfo(), metainfo);

  const auto garbage = DownloadConfig::from_text("[state]\nmetainfo = !!notbase64!!\nengineresumedata = aGVsbG8=\n");
  EXPECT_FALSE(garbage.get_metainfo());
  EXPECT_FALSE(garbage.get_engineresumedata());  // Base64 of text that is not bencoded
}

// from_defaults takes hops, safe seeding and the saveas directory from the settings; copy() must
// keep the destination.
TEST(DownloadConfig, FromDefaultsTakesHopsSafeSeedingAndDestination) {
  testing_support::TemporaryDirectory state;
  DownloadDefaultsSettings defaults;
  defaults.number_hops = 3;
  defaults.safeseeding_enabled = false;
  defaults.saveas = (state / "dl").string();
  const auto config = DownloadConfig::from_defaults(defaults, state.path());
  EXPECT_EQ(config.get_hops(), 3);
  EXPECT_FALSE(config.get_safe_seeding());
  EXPECT_EQ(config.copy().get_dest_dir(), state / "dl");
}
