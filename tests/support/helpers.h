#pragma once
// Test helpers: scratch directories, files, and running the built binary or any program.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its content at the end of scope.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& base);  // under `base` instead
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
// An executable shell script (for stand-in tools placed first on PATH).
void writeScript(const std::string& path, const std::string& body);
// Whether `pid` still runs: not yet reaped by anyone and not a zombie.
bool alive(pid_t pid);
std::string fixture(const std::string& relative);  // content of tests/fixtures/<relative>
std::string fixturePath(const std::string& relative);

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal when killed
  std::string out;
  std::string err;
  double seconds = 0;  // wall time
};

struct ProcOptions {
  std::string cwd = {};
  // Variables to set (a value) or remove (nullopt); the rest of the environment is inherited.
  std::map<std::string, std::optional<std::string>> env = {};
  double timeoutSeconds = 120;
  // When set: send this signal once standard output contains `signalAfter`.
  int signal = 0;
  std::string signalAfter = {};
  // A run of the built client (any argument naming it) gets a lock directory of its own, so that
  // parallel tests do not refuse each other's runs: as root /run/bench-client is, in a private
  // mount namespace, this directory (a fresh one when empty); as another user XDG_RUNTIME_DIR is
  // removed unless `env` sets it.
  std::string lockDir = {};
  // The run uses the lock directory of the mount namespace it starts in, as it stands.
  bool machineLock = false;
};

ProcResult runProcess(const std::vector<std::string>& argv, const ProcOptions& opts = {});
// Runs the built bench-client with `args`. Every payload copy ("*last.json") the run writes under
// opts.cwd is validated against docs/payload.schema.json; a violation fails the calling test.

ProcResult runClient(const std::vector<std::string>& args, const ProcOptions& opts = {});
std::string clientPath();
// Runs the built bench-client with standard input, output and error on a fresh pseudo-terminal;
// `out` holds what the terminal showed (line ends as "\r\n"), `err` stays empty.
ProcResult runClientOnTerminal(const std::vector<std::string>& args, const ProcOptions& opts = {});

// Validates documents against the payload schema; gives the validator's messages, empty when
// every document is valid.
std::string schemaErrors(const std::vector<std::string>& paths);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A configuration line setting backend.url to such a port: a run may send (it needs a URL), and
// its send fails at once.
std::string unreachableBackend();

}  // namespace testsupport
