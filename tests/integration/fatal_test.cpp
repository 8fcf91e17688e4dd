// A fault that nothing handles ends the process with status 2 after a description and a
// stack trace on standard error.
#include "runtime/fatal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace {

TEST(FatalFaultDeathTest, UncaughtExceptionPrintsWhatAndTraceThenExits2) {
  EXPECT_EXIT(
      {
        runtime::installFatalHandlers();
        // On a thread of its own, so that nothing (not even the test framework) catches it.
        std::thread([] { throw std::runtime_error("nobody caught this"); }).join();
      },
      ::testing::ExitedWithCode(2), "fatal: nobody caught this\n\n.*");
}

TEST(FatalFaultDeathTest, FatalSignalPrintsTheSignalAndTraceThenExits2) {
  EXPECT_EXIT(
      {
        runtime::installFatalHandlers();
        std::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(2), "fatal: signal Segmentation fault\n\n.*integration_tests");
}

}  // namespace
