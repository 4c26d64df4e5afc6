#pragma once
// Captures the trace lines written while it lives. The debug log file opens once per process in
// the working directory, so the capture moves into a scratch directory for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "exec/switches.h"
#include "support/helpers.h"

namespace testsupport {

class DebugCapture {
 public:
  DebugCapture() {
    if (getcwd(cwd_, sizeof cwd_) == nullptr) cwd_[0] = '\0';
    if (chdir(dir_.path().c_str()) != 0) ADD_FAILURE() << "chdir " << dir_.path();
    exec::debug = true;
    testing::internal::CaptureStdout();
  }
  ~DebugCapture() {
    if (active_) finish();
  }
  // Everything printed so far; ends the capture.
  std::string finish() {
    active_ = false;
    std::string out = testing::internal::GetCapturedStdout();
    exec::debug = false;
    if (cwd_[0] != '\0' && chdir(cwd_) != 0) ADD_FAILURE() << "chdir back";
    return out;
  }

 private:
  TempDir dir_;
  char cwd_[PATH_MAX];
  bool active_ = true;
};

}  // namespace testsupport
