#pragma once
// Stand-in tools for collector tests: scripts in a scratch directory put first on PATH for the
// lifetime of the object; PATH and the dry-run switch are restored afterwards.
#include <cstdlib>
#include <optional>
#include <string>

#include "exec/switches.h"
#include "support/helpers.h"

namespace inventory_test {

class StandInTools {
 public:
  // `only`: PATH holds the stand-in directory alone, so every other tool is missing.
  explicit StandInTools(bool only = false) {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    std::string path = dir_.path();
    if (!only && oldPath_) path += ":" + *oldPath_;
    setenv("PATH", path.c_str(), 1);
  }
  ~StandInTools() {
    if (oldPath_)
      setenv("PATH", oldPath_->c_str(), 1);
    else
      unsetenv("PATH");
    exec::dryRun = false;
  }
  StandInTools(const StandInTools&) = delete;
  StandInTools& operator=(const StandInTools&) = delete;

  // A tool that runs the shell `body` ("$1" ... are its arguments).
  void add(const std::string& name, const std::string& body) {
    testsupport::writeScript(dir_ / name, body);
  }
  // A tool that prints a fixture file and exits 0.
  void addFixture(const std::string& name, const std::string& fixture) {
    add(name, "cat '" + testsupport::fixturePath(fixture) + "'");
  }
  // A tool that prints something and then fails.
  void addFailing(const std::string& name) {
    add(name, "echo partial output; echo boom >&2; exit 1");
  }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::optional<std::string> oldPath_;
};

}  // namespace inventory_test
