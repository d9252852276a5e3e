// The window entry of a build without Qt (CORVANE_BUILD_GUI=OFF): only the core can run.
#include <iostream>

#include "gui/run_gui.hpp"

namespace corvane::gui {

int run_gui(int, char**, const std::filesystem::path&, const std::vector<std::string>&) {
  std::cerr << "This build has no window; start the headless core with --core." << std::endl;
  return 1;
}

}  // namespace corvane::gui
