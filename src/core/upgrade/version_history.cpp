/*
 * Records which releases have run against a root state folder and copies an older release's state
 * folder into the one for the running code. VersionHistory reads version_history.json once at
 * construction, keeps one CorvaneVersion per major.minor whose folder exists, orders them by
 * launch time, and decides whether the running code's folder must be copied and from which
 * release. fork_state_directory_if_necessary then checks free space, sets aside a stale folder and
 * copies; save_if_necessary records the launch. Version strings are split into number and text
 * parts for ordering, and the cleanup helpers list and remove other releases' folders without
 * following symbolic links.
 */
#include "core/upgrade/version_history.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "core/config/corvane_config.hpp"
#include "core/utilities/osutils.hpp"
#include "core/utilities/path_util.hpp"
#include "core/version.hpp"

namespace corvane::upgrade {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Created once, on first use, and shared by the free helpers below.
const common::Logger& log() {
  static const auto logger = common::get_logger("VersionHistory");
  return logger;
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// symlink_status does not follow the link, so a link to a folder counts as a link; a missing path
// gives false.
bool is_link_entry(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// A symbolic link to a folder is not a real directory here, and any status error gives false.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(status);
}

// A dangling symbolic link still counts as existing, so nothing is written over it.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Local time, used to make the names of renamed folders unique and readable.
std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d_%Hh%Mm%Ss", &local);
  return text;
}

// Key files, the configuration and the engine state: what a new release takes over besides
// the state folders.
std::vector<std::string> default_files_to_copy() {
  // A default configuration supplies the key file names.
  const CorvaneConfig defaults;
  return {defaults.wickmere.ec_keypair_filename, defaults.wickmere.ec_keypair_pubfilename,
          defaults.wickmere.secondary_key_filename, defaults.wickmere.testnet_keypair_filename, "corvaned.conf",
          "lt.state"};
}

// Only integer parts are kept and text parts are dropped before padding with zeros: "7" gives (7,
// 0), "7.13.2" gives (7, 13), and "rc1.2" gives (1, 2). A digit run too long for int64 is kept as
// text, so it is dropped too.
std::pair<std::int64_t, std::int64_t> major_minor_numbers(const std::string& version) {
  std::vector<std::int64_t> numbers;
  for (const auto& part : parse_version(version))
    if (const auto* n = std::get_if<std::int64_t>(&part)) numbers.push_back(*n);
  numbers.resize(std::max<std::size_t>(numbers.size(), 2), 0);
  return {numbers[0], numbers[1]};
}

}  // namespace

NoDiskSpaceAvailableError::NoDiskSpaceAvailableError(std::uint64_t required, std::uint64_t available)
    : CorvaneException(fmt::format("No disk space available. Required: {} bytes; Available: {} bytes", required,
                                   available)),
      required_(required),
      available_(available) {}

// Splits at dots and at every change between digits and other characters: "7.13rc2" gives 7, 13,
// "rc", 2. Empty segments from ".." add nothing, and "007" becomes 7.
std::vector<VersionPart> parse_version(const std::string& text) {
  std::vector<VersionPart> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
      continue;
    }
    const bool digits = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    std::size_t j = i;
    while (j < text.size() && text[j] != '.' &&
           (std::isdigit(static_cast<unsigned char>(text[j])) != 0) == digits)
      ++j;
    const std::string run = text.substr(i, j - i);
    if (digits) {
      // Long digit runs compare as text of equal length would, without overflowing.
      try {
        // std::stoll throws out_of_range past the int64 range; the run is then kept as text.
        parts.emplace_back(static_cast<std::int64_t>(std::stoll(run)));
      } catch (const std::out_of_range&) {
        parts.emplace_back(run);
      }
    } else {
      parts.emplace_back(run);
    }
    i = j;
  }
  return parts;
}

