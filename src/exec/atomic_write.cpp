#include "exec/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exec/file.h"
#include "exec/random.h"

namespace exec {
namespace {

std::string hexSuffix() {
  unsigned char bytes[8] = {};
  randomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace

Status replaceFileAt(int dirFd, const std::string& name, std::string_view data, mode_t mode,
                     const std::string& shown) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return Status::failure("open " + shown + ": not a file name");
  }
  // A dot first: globs such as *.prom or *.json never pick up the file half written.
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    tmp = "." + name + ".tmp-" + hexSuffix();
    auto created = createNew(tmp, 0600, dirFd);
    if (created) fd = std::move(created).value();
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return Status::failure(sysError("open", shown, errno));
  std::string error;
  if (fchmod(fd.get(), mode) != 0) {
    error = sysError("chmod", shown, errno);
  } else if (auto st = writeAll(fd.get(), data, shown); !st) {
    error = st.error();
  } else if (fsync(fd.get()) != 0) {
    error = sysError("fsync", shown, errno);
  } else if (fd.close() != 0) {
    error = sysError("close", shown, errno);
  } else if (renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    error = sysError("rename", shown, errno);
  }
  if (!error.empty()) {
    (void)unlinkat(dirFd, tmp.c_str(), 0);
    return Status::failure(error);
  }
  // The new name itself is durable only once the directory is.
  if (fsync(dirFd) != 0) return Status::failure(sysError("fsync", shown, errno));
  return okStatus();
}

}  // namespace exec
