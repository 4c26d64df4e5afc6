#pragma once
// Stand-in tools first on PATH that record every call, plus guards that put back the
// environment and the process-wide configuration after a test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/scoped_config.h"
#include "exec/switches.h"
#include "support/helpers.h"

namespace benchtest {

// Sets or removes one environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory of stand-in tools placed first on PATH. Each call of a stand-in appends one line
// "<tool>|<arg1>|<arg2>|..." to a shared log, so argument boundaries stay visible.
class StandIns {
 public:
  StandIns() : path_("PATH", dir_.path() + ":" + currentPath()) {}

  // `body` runs after the call is logged; "$@" holds the arguments.
  void add(const std::string& tool, const std::string& body) {
    testsupport::writeScript(dir_ / tool, "printf '%s' '" + tool + "' >> '" + logPath() +
                                              "'\nfor a in \"$@\"; do printf '|%s' \"$a\" >> '" +
                                              logPath() + "'; done\necho >> '" + logPath() + "'\n" +
                                              body);
  }
  // Every logged call, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::readFile(logPath()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clearCalls() const { testsupport::writeFile(logPath(), ""); }
  std::string file(const std::string& name) const { return dir_ / name; }

 private:
  static std::string currentPath() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  std::string logPath() const { return dir_ / "calls.log"; }

  testsupport::TempDir dir_;
  ScopedEnv path_;
};

// Every test starts and ends with the all-zero configuration and both switches off.
class BenchTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    exec::dryRun = false;
    exec::debug = false;
  }
  config::ScopedConfig config_;  // the all-zero configuration, for this test only
};

}  // namespace benchtest