// Returns -1, 0 or 1. When one list is a prefix of the other the shorter is older, so "7.13" is
// before "7.13.1", while "07" equals "7".
int compare_versions(const std::string& a, const std::string& b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    if (left[i] == right[i]) continue;
    return left[i] < right[i] ? -1 : 1;  // numbers before text, then by value
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

// "7.13.2" gives "7.13"; a string with no digits gives "0.0". The result names the release's state
// folder.
std::string major_minor_of(const std::string& version) {
  const auto [major, minor] = major_minor_numbers(version);
  return fmt::format("{}.{}", major, minor);
}

// ---------------------------------------------------------------------------------------

CorvaneVersion::CorvaneVersion(fs::path root_state_dir, std::string version, std::vector<std::string> files_to_copy,
                               double last_launched_at)
    : root_state_dir_(std::move(root_state_dir)),
      version_(std::move(version)),
      major_minor_(major_minor_of(version_)),
      files_to_copy_(std::move(files_to_copy)),
      last_launched_at_(last_launched_at),
      directory_(root_state_dir_ / major_minor_),
      temp_copy_directory_(root_state_dir_ / (major_minor_ + "_tmp_copy")) {}

// A symbolic link to a folder does not count as existing state.
bool CorvaneVersion::state_exists() const { return is_real_directory(directory_); }

std::uint64_t CorvaneVersion::calc_state_size() const {
  if (!state_exists()) return 0;
  return path_size(directory_);
}

// Counts only what copy_state_from copies (the listed files and STATE_DIRS) plus `reserved`,
// measured in this release's folder, so callers ask the source release.
std::uint64_t CorvaneVersion::get_upgrade_size(std::uint64_t reserved) const {
  std::uint64_t size = reserved;
  for (const auto& name : files_to_copy_) size += path_size(directory_ / name);
  for (const auto& name : STATE_DIRS) size += path_size(directory_ / name);
  return size;
}

// The flag is set first, so a second call does nothing even when the first left entries behind.
// Only the listed files and STATE_DIRS are removed, with errors ignored; returns the new path only
// when leftover entries forced a rename.
std::optional<fs::path> CorvaneVersion::delete_state() {
  if (deleted) return std::nullopt;
  deleted = true;
  if (is_link_entry(directory_)) {
    log()->warn("The state directory {} is a symbolic link; it is left alone", directory_.string());
    return std::nullopt;
  }
  if (!state_exists()) return std::nullopt;
  log()->info("Deleting the state of version {} in {}", version_, directory_.string());
  std::error_code ec;
  for (const auto& name : files_to_copy_) fs::remove(directory_ / name, ec);
  for (const auto& name : STATE_DIRS) fs::remove_all(directory_ / name, ec);
  // fs::remove fails with an error code when the folder still holds other entries.
  if (fs::remove(directory_, ec) && !ec) return std::nullopt;
  // Other files remain: keep them, out of the way.
  return rename_directory("deleted_v");
}

// Copies into a temporary folder and renames it at the end, so an interrupted copy never appears
// under the real name; a temporary folder left by an earlier run is removed first.
void CorvaneVersion::copy_state_from(const CorvaneVersion& other, bool overwrite) {
  if (exists_no_follow(directory_)) {
    if (!overwrite) throw VersionError(fmt::format("Directory for version {} already exists", version_));
    // Cleared so delete_state runs again even if this release was already marked deleted.
    deleted = false;
    delete_state();
    // Still present when the folder is a symbolic link, which delete_state leaves alone.
    if (exists_no_follow(directory_))
      throw VersionError(fmt::format("Directory for version {} cannot be replaced", version_));
  }
  std::error_code ec;
  if (exists_no_follow(temp_copy_directory_)) {
    log()->info("Remove the previous unfinished temporary copy of the state directory");
    fs::remove_all(temp_copy_directory_);
  }
  log()->info("Copying the state of version {} into {}", other.version(), temp_copy_directory_.string());
  fs::create_directories(temp_copy_directory_);
  // Symbolic links inside the state folders are copied as links, not as their targets.
  const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  for (const auto& name : STATE_DIRS) {
    const auto source = other.directory() / name;
    // A state entry that is a link to a folder, or missing, is skipped.
    if (is_real_directory(source)) fs::copy(source, temp_copy_directory_ / name, options);
  }
  for (const auto& name : files_to_copy_) {
    const auto source = other.directory() / name;
    // Folders and missing entries are skipped; a file that is a symbolic link is copied as a link.
    if (exists_no_follow(source) && !is_real_directory(source))
      fs::copy(source, temp_copy_directory_ / name, fs::copy_options::copy_symlinks);
  }
  fs::rename(temp_copy_directory_, directory_);
  deleted = false;
  log()->info("The state of version {} was copied into {}", other.version(), directory_.string());
}

fs::path CorvaneVersion::rename_directory(const std::string& prefix) {
  // Comparing resolved paths also catches an empty or "." major.minor that would make directory_
  // the root itself.
  if (fs::weakly_canonical(directory_) == fs::weakly_canonical(root_state_dir_))
    throw VersionError("Cannot rename root directory");
  const std::string base = prefix + major_minor_ + "_" + local_time_stamp();
  fs::path target = root_state_dir_ / base;
  // With prefix "unused_v" and "7.13" the name is unused_v7.13_ plus the stamp; if taken, "_1",
  // "_2" and so on are appended until free.
  for (int n = 1; exists_no_follow(target); ++n) target = root_state_dir_ / fmt::format("{}_{}", base, n);
  log()->info("Renaming {} to {}", directory_.string(), target.string());
  fs::rename(directory_, target);
  return target;
}

// Only strictly older versions are ancient; an equal version is not.
bool CorvaneVersion::is_ancient(const std::string& last_supported_version) const {
  return compare_versions(version_, last_supported_version) < 0;
}

// ---------------------------------------------------------------------------------------

VersionHistory::VersionHistory(fs::path root_state_dir, std::optional<std::string> code_version_id)
    : root_state_dir_(std::move(root_state_dir)),
      file_path_(root_state_dir_ / "version_history.json"),
      files_to_copy_(default_files_to_copy()),
      logger_(common::get_logger("VersionHistory")) {
  std::string listed;
  // Joins the names with ", " for one log line.
  for (const auto& name : files_to_copy_) listed += (listed.empty() ? "" : ", ") + name;
  logger_->info("Files to copy: {}", listed);

  std::error_code ec;
  if (fs::exists(file_path_, ec)) {
    // A file that is not valid JSON makes json::parse throw out of the constructor.
    const json data = json::parse(common::read_file(file_path_));
    if (!data.is_object() || !data.contains("history") || !data["history"].is_object())
      throw VersionError("Invalid history file structure");
    std::vector<std::pair<double, std::string>> entries;
    // Keys are launch times as text. A key that is not entirely a number is skipped with a
    // warning; a value that is not a string is skipped silently.
    for (const auto& [time_text, version] : data["history"].items()) {
      if (!version.is_string()) continue;
      try {
        std::size_t used = 0;
        const double launched = std::stod(time_text, &used);
        if (used != time_text.size()) throw std::invalid_argument(time_text);
        entries.emplace_back(launched, version.get<std::string>());
      } catch (const std::exception&) {
        logger_->warn("Ignoring a history entry with the launch time {}", time_text);
      }
    }
    // Oldest launch first, keeping file order for equal times.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [launched, version] : entries) {
      // Every entry is stored, but only those whose folder exists join versions_; a later launch
      // of the same major.minor replaces the earlier one, so versions_ ends with one entry per
      // major.minor, oldest launch first.
      auto* release = add_version(std::move(version), launched);
      if (!release->state_exists()) continue;
      std::erase_if(versions_, [&](CorvaneVersion* v) { return v->major_minor() == release->major_minor(); });
      versions_.push_back(release);
    }
  }
  // Newest first; each release is linked to the next older one.
  versions_by_time_.assign(versions_.rbegin(), versions_.rend());
  for (std::size_t i = 0; i + 1 < versions_by_time_.size(); ++i)
    versions_by_time_[i]->prev_version_by_time = versions_by_time_[i + 1];
  last_run_version_ = versions_by_time_.empty() ? nullptr : versions_by_time_.front();

  // The running code always gets a fresh entry stamped with the current time.
  const std::string code_id = code_version_id.value_or(CORVANE_VERSION);
  code_version_ = add_version(code_id, unix_now());
  auto& code = *code_version_;
  if (!last_run_version_) {
    logger_->info("No previous version found");
    return;
  }
  if (last_run_version_->version() == code_id) {
    logger_->info("The previous version is the same as the current one: {}", code_id);
    // Reusing the stored entry makes save_if_necessary see no change and write nothing.
    code_version_ = last_run_version_;
    return;
  }
  // A different patch release of the same major.minor shares the folder, so nothing is copied, but
  // the launch is still saved.
  if (last_run_version_->major_minor() == code.major_minor()) {
    logger_->info("The previous version {} used the same state directory as the current one {}",
                  last_run_version_->version(), code_id);
    return;
  }
  // Picks the newest-launched release with a lower (major, minor), compared as pairs, so (7, 9) <
  // (7, 13); after a downgrade a newer release's folder is never the source.
  const auto code_numbers = major_minor_numbers(code_id);
  CorvaneVersion* source = nullptr;
  for (auto* release : versions_by_time_)
    if (major_minor_numbers(release->version()) < code_numbers) {
      source = release;
      break;
    }
  if (!source) {
    logger_->info("Cannot find the previous suitable version to copy state directory");
    return;
  }
  code.can_be_copied_from = source;
  // With 7.13 run before 7.12, starting 7.13 again finds its folder listed in the history, so it
  // is set aside and copied afresh from 7.12.
  if (!exists_no_follow(code.directory())) {
    logger_->info("The state directory of {} does not exist yet: copy it from {}", code_id, source->version());
    code.should_be_copied = true;
  } else if (find_version(code.major_minor())) {
    logger_->info("The state directory of {} exists from an earlier run: set it aside and copy it afresh from {}",
                  code_id, source->version());
    code.should_recreate_directory = true;
    code.should_be_copied = true;
  } else {
    // A folder unknown to the history is left as it is.
    logger_->info("The state directory of {} exists but is not in the history: do not copy", code_id);
  }
}

