// Process-level checks and diagnostics shared by the core and the GUI: the root state
// directory, environment checks, native pop-ups, the fault handler and code tracing.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

// TSTATEDIR (relative to the working directory when relative), else ~/<home_dir_postfix>.
// Throws std::filesystem::filesystem_error: "Root state path is not a directory" (ENOTDIR),
// "Root directory does not exist" (ENOENT, when not asked to create it).
std::filesystem::path get_root_state_directory(const std::string& home_dir_postfix = ".Corvane", bool create = false);

// Ends the process with exit code 1 when no writable temporary directory exists.
void check_environment();
// Ends the process with exit code 1 when the working directory's file system has < 100 MiB free.
void check_free_space();
// True when `free_bytes` is enough to run (exactly 100 MiB passes).
bool enough_free_space(unsigned long long free_bytes);

// Writes a framed message to standard error and shows it in a native message box.
void show_system_popup(const std::string& title, const std::string& text);
[[noreturn]] void error_and_exit(const std::string& title, const std::string& text);

// On a fatal signal, writes the stacks of all threads to "crash-report.log" in `log_dir`.
void enable_fault_handler(const std::filesystem::path& log_dir);

// Opens "{process_name}-exceptions.log" (--trace-exception) or "{process_name}-debug.log"
// (--trace-debug) in `log_dir` and starts recording; returns the open file or nullptr.
// Call recording needs a build configured with -DCORVANE_CALL_TRACING=ON; without it
// --trace-debug records exceptions only and says so.
std::FILE* check_and_enable_code_tracing(const std::string& process_name, const std::filesystem::path& log_dir,
                                         const std::vector<std::string>& arguments);
// Stops recording and closes the file.
void close_code_tracing(std::FILE* file);

}  // namespace corvane
