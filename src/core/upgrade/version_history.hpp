// State directories per release: every major.minor release keeps its state in a folder of its
// own below the root state directory, so an older release still starts after a newer one has
// upgraded its copy. "version_history.json" remembers which releases ran when; the first run
// of a new release copies the state of the most recently used older one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/logging.hpp"
#include "core/errors.hpp"

namespace corvane::upgrade {

// Space kept free on top of the copied state.
inline constexpr std::uint64_t STATE_COPY_RESERVE = 104857600;

// The folders of a release's state that a new release copies.
inline const std::vector<std::string> STATE_DIRS = {"sqlite", "dlcheckpoints", "channels"};

class VersionError : public CorvaneException {
 public:
  using CorvaneException::CorvaneException;
};

class NoDiskSpaceAvailableError : public CorvaneException {
 public:
  NoDiskSpaceAvailableError(std::uint64_t required, std::uint64_t available);
  std::uint64_t required() const { return required_; }
  std::uint64_t available() const { return available_; }

 private:
  std::uint64_t required_;
  std::uint64_t available_;
};

// A version text in comparable form: dot-separated parts, digits compared as numbers
// ("7.10" > "7.9"), other text compared as text and after numbers.
using VersionPart = std::variant<std::int64_t, std::string>;
std::vector<VersionPart> parse_version(const std::string& text);
// <0, 0, >0 as `a` is older than, the same as, or newer than `b`.
int compare_versions(const std::string& a, const std::string& b);
// "7.13" from "7.13.2"; missing numbers count as 0.
std::string major_minor_of(const std::string& version);

// One release and its state directory.
class CorvaneVersion {
 public:
  CorvaneVersion(std::filesystem::path root_state_dir, std::string version, std::vector<std::string> files_to_copy,
                 double last_launched_at);

  const std::string& version() const { return version_; }
  const std::string& major_minor() const { return major_minor_; }
  double last_launched_at() const { return last_launched_at_; }
  const std::filesystem::path& root_state_dir() const { return root_state_dir_; }
  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& temp_copy_directory() const { return temp_copy_directory_; }
  const std::vector<std::string>& files_to_copy() const { return files_to_copy_; }

  // Links set by the history.
  CorvaneVersion* prev_version_by_time = nullptr;
  CorvaneVersion* can_be_copied_from = nullptr;
  bool should_be_copied = false;
  bool should_recreate_directory = false;
  bool deleted = false;

  bool state_exists() const;
  // Everything below the release's directory: what deleting it gives back.
  std::uint64_t calc_state_size() const;
  // What a copy of this release's state needs: the listed files and folders plus `reserved`.
  std::uint64_t get_upgrade_size(std::uint64_t reserved = STATE_COPY_RESERVE) const;
  // Deletes the copied files and folders, then the directory; a directory that still holds
  // other files is moved aside as "deleted_v..." and its new path returned. Runs once; a
  // directory that is a symbolic link is left alone.
  std::optional<std::filesystem::path> delete_state();
  // Copies `other`'s state through "{major.minor}_tmp_copy" and one rename, so the directory
  // comes into being complete or not at all.
  void copy_state_from(const CorvaneVersion& other, bool overwrite = false);
  // Moves the directory aside as "{prefix}{major.minor}_{local time}"; returns the new path.
  std::filesystem::path rename_directory(const std::string& prefix = "unused_v");
  bool is_ancient(const std::string& last_supported_version) const;

 private:
  std::filesystem::path root_state_dir_;
  std::string version_;
  std::string major_minor_;
  std::vector<std::string> files_to_copy_;
  double last_launched_at_;
  std::filesystem::path directory_;
  std::filesystem::path temp_copy_directory_;
};

class VersionHistory {
 public:
  // Reads "version_history.json" of `root_state_dir` and decides whether the running release
  // (`code_version_id`, the program's version by default) copies an older one's state.
  // Throws VersionError for a file without "history" and the parser's error for broken JSON.
  explicit VersionHistory(std::filesystem::path root_state_dir, std::optional<std::string> code_version_id = {});

  const std::filesystem::path& root_state_dir() const { return root_state_dir_; }
  const std::filesystem::path& file_path() const { return file_path_; }
  const std::vector<std::string>& files_to_copy() const { return files_to_copy_; }
  // Releases whose directory exists, one per major.minor, oldest launch first.
  const std::vector<CorvaneVersion*>& versions() const { return versions_; }
  // Ascending major.minor.
  std::vector<CorvaneVersion*> versions_by_number() const;
  // Most recent launch first.
  const std::vector<CorvaneVersion*>& versions_by_time() const { return versions_by_time_; }
  CorvaneVersion* last_run_version() const { return last_run_version_; }
  CorvaneVersion& code_version() const { return *code_version_; }
  CorvaneVersion* find_version(const std::string& major_minor) const;

  // Sets aside and copies as decided at construction; returns the release copied from.
  // The space check comes first: without enough space nothing changes.
  CorvaneVersion* fork_state_directory_if_necessary();
  // Saves on the first run of a version text; returns whether it wrote the file.
  bool save_if_necessary();
  void save();

  void check_storage_available_to_copy_version(const CorvaneVersion& version) const;
  std::uint64_t free_disk_space() const;
  // Tests replace the free-space reading.
  std::function<std::uint64_t(const std::filesystem::path&)> free_space_probe;

  std::vector<CorvaneVersion*> get_installed_versions(bool with_code_version = true) const;
  std::vector<CorvaneVersion*> get_disposable_versions(std::size_t skip_versions = 0) const;
  // Names (relative to the root) of state directories that may go: older releases' folders,
  // leftovers "unused_v..." and "deleted_v...", and the root's own old state folders.
  // Symbolic links are never listed.
  std::vector<std::string> get_disposable_state_directories(std::size_t skip_versions = 0, bool include_unused = true,
                                                            bool include_deleted = true,
                                                            bool include_old_dirs = true) const;
  // Removes the named entries of the root. Only single names from the disposable list are
  // taken; never the running release's folder or the folder being copied from; links are not
  // followed. Returns the names removed.
  std::vector<std::string> remove_state_dirs(const std::vector<std::string>& names) const;

 private:
  CorvaneVersion* add_version(std::string version, double launched_at);

  std::filesystem::path root_state_dir_;
  std::filesystem::path file_path_;
  std::vector<std::string> files_to_copy_;
  std::vector<std::unique_ptr<CorvaneVersion>> storage_;
  std::vector<CorvaneVersion*> versions_;
  std::vector<CorvaneVersion*> versions_by_time_;
  CorvaneVersion* last_run_version_ = nullptr;
  CorvaneVersion* code_version_ = nullptr;
  CorvaneVersion* copy_source_ = nullptr;
  common::Logger logger_;
};

}  // namespace corvane::upgrade