// storage_ owns every entry; unique_ptr keeps the raw pointers handed out valid while the history
// lives.
CorvaneVersion* VersionHistory::add_version(std::string version, double launched_at) {
  storage_.push_back(std::make_unique<CorvaneVersion>(root_state_dir_, std::move(version), files_to_copy_, launched_at));
  return storage_.back().get();
}

// Ascending by (major, minor); the stable sort keeps launch order among equal numbers.
std::vector<CorvaneVersion*> VersionHistory::versions_by_number() const {
  auto sorted = versions_;
  std::stable_sort(sorted.begin(), sorted.end(), [](CorvaneVersion* a, CorvaneVersion* b) {
    return major_minor_numbers(a->version()) < major_minor_numbers(b->version());
  });
  return sorted;
}

// Searches only releases from the history whose folder existed at load.
CorvaneVersion* VersionHistory::find_version(const std::string& major_minor) const {
  for (auto* release : versions_)
    if (release->major_minor() == major_minor) return release;
  return nullptr;
}

// Returns the source copied from, or null. The flags are cleared after the copy, so a second call
// copies nothing.
CorvaneVersion* VersionHistory::fork_state_directory_if_necessary() {
  auto& code = *code_version_;
  CorvaneVersion* source = code.should_be_copied ? code.can_be_copied_from : nullptr;
  if (!source) {
    logger_->info("State directory should not be copied");
    return nullptr;
  }
  // Nothing moves before the space is known to suffice.
  check_storage_available_to_copy_version(*source);
  // The stale folder moves to an "unused_v" name before the copy takes its place.
  if (code.should_recreate_directory) {
    code.rename_directory("unused_v");
    code.should_recreate_directory = false;
  }
  code.copy_state_from(*source);
  code.should_be_copied = false;
  copy_source_ = source;
  return source;
}

