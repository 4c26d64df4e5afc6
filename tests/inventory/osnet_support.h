#pragma once
// Stand-in tools on PATH and environment overrides for the OS, network and share tests.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/helpers.h"

namespace osnet {

// Sets or unsets environment variables for one scope and restores the old values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  void set(const std::string& key, const std::optional<std::string>& value) {
    if (!saved_.count(key)) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(key.c_str(), value->c_str(), 1);
    } else {
      unsetenv(key.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A directory of stand-in tools placed first on PATH; each tool appends "name args" to calls.log.
class ToolDir {
 public:
  ToolDir() {
    const char* old = std::getenv("PATH");
    env_.set("PATH", dir_.path() + ":" + (old ? old : "/usr/bin:/bin"));
  }
  // `body` runs after the call is logged; "$@" holds the arguments.
  void tool(const std::string& name, const std::string& body) {
    testsupport::writeScript(dir_ / name,
                             "printf '%s\\n' \"" + name + " $*\" >> '" + log() + "'\n" + body);
  }
  std::string log() const { return dir_ / "calls.log"; }
  std::string calls() const { return testsupport::readFile(log()); }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  ScopedEnv env_;
};

}  // namespace osnet
