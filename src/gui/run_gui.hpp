// Entry of the window process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::gui {

// Runs the window, which starts its own core; returns the process exit code.
int run_gui(int argc, char** argv, const std::filesystem::path& root_state_dir, const std::vector<std::string>& arguments);

}  // namespace corvane::gui
