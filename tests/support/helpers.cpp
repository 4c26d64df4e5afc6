#include "support/helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {
std::string tmpBase() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}
}  // namespace

TempDir::TempDir() : TempDir(tmpBase()) {}

TempDir::TempDir(const std::string& base) {
  std::string tmpl = base + "/bench-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // File system errors go into ec, because a destructor must not throw.
  std::error_code ec;
  // Make read-only subdirectories removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before increment, which is the step that opens the directory.
    if (it->is_directory(ec)) chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  // Set after the write, so a read-only mode does not hinder it, and by chmod, so the umask does
  // not narrow it.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string.
  ss << f.rdbuf();
  return ss.str();
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
}

std::string fixturePath(const std::string& relative) {
  return std::string(BENCH_FIXTURES_DIR) + "/" + relative;
}

std::string fixture(const std::string& relative) { return readFile(fixturePath(relative)); }

bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// BENCH_CLIENT_UNDER_TEST runs the end-to-end tests against another build of the client (to see a
// test fail on an older one).
std::string clientPath() {
  const char* other = std::getenv("BENCH_CLIENT_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : BENCH_CLIENT_PATH;
}

namespace {

// Everything a child needs, built before fork: the test process has threads (loopback servers),
// so the child may only make async-signal-safe calls (no setenv, no malloc).
// Whether a child may make a private mount namespace here (not in a container without
// CAP_SYS_ADMIN, such as Docker's default); asked once.
bool privateMountsWork() {
  static const bool works = [] {
    // The child of a process with threads makes plain system calls only (no allocation), hence
    // not privateMountNamespace().
    const pid_t pid = fork();
    if (pid == 0)
      _exit(unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                ? 0
                : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }();
  return works;
}

// Where root's runs cannot each have a lock directory of their own, they share the machine's:
// the test processes then take turns, through this file, so that none refuses another's run. The
// runs of one process (a test that starts two on purpose) share its turn.
class ClientTurn {
 public:
  void take() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (holders_++ > 0) return;
    fd_ = open("/run/bench-client-tests.turn", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error(std::string("open the turn file: ") + strerror(errno));
    // Bounded: a hung run elsewhere fails this test instead of holding the suite.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(900);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > end) {
        close(fd_);
        fd_ = -1;
        holders_ = 0;
        throw std::runtime_error("no turn for a client run after 900 s");
      }
      usleep(20'000);
    }
  }
  void give() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (holders_ > 0 && --holders_ == 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  std::mutex mutex_;
  int holders_ = 0;
  int fd_ = -1;
};

ClientTurn& clientTurn() {
  static ClientTurn turn;
  return turn;
}

struct Launch {
  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  ~Launch() {
    if (turn) clientTurn().give();
    if (ownLock.empty()) return;
    unlink((ownLock + "/bench-client.lock").c_str());
    rmdir(ownLock.c_str());
  }
  bool turn = false;    // holds a turn of the machine's lock (see ClientTurn)
  std::string lockDir;  // bound over kRunLockDir in the child; empty: nothing to do
  std::string ownLock;  // a fresh lock directory made for this run, removed with it
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  std::string program;
  std::vector<char*> argv;
  const char* cwd = nullptr;
};

constexpr const char* kRunLockDir = "/run/bench-client";

bool runsClient(const std::vector<std::string>& argv) {
  // Looks at every argument, so a client started through a wrapper program counts too.
  for (const auto& a : argv)
    if (a == clientPath()) return true;
  return false;
}

// The client's own lock, per run: see ProcOptions::lockDir.
void prepareLock(Launch& l, const ProcOptions& opts, std::map<std::string, std::string>& envMap) {
  if (opts.machineLock) return;
  if (geteuid() != 0) {
    if (!opts.env.count("XDG_RUNTIME_DIR")) envMap.erase("XDG_RUNTIME_DIR");
    return;
  }
  if (!privateMountsWork()) {
    clientTurn().take();
    l.turn = true;
    return;
  }
  // The bind needs a directory to cover; it is the one a real run as root would create.
  if (mkdir(kRunLockDir, 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(std::string("mkdir ") + kRunLockDir + ": " + strerror(errno));
  l.lockDir = opts.lockDir;
  if (l.lockDir.empty()) {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/bench-lock-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    l.lockDir = l.ownLock = tmpl;
  }
}

// In the child: its own mount namespace where the run lock directory is the chosen one.
void bindLock(const Launch& l) {
  if (l.lockDir.empty()) return;
  // Mounts are made private before the bind, or it could spread to the parent's namespace. _exit
  // skips the exit handlers and buffers copied from the test process.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(l.lockDir.c_str(), kRunLockDir, nullptr, MS_BIND, nullptr) != 0)
    _exit(125);
}

void prepare(Launch& l, const std::vector<std::string>& argv, const ProcOptions& opts) {
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A value sets the variable, an empty optional removes it.
  for (const auto& [k, v] : opts.env) {
    if (v)
      envMap[k] = *v;
    else
      envMap.erase(k);
  }
  // Placed between the overrides and the building of envStrings, since it may still erase a
  // variable.
  if (runsClient(argv)) prepareLock(l, opts, envMap);
  for (const auto& [k, v] : envMap) l.envStrings.push_back(k + "=" + v);
  // Pointers are taken only once envStrings is complete; a later push_back could move the strings.
  for (auto& e : l.envStrings) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  l.program = argv.at(0);
  // execve does not search PATH, and the child may not allocate, so the lookup happens here. For
  // "/a::/b" it tries /a, skips the empty entry and tries /b. If nothing is found, the bare name
  // stays and execve resolves it in the working directory.
  if (l.program.find('/') == std::string::npos) {
    // Looked up on the child's PATH first, then on ours.
    std::string searchPath = (envMap.count("PATH") ? envMap["PATH"] + ":" : std::string()) +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    size_t start = 0;
    while (start <= searchPath.size()) {
      size_t end = searchPath.find(':', start);
      if (end == std::string::npos) end = searchPath.size();
      std::string candidate = searchPath.substr(start, end - start) + "/" + l.program;
      if (end > start && access(candidate.c_str(), X_OK) == 0) {
        l.program = candidate;
        break;
      }
      start = end + 1;
    }
  }
  for (const auto& s : argv) l.argv.push_back(const_cast<char*>(s.c_str()));
  l.argv.push_back(nullptr);
  l.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
}

// In the child, after its descriptors are in place.
[[noreturn]] void execPrepared(const Launch& l) {
  // Binding comes before chdir, so a relative lockDir still counts from the test's own directory.
  // A relative program path, however, is resolved after the chdir.
  bindLock(l);
  if (l.cwd && chdir(l.cwd) != 0) _exit(126);
  execve(l.program.c_str(), l.argv.data(), l.envp.data());
  _exit(127);
}

int statusOf(int wstatus) {
  // A child killed by SIGKILL, signal 9, gives 137, as in a shell.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

ProcResult runProcess(const std::vector<std::string>& argv, const ProcOptions& opts) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  Launch launch;
  prepare(launch, argv, opts);  // may wait for a turn: the run's time starts after it
  auto start = std::chrono::steady_clock::now();
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    dup2(devnull, 0);
    setpgid(0, 0);
    execPrepared(launch);
  }
  close(devnull);
  close(out[1]);
  close(err[1]);
  ProcResult r;
  int fds_[2] = {out[0], err[0]};
  bool signalled = false;
  auto deadline = start + std::chrono::milliseconds(static_cast<long>(opts.timeoutSeconds * 1000));
  while (fds_[0] >= 0 || fds_[1] >= 0) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      kill(-pid, SIGKILL);
      break;
    }
    poll(fds, 2, left);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || !fds[i].revents) continue;
      ssize_t n = read(fds_[i], buf, sizeof buf);
      if (n <= 0) {
        close(fds_[i]);
        fds_[i] = -1;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (opts.signal && !signalled && r.out.find(opts.signalAfter) != std::string::npos) {
      kill(pid, opts.signal);
      signalled = true;
    }
  }
  for (int fd : fds_)
    if (fd >= 0) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = statusOf(status);
  return r;
}

ProcResult runClientOnTerminal(const std::vector<std::string>& args, const ProcOptions& opts) {
  std::vector<std::string> argv = {clientPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Launch launch;
  prepare(launch, argv, opts);
  auto start = std::chrono::steady_clock::now();
  int master = -1;
  // The terminal becomes the child's standard input, output and error, so everything lands in
  // r.out and r.err stays empty.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) execPrepared(launch);
  ProcResult r;
  auto deadline = start + std::chrono::milliseconds(static_cast<long>(opts.timeoutSeconds * 1000));
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd{master, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&fd, 1, left) <= 0) continue;
    char buf[65536];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its descendants closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = statusOf(status);
  return r;
}

std::string schemaErrors(const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(BENCH_SOURCE_DIR) + "/tests/support/validate_payload.py",
      std::string(BENCH_SOURCE_DIR) + "/docs/payload.schema.json"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  ProcResult r = runProcess(argv, {.timeoutSeconds = 60});
  if (r.status == 0) return {};
  // A failure without output still needs a text, because callers take an empty string as valid.
  return r.out + r.err + (r.out.empty() && r.err.empty() ? "validator failed" : "");
}

ProcResult runClient(const std::vector<std::string>& args, const ProcOptions& opts) {
  std::vector<std::string> argv = {clientPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = std::filesystem::file_time_type::clock::now();
  ProcResult r = runProcess(argv, opts);
  if (opts.cwd.empty()) return r;
  std::vector<std::string> written;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(opts.cwd, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Entries of cwd have depth 0, so a/b/c/last.json is still found, but nothing deeper.
    if (it.depth() > 2) it.disable_recursion_pending();
    const auto& p = it->path();
    // Older files are left out; the second of slack allows for coarse file timestamps.
    if (it->is_regular_file(ec) && p.filename().string().ends_with("last.json") &&
        std::filesystem::last_write_time(p, ec) >= started - std::chrono::seconds(1))
      written.push_back(p.string());
  }
  if (!written.empty()) {
    std::string errors = schemaErrors(written);
    if (!errors.empty()) ADD_FAILURE() << "payload does not match the schema:\n" << errors;
  }
  return r;
}

std::string unreachableBackend() {
  return "backend: {url: \"http://127.0.0.1:" + std::to_string(freePort()) + "/api\"}\n";
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname tells which one it took. After close nothing
  // reserves the port, so it should be used soon.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

}  // namespace testsupport
