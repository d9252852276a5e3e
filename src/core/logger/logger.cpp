/*
 * Builds spdlog sinks from a YAML logging configuration. setup_logging loads the file.
 * apply_config turns each handler entry into a size-rotating file sink or a stream sink,
 * optionally wrapped in a filter that keeps errors off standard output. It gives each sink a
 * pattern that may include the application mode, then installs the root handlers and the
 * per-logger levels. A missing file or any failure while loading falls back to the boot logger,
 * and load_logger_config lets only the primary process reach the file setup.
 */
#include "core/logger/logger.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <yaml-cpp/yaml.h>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "core/version.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Rotates like the log files of earlier releases: "x.log" -> "x.log.1" -> "x.log.2" ...
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens the file for appending and starts the size count from its existing length, so after a
  // restart the file keeps growing toward the same limit.
  RotatingFileSink(fs::path path, std::size_t max_bytes, std::size_t backup_count)
      : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    file_.open(path_.string(), false);
    size_ = file_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    // Rotation happens before writing a record that would pass max_bytes. A max_bytes of 0 never
    // rotates, and an empty file never rotates, so a single record larger than the limit is
    // written whole. Example: max_bytes 100, size 90, record 20 gives 110 > 100, so the file
    // rotates and the new file holds 20.
    if (max_bytes_ > 0 && size_ + formatted.size() > max_bytes_ && size_ > 0) rotate();
    file_.write(formatted);
    size_ += formatted.size();
  }
  void flush_() override { file_.flush(); }

 private:
  void rotate() {
    file_.close();
    std::error_code ec;
    // With no backups the current file is deleted rather than renamed.
    if (backup_count_ == 0) {
      fs::remove(path_, ec);
    } else {
      // Renames run from the highest index down, so no backup is overwritten before it moves. With
      // backup_count 3: .2 goes to .3 (replacing the old .3), .1 goes to .2, then the live file
      // goes to .1. Failures are ignored through ec.
      for (std::size_t i = backup_count_; i > 1; --i)
        fs::rename(path_.string() + "." + std::to_string(i - 1), path_.string() + "." + std::to_string(i), ec);
      fs::rename(path_, path_.string() + ".1", ec);
    }
    // The new file is opened truncated and the count starts again from zero.
    file_.open(path_.string(), true);
    size_ = 0;
  }

  fs::path path_;
  std::size_t max_bytes_;
  std::size_t backup_count_;
  spdlog::details::file_helper file_;
  std::size_t size_ = 0;
};

// Passes records below ERROR only, so standard output does not repeat errors.
class StdoutFilterSink final : public spdlog::sinks::sink {
 public:
  explicit StdoutFilterSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}
  void log(const spdlog::details::log_msg& message) override {
    // A record passes only when it is below ERROR and at or above this filter's own level, which
    // apply_config copies from the inner sink.
    if (message.level < spdlog::level::err && should_log(message.level)) inner_->log(message);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override { inner_->set_formatter(std::move(formatter)); }

 private:
  spdlog::sink_ptr inner_;
};

// "%*" in a format gives the application mode of the process.
class AppModeFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit AppModeFlag(std::string mode) : mode_(std::move(mode)) {}
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    dest.append(mode_.data(), mode_.data() + mode_.size());
  }
  // The pattern formatter copies custom flags through clone, and each copy keeps the same mode
  // text.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<AppModeFlag>(mode_); }

 private:
  std::string mode_;
};

spdlog::level::level_enum parse_level(const std::string& name) {
  // NOTSET maps to trace, so a handler or logger left unset passes every record. Names must match
  // exactly, including case.
  static const std::map<std::string, spdlog::level::level_enum> levels = {
      {"TRACE", spdlog::level::trace}, {"DEBUG", spdlog::level::debug},       {"INFO", spdlog::level::info},
      {"WARNING", spdlog::level::warn}, {"WARN", spdlog::level::warn},        {"ERROR", spdlog::level::err},
      {"CRITICAL", spdlog::level::critical}, {"NOTSET", spdlog::level::trace}};
  auto found = levels.find(name);
  // An unknown name aborts the whole configuration; setup_logging catches the error and falls
  // back.
  if (found == levels.end()) throw std::runtime_error("Unknown log level: " + name);
  return found->second;
}

std::string describe_with_cause(const std::exception& error) {
  std::string text = common::exception_class_name(error) + ": " + error.what();
  try {
    // Only one level of nesting is added; a cause's own cause is not shown.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += ". Cause: " + common::exception_class_name(cause) + ": " + cause.what();
  } catch (...) {
  }
  return text;
}

void use_basic_logging() { common::setup_boot_logging(); }

