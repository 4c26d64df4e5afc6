#pragma once
// File access under a root directory: "/" in the program, a fixture tree in tests. Callers name
// the real absolute paths ("/proc/meminfo"); the root is put in front of them.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exec/result.h"

namespace platform {

class Root {
 public:
  explicit Root(std::string dir = "/");
  static const Root& system();

  const std::string& dir() const { return dir_; }
  // The host path of an absolute path under this root.
  std::string path(std::string_view abs) const;
  // The whole file; the error names the path and the cause.
  exec::Result<std::string> readFile(std::string_view abs) const;
  // readFile, kept for the life of this root (and its copies) after the first call: for the
  // kernel's texts several readers ask for that are costly to make (/proc/cpuinfo asks every
  // processor for its clock).
  exec::Result<std::string> readFileOnce(std::string_view abs) const;
  bool exists(std::string_view abs) const;
  bool isDirectory(std::string_view abs) const;
  // Entry names of a directory, sorted, without "." and ".."; empty when it cannot be read.
  std::vector<std::string> listDir(std::string_view abs) const;
  // The target of a symbolic link as stored, or an empty text.
  std::string readLink(std::string_view abs) const;

 private:
  struct Kept {
    std::mutex mu;
    std::map<std::string, exec::Result<std::string>, std::less<>> texts;
  };
  std::string dir_;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace platform