void VersionHistory::check_storage_available_to_copy_version(const CorvaneVersion& version) const {
  const std::uint64_t required = version.get_upgrade_size();
  const std::uint64_t available = free_disk_space();
  // Equal sizes also fail: at least one spare byte is required.
  if (available <= required) throw NoDiskSpaceAvailableError(required, available);
}

std::uint64_t VersionHistory::free_disk_space() const {
  // An injected probe, when set, replaces the real disk query.
  if (free_space_probe) return free_space_probe(root_state_dir_);
  return get_disk_usage(root_state_dir_).free;
}

bool VersionHistory::save_if_necessary() {
  // Returns whether the file was written.
  if (code_version_ == last_run_version_) return false;
  save();
  last_run_version_ = code_version_;
  return true;
}

void VersionHistory::save() {
  json data = json::object();
  std::error_code ec;
  // The file is read again and merged, so entries written by other runs stay; an unreadable file
  // is started over.
  if (fs::exists(file_path_, ec)) {
    try {
      data = json::parse(common::read_file(file_path_));
    } catch (const std::exception& error) {
      logger_->warn("Rewriting the unreadable history file: {}", error.what());
      data = json::object();
    }
  }
  if (!data.is_object()) data = json::object();
  if (!data.contains("history") || !data["history"].is_object()) data["history"] = json::object();
  data["last_version"] = code_version_->version();
  // The key is the launch time printed by fmt, which the constructor parses back with std::stod.
  data["history"][fmt::format("{}", code_version_->last_launched_at())] = code_version_->version();
  fs::create_directories(root_state_dir_);
  common::write_file_atomically(file_path_, data.dump());
  logger_->info("Saved the version history: last version {}", code_version_->version());
}

