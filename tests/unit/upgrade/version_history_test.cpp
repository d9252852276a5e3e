// State directories per release on real folders: the history file, forking a release's state
// into the next one, leftovers, clean-up, and the small file-system helpers.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "core/upgrade/version_history.hpp"
#include "core/utilities/path_util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using corvane::upgrade::compare_versions;
using corvane::upgrade::NoDiskSpaceAvailableError;
using corvane::upgrade::VersionError;
using corvane::upgrade::VersionHistory;
using testing_support::TemporaryDirectory;

namespace {

// Creates the parent folders first, because an ofstream cannot open a file inside a folder that
// does not exist. Binary mode keeps the text byte for byte, so every read-back comparison is
// exact.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) { return common::read_file(path); }

// A release's state as it ran: keys, configuration, engine state, the three folders, and files
// that are not part of the state to copy.
void make_state(const fs::path& dir, const std::string& tag) {
  // Each file holds "tag:name", so a later read shows which release's copy it came from. For
  // example, "v712:lt.state" proves the file was copied from the 7.12 state.
  for (const char* name : {"ec_peltrow.pem", "ecpub_peltrow.pem", "secondary_key.pem", "ec_wickmere_testnet.pem",
                           "corvaned.conf", "lt.state"})
    write(dir / name, tag + ":" + name);
  write(dir / "sqlite" / "metadata.db", tag + ":metadata");
  write(dir / "dlcheckpoints" / "0123456789abcdef0123456789abcdef01234567.conf", tag + ":resume");
  write(dir / "channels" / "abc" / "000000000001.mdblob", tag + ":blob");
  // The log folder and notes.txt sit outside the state, and the fork tests expect neither to
  // appear in the new directory.
  write(dir / "log" / "trace.log", tag + ":log");
  write(dir / "notes.txt", tag + ":other");
}

// Writes the history file in the shape the loader reads. last_version is the version of the final
// entry, or JSON null when there are none. Each entry is keyed by its time as std::to_string
// prints a double, so 1000.5 becomes "1000.500000". Two entries with the same time leave only the
// later one.
void write_history(const fs::path& root, const std::vector<std::pair<double, std::string>>& entries) {
  nlohmann::json data{{"last_version", entries.empty() ? nlohmann::json() : nlohmann::json(entries.back().second)},
                      {"history", nlohmann::json::object()}};
  for (const auto& [time, version] : entries) data["history"][std::to_string(time)] = version;
  write(root / "version_history.json", data.dump());
}

nlohmann::json read_history(const fs::path& root) {
  return nlohmann::json::parse(common::read_file(root / "version_history.json"));
}

// directory_iterator yields entries in no set order, so the names are sorted to make whole-listing
// comparisons taken before and after an operation stable.
std::vector<std::string> root_entries(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// With no history file there is no last run and nothing to copy from. The first save writes one
// entry whose value and last_version both equal the running version.
TEST(VersionHistory, FirstRunEverCopiesNothingAndSavesOneEntry) {
  TemporaryDirectory root;
  VersionHistory history(root.path(), "7.13.1");
  EXPECT_EQ(history.last_run_version(), nullptr);
  EXPECT_EQ(history.fork_state_directory_if_necessary(), nullptr);
  EXPECT_TRUE(history.save_if_necessary());
  const auto data = read_history(root.path());
  EXPECT_EQ(data["last_version"], "7.13.1");
  ASSERT_EQ(data["history"].size(), 1u);
  EXPECT_EQ(data["history"].begin().value(), "7.13.1");
  // The same version again: the entry is there, nothing is written.
  fs::create_directories(root / "7.13");
  // The running version already equals last_version, so save_if_necessary reports false and the
  // file keeps its single entry.
  VersionHistory again(root.path(), "7.13.1");
  EXPECT_FALSE(again.save_if_necessary());
  EXPECT_EQ(read_history(root.path())["history"].size(), 1u);
}

// 7.13.1 and 7.13.2 map to the same "7.13" directory, so nothing is copied and the old state stays
// in place. The new patch release is still recorded, giving two entries.
TEST(VersionHistory, SameMajorMinorSharesTheDirectory) {
  TemporaryDirectory root;
  make_state(root / "7.13", "old");
  write_history(root.path(), {{1000.5, "7.13.1"}});
  VersionHistory history(root.path(), "7.13.2");
  EXPECT_FALSE(history.code_version().should_be_copied);
  EXPECT_EQ(history.fork_state_directory_if_necessary(), nullptr);
  EXPECT_TRUE(history.save_if_necessary());
  const auto data = read_history(root.path());
  EXPECT_EQ(data["last_version"], "7.13.2");
  EXPECT_EQ(data["history"].size(), 2u);
  EXPECT_EQ(read(root / "7.13" / "lt.state"), "old:lt.state");
}

TEST(VersionHistory, NewReleaseCopiesTheStateOfThePreviousOneThroughATemporaryDirectory) {
  TemporaryDirectory root;
  make_state(root / "7.12", "v712");
  make_state(root / "7.11", "v711");
  // An interrupted earlier copy is removed first.
  write(root / "7.13_tmp_copy" / "half.txt", "half");
  // 7.12 ran after 7.11; a history entry whose directory is gone is ignored.
  write_history(root.path(), {{100, "7.11.3"}, {200, "7.12.1"}, {250, "7.9.0"}});
  // The last run is chosen among releases whose directory exists. 7.9.0 has the latest time, 250,
  // but no "7.9" folder, so it is dropped and 7.12.1 at time 200 wins. versions() then holds only
  // 7.11.3 and 7.12.1.
  VersionHistory history(root.path(), "7.13.0");
  ASSERT_NE(history.last_run_version(), nullptr);
  EXPECT_EQ(history.last_run_version()->version(), "7.12.1");
  EXPECT_EQ(history.versions().size(), 2u);
  // The returned pointer is the release the state was copied from. The copy lands in "7.13" after
  // passing through "7.13_tmp_copy".
  auto* source = history.fork_state_directory_if_necessary();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->version(), "7.12.1");

  const auto target = root / "7.13";
  for (const char* name : {"ec_peltrow.pem", "ecpub_peltrow.pem", "secondary_key.pem", "ec_wickmere_testnet.pem",
                           "corvaned.conf", "lt.state"})
    EXPECT_EQ(read(target / name), std::string("v712:") + name);
  EXPECT_EQ(read(target / "sqlite" / "metadata.db"), "v712:metadata");
  EXPECT_EQ(read(target / "dlcheckpoints" / "0123456789abcdef0123456789abcdef01234567.conf"), "v712:resume");
  EXPECT_EQ(read(target / "channels" / "abc" / "000000000001.mdblob"), "v712:blob");
  // Only the state is copied: not the logs or other files.
  EXPECT_FALSE(fs::exists(target / "log"));
  EXPECT_FALSE(fs::exists(target / "notes.txt"));
  // Both the leftover half copy and this copy's own temporary folder are gone once the fork
  // returns.
  EXPECT_FALSE(fs::exists(root / "7.13_tmp_copy"));
  // The source is untouched and stays startable.
  EXPECT_EQ(read(root / "7.12" / "lt.state"), "v712:lt.state");
  EXPECT_TRUE(history.save_if_necessary());
  EXPECT_EQ(read_history(root.path())["last_version"], "7.13.0");

  // A second start of the same release changes nothing.
  write(target / "lt.state", "changed by 7.13");
  // last_version is now 7.13.0, so neither a fork nor a save happens, and the edit made to the new
  // state survives.
  VersionHistory second(root.path(), "7.13.0");
  EXPECT_EQ(second.fork_state_directory_if_necessary(), nullptr);
  EXPECT_FALSE(second.save_if_necessary());
  EXPECT_EQ(read(target / "lt.state"), "changed by 7.13");
}

TEST(VersionHistory, ADirectoryOfAReleaseUsedEarlierIsSetAsideAndCopiedAfresh) {
  TemporaryDirectory root;
  make_state(root / "7.13", "stale713");
  make_state(root / "7.12", "v712");
  // 7.13 ran, then the user went back to 7.12.
  write_history(root.path(), {{100, "7.13.0"}, {200, "7.12.4"}});
  // The existing "7.13" predates the last run of 7.12.4, so it is marked for recreation. The fork
  // renames it to "unused_v7.13_" plus a timestamp and copies 7.12 afresh.
  VersionHistory history(root.path(), "7.13.1");
  EXPECT_TRUE(history.code_version().should_recreate_directory);
  ASSERT_NE(history.fork_state_directory_if_necessary(), nullptr);
  EXPECT_EQ(read(root / "7.13" / "lt.state"), "v712:lt.state");
  std::vector<std::string> unused;
  for (const auto& name : root_entries(root.path()))
    if (name.starts_with("unused_v7.13_")) unused.push_back(name);
  ASSERT_EQ(unused.size(), 1u);
  EXPECT_EQ(read(root / unused[0] / "lt.state"), "stale713:lt.state");
  // "unused_v7.13_%Y-%m-%d_%Hh%Mm%Ss"
  EXPECT_EQ(unused[0].size(), std::string("unused_v7.13_2026-12-16_03h04m05s").size());
}

// "7.13" exists but no 7.13 release appears in the history, so it is kept as current state and no
// fork overwrites it.
TEST(VersionHistory, AnExistingDirectoryNotInTheHistoryIsKept) {
  TemporaryDirectory root;
  make_state(root / "7.13", "mine");
  make_state(root / "7.12", "v712");
  write_history(root.path(), {{200, "7.12.4"}});
  VersionHistory history(root.path(), "7.13.0");
  EXPECT_EQ(history.fork_state_directory_if_necessary(), nullptr);
  EXPECT_EQ(read(root / "7.13" / "lt.state"), "mine:lt.state");
}

TEST(VersionHistory, NotEnoughSpaceStopsTheForkAndChangesNothing) {
  TemporaryDirectory root;
  make_state(root / "7.12", "v712");
  write_history(root.path(), {{200, "7.12.4"}});
  const auto before = root_entries(root.path());
  VersionHistory history(root.path(), "7.13.0");
  // The size the fork needs is read from its source, 7.12.4, and is asserted to be above
  // STATE_COPY_RESERVE.
  const std::uint64_t required = history.code_version().can_be_copied_from->get_upgrade_size();
  EXPECT_GT(required, corvane::upgrade::STATE_COPY_RESERVE);
  // Free space exactly equal to what is needed is not enough.
  history.free_space_probe = [&](const fs::path&) { return required; };
  try {
    history.fork_state_directory_if_necessary();
    FAIL() << "the fork went ahead";
  } catch (const NoDiskSpaceAvailableError& error) {
    EXPECT_EQ(error.required(), required);
    EXPECT_EQ(error.available(), required);
    EXPECT_EQ(std::string(error.what()), "No disk space available. Required: " + std::to_string(required) +
                                             " bytes; Available: " + std::to_string(required) + " bytes");
  }
  // A refused fork leaves no temporary or target folder behind, so the root listing matches the
  // one taken before.
  EXPECT_EQ(root_entries(root.path()), before);
  // One byte more is enough.
  history.free_space_probe = [&](const fs::path&) { return required + 1; };
  // With required + 1 free bytes the same history object forks successfully, so an earlier refusal
  // does not block a retry.
  EXPECT_NE(history.fork_state_directory_if_necessary(), nullptr);
  EXPECT_TRUE(fs::exists(root / "7.13" / "lt.state"));
}

TEST(VersionHistory, BrokenHistoryFilesAreErrors) {
  TemporaryDirectory root;
  // This content is valid JSON padded with spaces but has no "history" key, and loading it throws
  // VersionError. The next content is not JSON at all, so only some std::exception is expected.
  write(root / "version_history.json", "  {\"last_version\": \"7.12\"}  ");
  EXPECT_THROW(VersionHistory(root.path(), "7.13"), VersionError);
  write(root / "version_history.json", "{not json");
  EXPECT_THROW(VersionHistory(root.path(), "7.13"), std::exception);
}

TEST(VersionHistory, DisposableDirectoriesAndTheirRemoval) {
  TemporaryDirectory root;
  make_state(root / "7.10", "v710");
  make_state(root / "7.11", "v711");
  make_state(root / "7.12", "v712");
  write_history(root.path(), {{100, "7.10.0"}, {150, "7.11.0"}, {200, "7.12.0"}});
  fs::create_directories(root / "unused_v7.9_2025-01-01_10h00m00s");
  fs::create_directories(root / "deleted_v7.8_2025-01-01_10h00m00s");
  fs::create_directories(root / "sqlite");
  // A link to a folder outside the root that must survive whatever is removed.
  TemporaryDirectory outside;
  write(outside / "precious.txt", "keep me");
  // The link's name follows the unused_ pattern, so only its being a link keeps it out of listings
  // and removal.
  fs::create_directory_symlink(outside.path(), root / "unused_v7.7_2025-01-01_10h00m00s");

  VersionHistory history(root.path(), "7.13.0");
  // Reports 2^40 free bytes, so the fork never stops on space.
  history.free_space_probe = [](const fs::path&) { return std::uint64_t{1} << 40; };
  ASSERT_NE(history.fork_state_directory_if_necessary(), nullptr);

  std::vector<std::string> installed;
  // Installed versions list the running release first, then the history's releases in the order of
  // their entries.
  for (auto* version : history.get_installed_versions()) installed.push_back(version->major_minor());
  EXPECT_EQ(installed, (std::vector<std::string>{"7.13", "7.10", "7.11", "7.12"}));
  std::vector<std::string> disposable;
  // With argument 1, the running 7.13 and the newest older release, 7.12, are left out, and the
  // rest come newest first.
  for (auto* version : history.get_disposable_versions(1)) disposable.push_back(version->major_minor());
  EXPECT_EQ(disposable, (std::vector<std::string>{"7.11", "7.10"}));

  // The link is never listed.
  EXPECT_EQ(history.get_disposable_state_directories(),
            (std::vector<std::string>{"7.10", "7.11", "7.12", "deleted_v7.8_2025-01-01_10h00m00s", "sqlite",
                                      "unused_v7.9_2025-01-01_10h00m00s"}));
  // With a count of 1 and the three flags false, only the old release folders 7.10 and 7.11
  // remain. The default call also lists 7.12, the unused_ and deleted_ folders and the stray
  // "sqlite" folder, sorted by name, but not the running 7.13.
  EXPECT_EQ(history.get_disposable_state_directories(1, false, false, false), (std::vector<std::string>{"7.10", "7.11"}));

  // Only single names from the list go; never the running release, the copy source, a path
  // or a link.
  const auto removed = history.remove_state_dirs(
      {"7.13", "7.12", "7.11", "../7.10", "7.10/sqlite", "..", "unused_v7.7_2025-01-01_10h00m00s",
       "unused_v7.9_2025-01-01_10h00m00s"});
  // The result holds only what was actually deleted, in the order the names were given. The seven
  // other entries of the request were refused.
  EXPECT_EQ(removed, (std::vector<std::string>{"7.11", "unused_v7.9_2025-01-01_10h00m00s"}));
  EXPECT_TRUE(fs::exists(root / "7.13" / "lt.state"));
  EXPECT_TRUE(fs::exists(root / "7.12" / "lt.state"));
  EXPECT_FALSE(fs::exists(root / "7.11"));
  // "7.10/sqlite" is a path, not a single name, so the nested database of 7.10 is still there.
  EXPECT_TRUE(fs::exists(root / "7.10" / "sqlite" / "metadata.db"));
  EXPECT_EQ(read(outside / "precious.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(root / "unused_v7.7_2025-01-01_10h00m00s"));
}

// delete_state removes the state files and moves whatever else the folder holds into a
// "deleted_v<major.minor>_" folder, whose path it returns.
TEST(VersionHistory, DeletingAReleaseWithOtherFilesMovesItAside) {
  TemporaryDirectory root;
  make_state(root / "7.10", "v710");
  make_state(root / "7.11", "v711");
  // Removing the non-state files leaves 7.11 holding only its state.
  fs::remove(root / "7.11" / "notes.txt");
  fs::remove_all(root / "7.11" / "log");
  write_history(root.path(), {{100, "7.10.0"}, {150, "7.11.0"}});
  VersionHistory history(root.path(), "7.11.0");
  auto* v710 = history.find_version("7.10");
  ASSERT_NE(v710, nullptr);
  // For 7.10, the moved folder keeps notes.txt but neither sqlite nor lt.state, and "7.10" itself
  // no longer exists.
  const auto aside = v710->delete_state();
  ASSERT_TRUE(aside.has_value());
  EXPECT_TRUE(aside->filename().string().starts_with("deleted_v7.10_"));
  EXPECT_EQ(read(*aside / "notes.txt"), "v710:other");
  EXPECT_FALSE(fs::exists(*aside / "sqlite"));
  EXPECT_FALSE(fs::exists(*aside / "lt.state"));
  EXPECT_FALSE(fs::exists(root / "7.10"));
  // A release holding only its state disappears entirely; a second call does nothing.
  auto* v711 = history.find_version("7.11");
  ASSERT_NE(v711, nullptr);
  // With nothing left over, the folder is removed and no path is returned. The second call, on the
  // now missing folder, also returns nothing.
  EXPECT_FALSE(v711->delete_state().has_value());
  EXPECT_FALSE(v711->delete_state().has_value());
  EXPECT_FALSE(fs::exists(root / "7.11"));
}

TEST(VersionHistory, CopyingOntoAnExistingDirectoryNeedsOverwrite) {
  TemporaryDirectory root;
  make_state(root / "7.12", "v712");
  make_state(root / "7.13", "v713");
  write_history(root.path(), {{100, "7.13.0"}, {200, "7.12.0"}});
  VersionHistory history(root.path(), "7.13.0");
  // The running release's own entry. Its "7.13" folder already exists, so a copy without overwrite
  // throws VersionError naming the full version 7.13.0.
  auto& code = history.code_version();
  auto* source = history.find_version("7.12");
  ASSERT_NE(source, nullptr);
  try {
    code.copy_state_from(*source);
    FAIL() << "copied over an existing directory";
  } catch (const VersionError& error) {
    EXPECT_EQ(std::string(error.what()), "Directory for version 7.13.0 already exists");
  }
  // With overwrite true, the 7.12 state replaces the existing 7.13 files.
  code.copy_state_from(*source, /*overwrite=*/true);
  EXPECT_EQ(read(root / "7.13" / "lt.state"), "v712:lt.state");
}

TEST(VersionHistory, VersionsCompareNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  for (const auto& c : std::vector<Case>{{"7.10", "7.9", 1},
                                         {"7.9", "7.10", -1},
                                         {"7.13.2", "7.13.2", 0},
                                         {"7.13", "7.13.1", -1},
                                         {"8.0", "7.99.99", 1},
                                         {"7.4.4", "7.5", -1}}) {
    // Only the sign of the result is compared, folded to -1, 0 or 1 by (result > 0) - (result <
    // 0). Parts compare as numbers, so "7.10" ranks above "7.9", and a missing part ranks lower,
    // so "7.13" is below "7.13.1".
    const int result = compare_versions(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.expected) << c.a << " vs " << c.b;
  }
  TemporaryDirectory root;
  write_history(root.path(), {{100, "7.4.1"}});
  fs::create_directories(root / "7.4");
  VersionHistory history(root.path(), "7.13.0");
  ASSERT_NE(history.last_run_version(), nullptr);
  // The last run, 7.4.1, counts as older than 7.5, while the running 7.13.0 does not.
  EXPECT_TRUE(history.last_run_version()->is_ancient("7.5"));
  EXPECT_FALSE(history.code_version().is_ancient("7.5"));
}

TEST(PathUtil, FixFileBaseName) {
  const std::string long_name(300, 'x');
  // 254 'a' bytes plus the two bytes of é make 256 bytes. A cut at byte 255 would split the
  // character, so the expected name drops it whole and keeps 254 bytes.
  const std::string cut_inside_character = std::string(254, 'a') + "\xc3\xa9";  // é across byte 255
  struct Case {
    std::string name;
    std::string expected;
  };
  // Slashes and NUL bytes become "_" and outer spaces are trimmed. A name that ends up empty, "."
  // or ".." becomes "_", and names longer than 255 bytes are cut to 255.
  for (const auto& c : std::vector<Case>{{"a/b", "a_b"},
                                         {"  spaced name  ", "spaced name"},
                                         {"   ", "_"},
                                         {"", "_"},
                                         {".", "_"},
                                         {"..", "_"},
                                         {" .. ", "_"},
                                         {std::string("nul\0byte", 8), "nul_byte"},
                                         {"plain.iso", "plain.iso"},
                                         {long_name, std::string(255, 'x')},
                                         {cut_inside_character, std::string(254, 'a')}})
    EXPECT_EQ(corvane::fix_filebasename(c.name), c.expected) << c.name;
}

TEST(PathUtil, SizesRelativePathsAndTails) {
  TemporaryDirectory dir;
  write(dir / "a" / "one.bin", std::string(1000, 'x'));
  write(dir / "a" / "b" / "two.bin", std::string(24, 'y'));
  fs::create_symlink(dir / "a" / "one.bin", dir / "a" / "link.bin");
  // Without directory sizes the total is the two files, 1000 + 24 = 1024, so the link adds
  // nothing. With directory sizes, the folders' own sizes push the total above 1024. A single file
  // gives its own size, and a missing path gives 0.
  EXPECT_EQ(corvane::path_size(dir / "a", /*include_dir_sizes=*/false), 1024u);
  EXPECT_GT(corvane::path_size(dir / "a"), 1024u);
  EXPECT_EQ(corvane::path_size(dir / "a" / "one.bin"), 1000u);
  EXPECT_EQ(corvane::path_size(dir / "missing"), 0u);

  // normalize_to yields a path relative to the base when the path lies inside it, and leaves an
  // outside path as given.
  EXPECT_EQ(corvane::normalize_to("/state/7.13/downloads/x", "/state/7.13"), fs::path("downloads/x"));
  EXPECT_EQ(corvane::normalize_to("/elsewhere/x", "/state/7.13"), fs::path("/elsewhere/x"));

  std::string text;
  for (int i = 1; i <= 3000; ++i) text += "line " + std::to_string(i) + "\n";
  write(dir / "big.log", text);
  // tail returns the last n lines joined by newlines, with no trailing newline. When the file has
  // fewer lines than asked, it returns the whole file.
  EXPECT_EQ(corvane::tail(dir / "big.log", 3), "line 2998\nline 2999\nline 3000");
  EXPECT_EQ(corvane::tail(dir / "big.log", 1), "line 3000");
  write(dir / "short.log", "only\ntwo");
  EXPECT_EQ(corvane::tail(dir / "short.log", 10), "only\ntwo");
}
