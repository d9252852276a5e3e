#include "gui/run_gui.hpp"

#include <iostream>

namespace corvane::gui {

int run_gui(int, char**, const std::filesystem::path&, const std::vector<std::string>&) {
  std::cerr << "This build has no window yet; start the headless core with --core." << std::endl;
  return 1;
}

}  // namespace corvane::gui
