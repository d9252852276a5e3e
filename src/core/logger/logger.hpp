// File logging of the primary processes, configured by "logger.yaml".
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// The installed "logger.yaml".
std::filesystem::path get_logger_config_path();

// The directory of installed resources (forms, images, logger.yaml, category data).
std::filesystem::path get_resources_path();

// Only the primary process of its kind writes the log files; others keep the boot logger.
void load_logger_config(const std::string& app_mode, const std::filesystem::path& log_dir,
                        bool current_process_is_primary);

// Sets up "{app_mode}-info.log" and "{app_mode}-error.log" in `log_dir` from `config_path`;
// falls back to INFO logging on standard output when the file is missing or broken.
void setup_logging(const std::string& app_mode, const std::filesystem::path& log_dir,
                   const std::filesystem::path& config_path);

}  // namespace corvane