std::vector<CorvaneVersion*> VersionHistory::get_installed_versions(bool with_code_version) const {
  std::vector<CorvaneVersion*> result;
  // The running code comes first, then other releases by ascending number, without deleted ones or
  // those sharing its folder.
  if (with_code_version) result.push_back(code_version_);
  for (auto* release : versions_by_number())
    if (!release->deleted && release->major_minor() != code_version_->major_minor()) result.push_back(release);
  return result;
}

std::vector<CorvaneVersion*> VersionHistory::get_disposable_versions(std::size_t skip_versions) const {
  std::vector<CorvaneVersion*> result;
  // Newest launch first, so `skip_versions` keeps the newest others: with three others and skip 1,
  // the two oldest are returned.
  for (auto* release : versions_by_time_)
    if (!release->deleted && release->major_minor() != code_version_->major_minor()) result.push_back(release);
  result.erase(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(std::min(skip_versions, result.size())));
  return result;
}

std::vector<std::string> VersionHistory::get_disposable_state_directories(std::size_t skip_versions,
                                                                          bool include_unused, bool include_deleted,
                                                                          bool include_old_dirs) const {
  // A set removes duplicates and sorts the names; every name is a single entry in the root folder.
  std::set<std::string> names;
  for (auto* release : get_disposable_versions(skip_versions))
    if (release->state_exists()) names.insert(release->directory().filename().string());
  std::error_code ec;
  if (include_unused || include_deleted) {
    // Iteration stops quietly at the first error.
    for (fs::directory_iterator it(root_state_dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (!is_real_directory(it->path())) continue;
      if ((include_unused && name.starts_with("unused_v")) || (include_deleted && name.starts_with("deleted_v")))
        names.insert(name);
    }
  }
  if (include_old_dirs)
    for (const auto& name : STATE_DIRS)
      if (is_real_directory(root_state_dir_ / name)) names.insert(name);
  return {names.begin(), names.end()};
}

std::vector<std::string> VersionHistory::remove_state_dirs(const std::vector<std::string>& names) const {
  // A name is removed only when it is disposable and not the running code's folder, the folder
  // just copied from, or a copy source still pending.
  const auto disposable = get_disposable_state_directories();
  const std::set<std::string> allowed(disposable.begin(), disposable.end());
  std::set<std::string> protected_names = {code_version_->directory().filename().string()};
  if (copy_source_) protected_names.insert(copy_source_->directory().filename().string());
  if (code_version_->can_be_copied_from && code_version_->should_be_copied)
    protected_names.insert(code_version_->can_be_copied_from->directory().filename().string());
  std::vector<std::string> removed;
  for (const auto& name : names) {
    const fs::path entry(name);
    // Rejects "a/b", ".", "..", the empty name and names holding a NUL, so nothing outside the
    // root is reached.
    const bool single = !name.empty() && name != "." && name != ".." && entry.filename() == entry &&
                        name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
    if (!single || !allowed.count(name) || protected_names.count(name)) {
      logger_->warn("Refusing to remove {}: not a disposable state directory", name);
      continue;
    }
    const auto path = root_state_dir_ / name;
    if (is_link_entry(path)) {
      logger_->warn("Refusing to remove {}: a symbolic link", name);
      continue;
    }
    logger_->info("Removing the state directory {}", path.string());
    std::error_code ec;
    fs::remove_all(path, ec);
    // A partial removal is logged, yet the name is still reported as removed.
    if (ec) logger_->warn("Cannot remove all of {}: {}", path.string(), ec.message());
    removed.push_back(name);
  }
  return removed;
}

}  // namespace corvane::upgrade
