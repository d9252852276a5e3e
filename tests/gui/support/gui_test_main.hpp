// The main function of a GUI test program: the offscreen platform unless another is set, a
// private settings folder, logging of our loggers to standard error, then QTest.
#pragma once

#include <QApplication>
#include <QTest>

#include "local_http_server.hpp"

#define CORVANE_GUI_TEST_MAIN(TestClass)                                         \
  int main(int argc, char** argv) {                                              \
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))                          \
      qputenv("QT_QPA_PLATFORM", "offscreen");                                   \
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))                          \
      qputenv("XDG_RUNTIME_DIR", corvane::gui::testing::scratch_dir().toUtf8()); \
    QApplication app(argc, argv);                                                \
    qputenv("XDG_CONFIG_HOME", corvane::gui::testing::scratch_dir().toUtf8());   \
    TestClass test;                                                              \
    return QTest::qExec(&test, argc, argv);                                      \
  }