// Applies a parsed configuration: handlers become sinks, loggers get levels.
void apply_config(const YAML::Node& config, const std::string& app_mode, const fs::path& info_file,
                  const fs::path& error_file) {
  std::map<std::string, std::string> formats;
  for (const auto& formatter : config["formatters"]) {
    // A formatter without a format gets the message-only pattern %v.
    formats[formatter.first.as<std::string>()] = formatter.second["format"].as<std::string>("%v");
  }
  const auto placeholder = [&](std::string value) {
    // Paths go into parsed values, so a path with quotes or colons cannot alter the document.
    if (value == "CORVANE_INFO_LOG_FILE") return info_file.string();
    if (value == "CORVANE_ERROR_LOG_FILE") return error_file.string();
    return value;
  };

  std::map<std::string, spdlog::sink_ptr> handlers;
  for (const auto& entry : config["handlers"]) {
    const auto name = entry.first.as<std::string>();
    const auto& h = entry.second;
    const auto kind = h["class"].as<std::string>();
    spdlog::sink_ptr sink;
    // FileHandler shares the rotating sink. Without maxBytes its limit is 0, so it never rotates.
    if (kind == "RotatingFileHandler" || kind == "FileHandler") {
      const fs::path file = placeholder(h["filename"].as<std::string>());
      sink = std::make_shared<RotatingFileSink>(file, h["maxBytes"].as<std::size_t>(0), h["backupCount"].as<std::size_t>(0));
    } else if (kind == "StreamHandler") {
      // Any stream name other than stdout goes to standard error.
      const auto stream = h["stream"].as<std::string>("stderr");
      if (stream == "stdout") sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      else sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
      throw std::runtime_error("Unknown handler class " + kind + " of handler " + name);
    }
    bool stdout_filter = false;
    for (const auto& filter : h["filters"]) {
      const auto filter_name = filter.as<std::string>();
      const auto declared = config["filters"][filter_name];
      // Each listed filter must be declared in the top-level filters map with its "()" entry set
      // to StdoutFilter; any other filter makes the configuration fail.
      if (!declared || declared["()"].as<std::string>("") != "StdoutFilter")
        throw std::runtime_error("Unknown filter " + filter_name);
      stdout_filter = true;
    }
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The '*' flag is added before set_pattern so that the pattern is parsed with the flag known.
    formatter->add_flag<AppModeFlag>('*', app_mode);
    const auto format_name = h["formatter"].as<std::string>("");
    // A missing or unknown formatter name gives the message-only pattern %v.
    formatter->set_pattern(formats.contains(format_name) ? formats[format_name] : std::string("%v"));
    sink->set_formatter(std::move(formatter));
    sink->set_level(parse_level(h["level"].as<std::string>("NOTSET")));
    if (stdout_filter) {
      auto filtered = std::make_shared<StdoutFilterSink>(sink);
      // The wrapper checks its own level, so it takes the handler's level to filter the same
      // records.
      filtered->set_level(sink->level());
      sink = filtered;
    }
    handlers[name] = sink;
  }

  std::vector<spdlog::sink_ptr> sinks;
  // Only handlers named by the root are installed; any other handler is built and then dropped. An
  // unknown name fails the configuration.
  for (const auto& handler : config["root"]["handlers"]) {
    const auto name = handler.as<std::string>();
    if (!handlers.contains(name)) throw std::runtime_error("Unknown handler " + name);
    sinks.push_back(handlers[name]);
  }
  common::set_log_sinks(std::move(sinks));
  // The root level and each listed logger's level default to INFO when not given.
  common::set_default_log_level(parse_level(config["root"]["level"].as<std::string>("INFO")));
  for (const auto& logger : config["loggers"])
    common::set_logger_level(logger.first.as<std::string>(), parse_level(logger.second["level"].as<std::string>("INFO")));
}

}  // namespace

fs::path get_resources_path() {
  std::error_code ec;
  // On Linux, /proc/self/exe gives the running executable. A resources directory beside it wins;
  // otherwise the resources directory of the source tree set at build time is used.
  const auto executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = executable.parent_path() / "resources";
    if (fs::is_directory(beside, ec)) return beside;
  }
  return fs::path(CORVANE_SOURCE_DIR) / "resources";
}

fs::path get_logger_config_path() { return get_resources_path() / "logger.yaml"; }

void load_logger_config(const std::string& app_mode, const fs::path& log_dir, bool current_process_is_primary) {
  if (!current_process_is_primary) {
    common::get_logger("Logger")->info(
        "Skip the initialization of a normal file-based logging as the current process is non-primary. "
        "Only the primary process can write to the default log files, as several processes cannot write "
        "the same files safely.");
    return;
  }
  setup_logging(app_mode, log_dir, get_logger_config_path());
}

void setup_logging(const std::string& app_mode, const fs::path& log_dir, const fs::path& config_path) {
  auto logger = common::get_logger("Logger");
  logger->info("Load logger config: app_mode={}, config_path={}, dir={}", app_mode, config_path.string(), log_dir.string());
  std::error_code ec;
  // A missing config only prints to standard error and keeps boot logging; the log directory is
  // not created.
  if (!fs::exists(config_path, ec)) {
    std::cerr << "Logger config not found in " << config_path.string() << ". Using default configs." << std::endl;
    use_basic_logging();
    return;
  }
  try {
    const auto info_file = log_dir / (app_mode + "-info.log");
    const auto error_file = log_dir / (app_mode + "-error.log");
    // The log directory is created before any sink opens a file in it.
    fs::create_directories(log_dir);
    const auto config = YAML::LoadFile(config_path.string());
    apply_config(config, app_mode, info_file, error_file);
    logger->info("Config loaded for app_mode={}", app_mode);
  } catch (const std::exception& e) {
    std::cerr << "Error in loading logger config. Using default configs. " << describe_with_cause(e) << std::endl;
    use_basic_logging();
  }
}

}  // namespace corvane
