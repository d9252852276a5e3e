// Which files the exception trace counts as the program's own.
#include <fstream>

#include <gtest/gtest.h>

#include "common/exception_trace.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

// Whatever lies before a src directory is ignored, and the remainder is looked up under root. A
// path counts only if that file exists in this tree.
TEST(ExceptionTrace, OwnSourceFilesAreFoundThroughOtherBuildDirectories) {
  testing_support::TemporaryDirectory tree;
  fs::create_directories(tree / "src/core/config");
  std::ofstream(tree / "src/core/config/corvane_config.cpp") << "// a source\n";
  const std::string root = tree.path().string();
  struct Case {
    std::string file;
    bool own;
  };
  const Case cases[] = {
      {root + "/src/core/config/corvane_config.cpp", true},
      // Objects from a compiler cache name the tree where they were first built.
      {"/elsewhere/checkout/build-x/../src/core/config/corvane_config.cpp", true},
      {"/home/someone/src/checkout/src/core/config/corvane_config.cpp", true},
      {"/elsewhere/checkout/src/core/config/missing.cpp", false},
      {"/usr/include/boost/asio/detail/throw_error.hpp", false},
      {"/usr/include/c++/12/bits/basic_string.h", false},
      {"", false},
  };
  // A path with two src parts still matches. A missing file, system headers and the empty path do
  // not, and an empty root never matches.
  for (const auto& c : cases) EXPECT_EQ(common::is_own_source_file(c.file, root), c.own) << c.file;
  EXPECT_FALSE(common::is_own_source_file(root + "/src/core/config/corvane_config.cpp", ""));
}
