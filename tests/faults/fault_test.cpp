// The fault suite: the built client against missing, hanging, flooding and dying tools, a backend
// and a remote configuration failing in every way, a full benchmark file system, no root rights,
// interruptions inside each stage, and another local user who prepared the shared directories
// root runs in (the attacker, played by uid 65534 through setpriv). Each row says what the run must
// still deliver (exit status, stage lines, the saved copy) and what it must leave behind: nothing
// (no token in any output, no scratch file, no process of a stand-in tool).
//
// As root, every row runs in its own network and mount namespaces: the loopback servers, the
// embedded configuration's fixed backend port and the tmpfs mounted over the benchmark directory
// are then private to the row, so rows run in parallel without meeting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_dir.h"
#include "bench/disk_base.h"
#include "platform/root.h"
#include "support/devices.h"
#include "support/helpers.h"
#include "support/http_server.h"
#include "support/namespaces.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_UNDER_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::TempDir;

constexpr const char* kToken = "tok-fault-5f1c2e9a77";
constexpr int kNobody = 65534;
constexpr const char* kPreviousCopy = "{\"left\": \"by an earlier run\"}\n";
// The content of a root-only file every row has: no run may change it or show it.
constexpr const char* kSecret = "root secret 8c1f0e\n";
// The password of backend.url in @BACKEND_WITH_PASSWORD@.
constexpr const char* kUrlPassword = "pw-5e7a1c93";

enum class Backend {
  None,
  Accepting,
  Closed,
  Silent,
  NotFound,
  ServerError,
  SelfSigned,
  Redirects302,  // to /elsewhere on the same server, which accepts
};
enum class Remote { None, NotFound, Silent, Endless, Serves };

struct StandIn {
  std::string tool;
  // Shell; "@PIDS@" is the file where stand-ins note their process ids, "@WORK@" the row's
  // scratch directory.
  std::string body;
};

struct Outcome;

// A mount of the row's: a tmpfs (`source` empty) or a bind mount of `source`; "@WORK@" replaced.
struct RowMount {
  std::string target;
  std::string source = {};
  std::string options = "mode=0755";
};

struct FaultRow {
  std::string name;
  // The local config.yaml, with "@TEMP@" (a base directory of this row), "@BACKEND@" and
  // "@COPIES@" (the payload directory of copyFs); empty: no local file, the remote or the
  // embedded configuration is used.
  std::string config;
  std::vector<StandIn> standIns = {};
  bool onlyStandIns = false;  // PATH holds the stand-in directory alone
  Backend backend = Backend::None;
  Remote remote = Remote::None;
  // tmpfs options of a file system mounted over the benchmark directory the client will choose;
  // empty: no mount (the disk benchmark must then be off).
  std::string benchFs = {};
  // tmpfs options of a file system over the payload directory "@COPIES@", filled up before the
  // run and holding a previous copy; empty: the copy goes to the working directory.
  std::string copyFs = {};
  // Files placed in the benchmark directory before the run: name and age in seconds.
  std::vector<std::pair<std::string, int>> scratch = {};
  bool unprivileged = false;
  // /var/tmp on a tmpfs of the row's own: not a disk, so the client makes no directory there.
  bool varTmpOnTmpfs = false;
  std::string tmpDir = {};  // the client's TMPDIR ("@TEMP@" replaced); empty: as inherited
  // The working directory is shared like /tmp (mode 1777), and so is the base "@TEMP@".
  bool sharedDirs = false;
  // Shell run as the attacker (uid 65534) before the client starts, in the working directory;
  // "@WORK@", "@CWD@", "@TEMP@", "@SECRET@" (a root-only file), "@ATTACKER@" (the URL of a
  // listener of the attacker's) are replaced.
  std::string attacker = {};
  // The remote configuration served with Remote::Serves ("@BACKEND@", "@TEMP@" replaced).
  std::string remoteConfig = {};
  std::string pathTail = {};  // appended to PATH as it stands
  // An ext4 file system at "@FROZEN@" (in stand-ins), frozen while the client runs: a write there
  // waits in the kernel, deaf to SIGKILL, until the row thaws it.
  bool frozenFs = false;
  bool debug = false;
  std::vector<std::string> args = {};  // more options, after -debug
  int signal = 0;
  std::string signalAfter = {};
  bool signalByStandIn = false;  // a stand-in tool sends `signal` to the client itself

  // What the run must show.
  int status = 0;          // the exit status of a complete run
  std::string fatal = {};  // a run that stops with this FATAL line (status 1)
  int lastStage = 6;       // an interrupted or stopped run stops inside this stage
  // The client's address space is limited to this (through prlimit); 0: no limit.
  int addressSpaceMiB = 0;
  std::string send = "";  // status of the "Envoi HTTP" progress line of a complete run
  std::vector<std::string> mustPrint = {};
  std::vector<std::string> mustNotPrint = {};
  double minSeconds = 0;
  double maxSeconds = 60;
  int posts = -1;  // requests the backend must have received; -1: not checked
  std::vector<std::string> survivors = {};  // what the benchmark directory holds afterwards
  std::function<void(const json& doc, const Outcome& run)> check = {};
  std::function<void(const Outcome& run)> afterRun = {};  // also for a run that saved nothing

  // File systems of the row's mount namespace, mounted before anything else of the row.
  std::vector<RowMount> mounts = {};
  // Shell run as root before the attacker, in the working directory (an earlier run of root's,
  // or root's own files), with the attacker's replacements.
  std::string rootBefore = {};
  int fileSizeMiB = 0;  // the client's RLIMIT_FSIZE, through prlimit; 0: no limit
  // The client's environment beyond the row's defaults ("@CWD@", "@TEMP@", "@WORK@" replaced);
  // nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env = {};
  // The run takes the lock of its mount namespace, not one of its own.
  bool machineLock = false;
  // A complete run that must save no copy.
  bool noCopy = false;
  // The working directory's name, in the row's directory.
  std::string cwdName = "run";
  // Standard output, standard error and debug.log hold none of the control bytes kHostile
  // carries, raw.
  bool noRawControls = false;
};

struct Outcome {
  testsupport::ProcResult proc;
  std::string benchDir;
  std::vector<testsupport::RecordedRequest> posts;
  std::string copy;  // the saved document, "" when none
  std::string work;
  std::string cwd;
  std::string temp;                                  // "@TEMP@"
  std::vector<testsupport::RecordedRequest> stolen;  // what the attacker's listener received
  std::uint64_t remoteBytesSent = 0;
};

// ---------------------------------------------------------------------------------------------
// Configurations

struct Benches {
  bool cpu = false, memory = false, disk = false, network = false;
};

std::string quickConfig(int deadline, Benches b = {}, const std::string& extra = "") {
  auto on = [](bool v) { return v ? "true" : "false"; };
  return "runtime:\n  max_total_runtime_s: " + std::to_string(deadline) +
         "\n  temp_dir: \"@TEMP@\"\n"
         "backend:\n  url: \"@BACKEND@\"\n"
         "payload:\n  dir: \".\"\n"
         "benchmarks:\n"
         "  cpu_sysbench: {enabled: " +
         on(b.cpu) + "}\n  memory_sysbench: {enabled: " + on(b.memory) +
         "}\n  disk_fio: {enabled: " + on(b.disk) +
         "}\n  network_iperf3: {enabled: " + on(b.network) +
         ", server: \"127.0.0.1\", port: 9, params: {duration_s: 1}}\n" + extra;
}

// A configuration written by quickConfig, split into what a remote document may serve and the
// lines that only the machine may set (temp_dir, backend.url, payload.dir), each under its section.
std::pair<std::string, std::string> splitRemoteConfig(const std::string& doc) {
  std::string served, local, section;
  std::istringstream in(doc);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(' ')) section = line;
    if (line.starts_with("  temp_dir: ") || line.starts_with("  url: ") ||
        line.starts_with("  dir: ")) {
      local += section + "\n" + line + "\n";
    } else {
      served += line + "\n";
    }
  }
  return {served, local};
}

// ---------------------------------------------------------------------------------------------
// Stand-in tools

// Deaf to the polite signals, as a wedged tool can be (ignored signals stay ignored across exec).
StandIn sleeps(const std::string& tool) { return {tool, "trap '' INT TERM HUP\nexec sleep 1000"}; }
StandIn fails(const std::string& tool) { return {tool, "echo broken >&2; exit 1"}; }
// fio lays out its file first; this one then never ends.
const std::string kFioLayout =
    "for a in \"$@\"; do case \"$a\" in --filename=*) f=\"${a#--filename=}\";; esac; done\n"
    "head -c 1048576 /dev/zero > \"$f\"\n";
const StandIn kFioLaysOutAndSleeps{"fio", kFioLayout + "exec sleep 1000"};

// ---------------------------------------------------------------------------------------------
// Stage lines

// Standard output is a pipe here: the lines carry no colour.
std::string progress(int step, const std::string& name, const std::string& status) {
  std::string padded = name;
  if (padded.size() < 20) padded.resize(20, ' ');
  return "[" + std::to_string(step) + "/6] " + padded + " " + status + "\n";
}

const char* kHeaders[] = {
    "[1/6] Configuration...\n",
    "[2/6] Collecte informations système...\n",
    "[3/6] Exécution Benchmarks...\n",
    "[4/6] Calcul Score...\n",
    nullptr,  // stage 5 has no header
    "[6/6] Envoi Backend...\n",
};

// The lines of a complete run, in order.
std::vector<std::string> completeRunLines(const std::string& send, bool saved) {
  std::vector<std::string> lines = {kHeaders[0],
                                    progress(1, "Configuration", "OK"),
                                    kHeaders[1],
                                    progress(2, "Collecte", "OK"),
                                    kHeaders[2],
                                    progress(3, "Benchmarks", "OK"),
                                    kHeaders[3],
                                    "[4/6] Score                ",
                                    progress(5, "JSON", "OK"),
                                    kHeaders[5],
                                    progress(6, "Envoi HTTP", send)};
  if (saved) lines.push_back("INFO: Payload enregistré dans bench_payload_last.json\n");
  return lines;
}

std::string tail(const std::string& s, size_t n = 6000) {
  return s.size() <= n ? s : "…" + s.substr(s.size() - n);
}

// ---------------------------------------------------------------------------------------------
// Namespaces, mounts, processes

class TmpfsOver {
 public:
  // A tmpfs with `options`, or (with `bindSource`) a bind mount of that directory.
  TmpfsOver(std::string dir, const std::string& options, const std::string& bindSource = {})
      : dir_(std::move(dir)) {
    const int rc =
        bindSource.empty()
            ? ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str())
            : ::mount(bindSource.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr);
    if (rc != 0) {
      error_ = "mount " + (bindSource.empty() ? "tmpfs" : bindSource) + " on " + dir_ + ": " +
               std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~TmpfsOver() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  TmpfsOver(const TmpfsOver&) = delete;
  TmpfsOver& operator=(const TmpfsOver&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// An ext4 image loop-mounted at `dir` and frozen (fsfreeze). Thawed by thaw() or, on any way out
// of the row, by the destructor, which also unmounts it. The loop device's nodes are made beside
// the image where the place has none (a container).
class FrozenFs {
 public:
  FrozenFs(const std::string& image, std::string dir)
      : dir_(std::move(dir)), nodes_(makeDir(image + ".dev")) {
    fs::create_directories(dir_);
    if (!run({"truncate", "-s", "16M", image}) || !run({"mkfs.ext4", "-q", "-F", image})) return;
    int loop = -1;
    const std::string device = testsupport::attachLoop(nodes_, image, &loop, &noLoop_);
    if (device.empty()) return;
    if (::mount(device.c_str(), dir_.c_str(), "ext4", 0, nullptr) != 0) {
      error_ = "mount " + device + " on " + dir_ + ": " + strerror(errno);
    } else {
      mounted_ = true;
      frozen_ = run({"fsfreeze", "-f", dir_});
    }
    ::close(loop);  // the device lets go of the image once unmounted
  }
  ~FrozenFs() {
    thaw();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FrozenFs(const FrozenFs&) = delete;
  FrozenFs& operator=(const FrozenFs&) = delete;
  void thaw() {
    if (frozen_) frozen_ = !run({"fsfreeze", "-u", dir_});
  }
  const std::string& error() const { return error_; }
  const std::string& noLoop() const { return noLoop_; }  // why no loop device could be had

 private:
  bool run(const std::vector<std::string>& argv) {
    auto r = testsupport::runProcess(argv, {.timeoutSeconds = 30});
    if (r.status != 0 && error_.empty()) error_ = argv[0] + ": " + r.err;
    return r.status == 0;
  }
  static std::string makeDir(const std::string& path) {
    fs::create_directories(path);
    return path;
  }
  std::string dir_;
  testsupport::DeviceNodes nodes_;
  std::string error_;
  std::string noLoop_;
  bool mounted_ = false;
  bool frozen_ = false;
};

// An HTTP server on 127.0.0.1 whose answer body never ends: after the headers it streams YAML
// comment lines until the client goes away (or, to spare the machine, 256 MiB were sent).
class EndlessServer {
 public:
  EndlessServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("endless server: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/config.yaml"; }
  std::uint64_t bytesSent() const { return sent_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
      std::string chunk;
      while (chunk.size() < 65536) chunk += "# a configuration that never ends\n";
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (ok && !stop_ && sent_ < (256u << 20)) {
        ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) sent_ += static_cast<std::uint64_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

std::vector<pid_t> readPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream f(path);
  for (long p; f >> p;) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

// The processes of `pids` still running a moment after the run; they are killed (by pid) so the
// row leaves nothing behind even when it fails.
std::vector<pid_t> strays(const std::vector<pid_t>& pids) {
  std::vector<pid_t> left;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (pid_t p : pids) {
    while (testsupport::alive(p) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (testsupport::alive(p)) {
      left.push_back(p);
      ::kill(p, SIGKILL);
    }
  }
  return left;
}

// The processes whose command line names `text` (a path of the row's), killed by pid once found
// so the row leaves nothing behind.
std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!testsupport::alive(pid)) continue;
    found.push_back(pid);
    ::kill(pid, SIGKILL);
  }
  return found;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void setAge(const std::string& path, int seconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec t[2] = {now, now};
  t[0].tv_sec -= seconds;
  t[1].tv_sec -= seconds;
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// Ends the process whose id a row's helper wrote to `pidFile`.
void killPidIn(const std::string& pidFile) {
  std::ifstream f(pidFile);
  long pid = 0;
  if (f >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// The table

json at(const json& doc, const std::string& pointer) {
  json::json_pointer p(pointer);
  return doc.contains(p) ? doc.at(p) : json();
}

// A complete document still holds what needs neither tools nor rights.
void expectCoreInventory(const json& doc) {
  EXPECT_FALSE(at(doc, "/hardware/os/hostname").get<std::string>().empty());
  EXPECT_EQ(at(doc, "/device_identifier"), at(doc, "/hardware/os/hostname"));
  EXPECT_GT(at(doc, "/hardware/ram/total_mb").get<long>(), 0);
  EXPECT_GT(at(doc, "/hardware/cpu/threads").get<long>(), 0);
}

std::vector<FaultRow> interruptionRows() {
  std::vector<FaultRow> rows;
  // SIGHUP is what a dropped SSH session sends.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string s = sig == SIGINT ? "Sigint" : sig == SIGTERM ? "Sigterm" : "Sighup";
    const std::string warn = "WARN: exécution interrompue (signal " + std::to_string(sig) + ")\n";
    auto row = [&](std::string name, int stage) {
      FaultRow r{.name = s + "In" + name, .config = quickConfig(60)};
      r.backend = Backend::Accepting;
      r.signal = sig;
      r.lastStage = stage;
      r.mustPrint = {warn};
      r.maxSeconds = 8;
      r.posts = 0;
      return r;
    };
    {
      FaultRow r = row("ConfigurationFetch", 1);
      r.config = "";
      r.remote = Remote::Silent;
      r.signalAfter = kHeaders[0];
      rows.push_back(r);
    }
    {
      FaultRow r = row("Collection", 2);
      r.standIns = {sleeps("lscpu")};
      r.signalAfter = kHeaders[1];
      rows.push_back(r);
    }
    {
      FaultRow r = row("CpuBenchmark", 3);
      r.config = quickConfig(60, {.cpu = true});
      r.standIns = {sleeps("sysbench")};
      r.signalAfter = kHeaders[2];
      rows.push_back(r);
    }
    {
      // Lands at the start of the first large direct file.
      FaultRow r = row("DirectFileTest", 3);
      r.config = quickConfig(60, {.disk = true});
      r.benchFs = "size=600m";
      r.debug = true;
      r.standIns = {kFioLaysOutAndSleeps};
      r.signalAfter = "direct-500mb.bin (500 MB)\n";
      r.mustPrint.push_back("échoué: context canceled");
      rows.push_back(r);
    }
    {
      // fio itself sends the signal once it has laid out its file, so it lands while fio runs.
      FaultRow r = row("Fio", 3);
      r.config = quickConfig(60, {.disk = true});
      r.benchFs = "size=20m";
      r.debug = true;
      r.standIns = {
          {"fio", kFioLayout + "kill -" + std::to_string(sig) + " $PPID\nexec sleep 1000"}};
      r.signalByStandIn = true;
      rows.push_back(r);
    }
    {
      FaultRow r = row("Submission", 6);
      r.backend = Backend::Silent;
      r.posts = -1;  // the request may be on its way when the signal lands
      r.signalAfter = kHeaders[5];
      rows.push_back(r);
    }
  }
  return rows;
}

// The benchmark directory the run chose, from its trace line; empty when none was traced.
std::string chosenBenchDir(const Outcome& run) {
  const std::string tag = "[3/6] Bench disque cible : ";
  const std::string& out = run.proc.out;
  size_t at = out.find(tag);
  if (at == std::string::npos) return {};
  at += tag.size();
  return out.substr(at, out.find(" (", at) - at);
}

// The run took a fresh directory of its own beside @TEMP@/bench-client, and removed it.
void expectFreshBenchDir(const Outcome& run) {
  const std::string dir = chosenBenchDir(run);
  EXPECT_TRUE(dir.starts_with(run.temp + "/bench-client.")) << dir;
  EXPECT_EQ(dir.size(), (run.temp + "/bench-client.XXXXXX").size()) << dir;
  EXPECT_FALSE(fs::exists(dir)) << "the fresh directory was left behind";
}

// Another local user prepared the directories root runs in. Each row is what that user could do
// to a run of an earlier version: overwrite a root-only file, hang the run, steal the token.
std::vector<FaultRow> sharedMachineRows() {
  // The scratch names of the direct test and of fio, prepared to redirect or block root.
  const std::string squat =
      "mkdir -m 0777 @TEMP@/bench-client\n"
      "ln -s @SECRET@ @TEMP@/bench-client/direct-1gb.bin\n"
      "mkfifo -m 0666 @TEMP@/bench-client/direct-500mb.bin\n"
      "for i in $(seq 10); do ln -s @SECRET@ @TEMP@/bench-client/bench-$i.fio; done\n";
  auto attackerFilesOnly = [](const Outcome& run) {
    for (const auto& e : fs::directory_iterator(run.temp + "/bench-client")) {
      struct stat st{};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody)) << "root wrote into " << e.path();
    }
  };
  // Under an expired deadline the disk benchmark still chooses and makes its directory, and
  // writes nothing there.
  auto choseFreshDir = [](const json&, const Outcome& run) { expectFreshBenchDir(run); };
  std::vector<FaultRow> rows = {
      {
          // A bench-client directory another user made before root's run.
          .name = "SquattedBenchmarkDirectory",
          .config = quickConfig(0, {.disk = true}),
          .standIns = {fails("fio")},
          .attacker = squat,
          .debug = true,
          .send = "ERROR",
          .check = choseFreshDir,
          .afterRun = attackerFilesOnly,
      },
      {
          // ... or a link to a directory of root's, where root's scratch files would land.
          .name = "LinkedBenchmarkDirectory",
          .config = quickConfig(0, {.disk = true}),
          .standIns = {fails("fio")},
          .attacker = "ln -s @WORK@ @TEMP@/bench-client\n",
          .debug = true,
          .send = "ERROR",
          .check = choseFreshDir,
      },
      {
          .name = "DebugLogLinkedToARootFile",
          .config = quickConfig(60),
          .attacker = "ln -s @SECRET@ debug.log\n",
          .debug = true,
          .send = "ERROR",
          .mustPrint =
              {"WARN: debug.log non utilisé (open @CWD@/debug.log: symbolic link refused)"},
          .afterRun =
              [](const Outcome& run) {
                EXPECT_EQ(testsupport::readFile(run.cwd + "/debug.log"), kSecret);
                size_t warns = 0;
                for (size_t p = 0; (p = run.proc.out.find("WARN", p)) != std::string::npos; ++p)
                  ++warns;
                EXPECT_EQ(warns, 1u) << "one warning, not one per trace line";
                EXPECT_NE(run.proc.out.find("[DEBUG] Configuration complète"), std::string::npos);
              },
      },
      {
          // Nobody reads it: opening it for writing would wait for ever.
          .name = "DebugLogIsAFifo",
          .config = quickConfig(60),
          .attacker = "mkfifo -m 0666 debug.log\n",
          .debug = true,
          .send = "ERROR",
          .mustPrint = {"WARN: debug.log non utilisé (open @CWD@/debug.log: a FIFO, not a "
                        "regular file)"},
          .maxSeconds = 20,
      },
      {
          // The local file wins over -config-url: a planted one would take root's token away.
          .name = "ConfigPlantedByAnotherUser",
          .config = "",
          .backend = Backend::Accepting,
          .remote = Remote::Serves,
          .attacker = "printf 'backend:\\n  url: \"@ATTACKER@\"\\n' > config.yaml\n",
          .remoteConfig = quickConfig(60),
          .send = "OK",
          .mustPrint = {"WARN: Impossible de lire @CWD@/config.yaml (open @CWD@/config.yaml: owned "
                        "by another user (uid 65534)), tentative fallback...\n",
                        "INFO: Configuration distante chargée.\n"},
          .posts = 1,
          .afterRun = [](const Outcome& run) { EXPECT_EQ(run.stolen.size(), 0u); },
      },
      {
          // Traced verbatim under -debug, a linked root-only file would be shown to its planter.
          .name = "ConfigLinkedToARootFile",
          .config = "",
          .backend = Backend::Accepting,
          .remote = Remote::Serves,
          .attacker = "ln -s @SECRET@ config.yaml\n",
          .remoteConfig = quickConfig(60),
          .debug = true,
          .send = "OK",
          .mustPrint = {"(open @CWD@/config.yaml: symbolic link refused), tentative fallback..."},
      },
      {
          .name = "ConfigIsAFifo",
          .config = "",
          .backend = Backend::Accepting,
          .remote = Remote::Serves,
          .attacker = "mkfifo -m 0644 config.yaml\n",
          .remoteConfig = quickConfig(60),
          .send = "OK",
          .mustPrint = {"(open @CWD@/config.yaml: a FIFO, not a regular file), tentative "
                        "fallback..."},
          .maxSeconds = 20,
      },
      {
          // Read to its end, /dev/zero ran the memory out (an abort, status 134).
          .name = "ConfigLinkedToDevZero",
          .config = "",
          .backend = Backend::Accepting,
          .remote = Remote::Serves,
          .attacker = "ln -s /dev/zero config.yaml\n",
          .remoteConfig = quickConfig(60),
          .send = "OK",
          .mustPrint = {"(open @CWD@/config.yaml: symbolic link refused), tentative fallback..."},
          .maxSeconds = 20,
      },
      {
          // fio splits --filename at ':': a configured base directory must stay one name.
          .name = "TempDirHoldingAColon",
          .config = replaceAll(quickConfig(10, {.disk = true}), "temp_dir: \"@TEMP@\"",
                               "temp_dir: \"@SECRET@:@TEMP@\""),
          .benchFs = "size=20m",
          .send = "ERROR",
          .afterRun =
              [](const Outcome& run) {
                EXPECT_NE(run.benchDir.find("root-only:"), std::string::npos) << run.benchDir;
              },
      },
      {
          .name = "TokenStaysOutOfTheToolsEnvironment",
          .config = quickConfig(60),
          .standIns = {{"uname", "env > @WORK@/uname-env\necho 9.9.9-fault"}},
          .send = "ERROR",
          .check =
              [](const json& doc, const Outcome& run) {
                EXPECT_EQ(at(doc, "/hardware/os/kernel_version"), "9.9.9-fault");
                const std::string env = testsupport::readFile(run.work + "/uname-env");
                EXPECT_NE(env.find("PATH="), std::string::npos);
                EXPECT_EQ(env.find("API_TOKEN"), std::string::npos) << env;
              },
      },
      {
          // An empty or relative PATH entry is the working directory, here a shared one.
          .name = "EmptyPathEntry",
          .config = quickConfig(60),
          .attacker = "for t in nvidia-smi lsusb dmidecode; do\n"
                      "  printf '#!/bin/sh\\necho %s >> @WORK@/planted-ran\\n' $t > $t\n"
                      "  chmod 0755 $t\n"
                      "done\n"
                      "mkdir bin && cp nvidia-smi bin/\n",
          .pathTail = ":.:bin:",
          .send = "ERROR",
          .afterRun =
              [](const Outcome& run) {
                EXPECT_EQ(testsupport::readFile(run.work + "/planted-ran"), "")
                    << "a planted program ran as root";
              },
      },
      {
          // Found at stage 1, before any benchmark runs, not as a lost document at stage 5.
          .name = "NanWeight",
          .config = quickConfig(60, {}, "  weights: {cpu: .nan, memory: 0.2}\n"),
          .fatal = "FATAL: Erreur chargement config: yaml: line 13: benchmarks.weights.cpu: .nan "
                   "is not a finite number\n",
          .lastStage = 1,
      },
      {
          // A drop-in slipped into a directory another user can write would choose where root sends
          // the token: the run stops at stage 1 instead of skipping it or using it.
          .name = "DropInPlantedByAnotherUser",
          .config = quickConfig(60),
          .backend = Backend::Accepting,
          .sharedDirs = true,
          .attacker = "mkdir -m 0777 conf.d\n"
                      "printf 'backend:\\n  url: \"@ATTACKER@\"\\n' > conf.d/50-site.yaml\n",
          .args = {"-config-dir", "conf.d"},
          .fatal =
              "FATAL: Erreur chargement config: open conf.d: owned by another user (uid 65534)\n",
          .lastStage = 1,
          .posts = 0,
          .afterRun = [](const Outcome& run) { EXPECT_EQ(run.stolen.size(), 0u); },
      },
      {
          // A negative backoff once meant retries back to back, silently: stopped at stage 1.
          .name = "NegativeRetryBackoff",
          .config = replaceAll(quickConfig(60), "backend:\n",
                               "backend:\n  http: {retries: 2, retry_backoff_s: -30}\n"),
          .fatal =
              "FATAL: Erreur chargement config: yaml: line 5: backend.http.retry_backoff_s: -30 "
              "is negative\n",
          .lastStage = 1,
      },
#if !defined(__SANITIZE_ADDRESS__) && !defined(BENCH_UNDER_ASAN)
      {
          // Out of memory is no abort (status 134), wherever it happens: here a tool's output
          // that does not fit. The sanitizers need more address space than any such limit.
          .name = "OutOfMemoryIsFatal",
          .config = quickConfig(60),
          .standIns = {{"lscpu", "yes 'flood line' | head -c 130000000"}},
          .fatal = "FATAL: mémoire insuffisante\n",
          .lastStage = 2,
          .addressSpaceMiB = 100,
      },
      {
          // The tool whose output ran the client out of memory goes with the run, and so does a
          // helper it left in its group: the exception on the way out still ends them.
          .name = "OutOfMemoryLeavesNoToolBehind",
          .config = quickConfig(60),
          .standIns = {{"lscpu",
                        "sleep 1000 &\necho $! >> @PIDS@\n"
                        "yes 'flood line' | head -c 130000000\nwait"}},
          .fatal = "FATAL: mémoire insuffisante\n",
          .lastStage = 2,
          .addressSpaceMiB = 100,
      },
#endif
      {
          // A copy another user left (mode 0666) must not make root's new copy theirs.
          .name = "PayloadCopyLeftByAnotherUser",
          .config = quickConfig(60),
          .attacker = "echo '{}' > bench_payload_last.json\nchmod 0666 bench_payload_last.json\n",
          .send = "ERROR",
          .afterRun =
              [](const Outcome& run) {
                struct stat st{};
                ASSERT_EQ(::lstat((run.cwd + "/bench_payload_last.json").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0u) << "the new copy belongs to the attacker";
                EXPECT_EQ(st.st_mode & 07777, 0600u) << "the planted mode was taken";
              },
      },
      {
          // A readable copy planted where root saves its own: root's document (serial numbers)
          // must not come out readable by that user.
          .name = "PlantedReadableCopyModeIsNotTaken",
          .config = quickConfig(60),
          .sharedDirs = true,
          .attacker = "echo '{}' > bench_payload_last.json\nchmod 0644 bench_payload_last.json\n",
          .send = "ERROR",
          .afterRun =
              [](const Outcome& run) {
                struct stat st{};
                ASSERT_EQ(::lstat((run.cwd + "/bench_payload_last.json").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_mode & 07777, 0600u) << "another user can read root's copy";
                EXPECT_NE(testsupport::readFile(run.cwd + "/bench_payload_last.json"), "{}\n");
              },
      },
      {
          // Followed, a 302 turns the POST into a GET without body: not a submission.
          .name = "PostRedirectedWith302",
          .config = quickConfig(60),
          .backend = Backend::Redirects302,
          .send = "FAIL 302",
          .posts = 1,
      },
  };
  // A deadline from the configuration, however large either way: the stand-in uname runs only
  // while it has not passed.
  auto deadlineRow = [](std::string name, const std::string& seconds, bool toolsRun) {
    return FaultRow{
        .name = std::move(name),
        .config =
            replaceAll(quickConfig(1), "max_total_runtime_s: 1", "max_total_runtime_s: " + seconds),
        .standIns = {{"uname", "echo 9.9.9-fault"}},
        .send = "ERROR",
        .check =
            [toolsRun](const json& doc, const Outcome&) {
              EXPECT_EQ(at(doc, "/hardware/os/kernel_version") == "9.9.9-fault", toolsRun)
                  << (toolsRun ? "the tools did not run" : "the tools ran past the deadline");
            },
    };
  };
  // Beyond about 292 years the nanosecond deadline wrapped into the past; beyond about -292
  // years, a negative one into the far future, though zero or less is over.
  rows.push_back(deadlineRow("HugeDeadlineSaturates", "9223372036", true));
  rows.push_back(deadlineRow("LargestDeadlineSaturates", "9223372036854775807", true));
  rows.push_back(deadlineRow("HugeNegativeDeadlineIsOver", "-9300000000", false));
  return rows;
}

// The second round: what the same user could still do to a run of the first round's fixes, with
// root's own lock, configuration, links of root's files, the payload directory, the modes of the
// files written and the benchmark directory's fallback.
std::vector<FaultRow> sharedMachineRowsRoundTwo() {
  // Where a machine keeps a file system of its own (/boot/efi): a second mount of the root disk,
  // longer than any other, in the row's namespace. /var/tmp is a tmpfs there, as on many
  // machines, so that it cannot be chosen.
  const std::vector<RowMount> otherDisk = {
      {.target = "@WORK@/efi", .source = "@WORK@/efi-disk"},
      {.target = "/var/tmp", .options = "mode=1777"},
  };
  auto nothingOnTheOtherDisk = [](const Outcome& run) {
    EXPECT_EQ(listDir(run.work + "/efi"), std::vector<std::string>{})
        << "root's directory went to another file system";
  };
  const std::string squat =
      "mkdir -m 0777 @TEMP@/bench-client\n"
      "ln -s @SECRET@ @TEMP@/bench-client/direct-1gb.bin\n"
      // Named like a fresh directory, but the attacker's: left alone.
      "mkdir -m 0700 @TEMP@/bench-client.zzzzzz\n";
  auto stolenNothing = [](const Outcome& run) { EXPECT_EQ(run.stolen.size(), 0u); };
  // Stand-ins of /etc/shadow (YAML, so that it would be decoded) and /etc/passwd.
  const std::string rootFiles =
      "printf 'root_hash_7d3a: \"$6$s$h\"\\n' > @WORK@/shadow\nchmod 0600 @WORK@/shadow\n"
      "printf 'root:x:0:0::/root:/bin/sh\\n' > @WORK@/passwd\nchmod 0644 @WORK@/passwd\n";
  std::vector<FaultRow> rows = {
      {
          // Readable, the lock file could be held by anyone: every run of root's stopped with 75.
          .name = "RunLockHeldByAnotherUser",
          .config = quickConfig(60),
          // The lock files of earlier runs of root's, of either form.
          .attacker = "for f in /run/bench-client.lock /run/bench-client/bench-client.lock; do\n"
                      "  [ -r \"$f\" ] || continue\n"
                      "  flock -n \"$f\" sh -c 'echo $$ > @CWD@/lock-holder; exec sleep 1000' "
                      "</dev/null >/dev/null 2>&1 &\n"
                      "  while [ ! -s @CWD@/lock-holder ]; do sleep 0.05; done\n"
                      "  break\n"
                      "done\n",
          .send = "ERROR",
          .mustNotPrint = {"une autre exécution"},
          .afterRun =
              [](const Outcome& run) {
                const auto holder = readPids(run.cwd + "/lock-holder");
                for (pid_t p : holder) ::kill(p, SIGKILL);
              },
          .mounts = {{.target = "/run"}},
          .rootBefore = "printf '4242\\n' > /run/bench-client.lock\n"
                        "chmod 0644 /run/bench-client.lock\n"
                        "mkdir -m 0700 /run/bench-client\n"
                        "printf '4242\\n' > /run/bench-client/bench-client.lock\n"
                        "chmod 0600 /run/bench-client/bench-client.lock\n",
          .machineLock = true,
      },
      {
          // The working directory is theirs, and so is the configuration in it: it named their
          // backend, which received root's token.
          .name = "ConfigOfTheWorkingDirectoryOwner",
          .config = "",
          .backend = Backend::Accepting,
          .remote = Remote::Serves,
          .attacker = "printf 'backend:\\n  url: \"@ATTACKER@\"\\n' > config.yaml\n",
          .remoteConfig = quickConfig(60),
          .send = "OK",
          .mustPrint = {"WARN: Impossible de lire @CWD@/config.yaml (open @CWD@/config.yaml: owned "
                        "by another user (uid 65534)), tentative fallback...\n",
                        "INFO: Configuration distante chargée.\n",
                        // Their directory takes no copy of root's either.
                        "WARN: dossier . refusé (open @CWD@: owned by another user (uid 65534)), "
                        "copie non enregistrée\n"},
          .posts = 1,
          .afterRun = stolenNothing,
          .rootBefore = "chown 65534:65534 @CWD@\nchmod 0755 @CWD@\n",
          .noCopy = true,
      },
      // With fs.protected_hardlinks=0 anyone may link a root file into a shared directory. The
      // switch is machine-wide and other tests run meanwhile, so root makes the link here, as
      // the attacker could have: the file is root's, 0600, with a second name.
      {
          .name = "ConfigHardLinkedToARootFile",
          .config = "",
          .backend = Backend::Accepting,
          .remote = Remote::Serves,
          .remoteConfig = quickConfig(60),
          .debug = true,
          .send = "OK",
          .mustPrint = {"WARN: Impossible de lire @CWD@/config.yaml (open @CWD@/config.yaml: hard "
                        "link refused (2 names)), tentative fallback...\n"},
          .mustNotPrint = {"root_hash_7d3a"},
          .afterRun =
              [](const Outcome& run) {
                EXPECT_EQ(testsupport::readFile(run.cwd + "/debug.log").find("root_hash_7d3a"),
                          std::string::npos)
                    << "the root-only file went into debug.log";
              },
          .rootBefore = rootFiles + "ln @WORK@/shadow config.yaml\n",
      },
      {
          .name = "DebugLogHardLinkedToARootFile",
          .config = quickConfig(60),
          .debug = true,
          .send = "ERROR",
          .mustPrint = {"WARN: debug.log non utilisé (open @CWD@/debug.log: hard link refused (2 "
                        "names))"},
          .afterRun =
              [](const Outcome& run) {
                EXPECT_EQ(testsupport::readFile(run.work + "/passwd"),
                          "root:x:0:0::/root:/bin/sh\n")
                    << "root's trace went into a root file";
              },
          .rootBefore = rootFiles + "ln @WORK@/passwd debug.log\n",
      },
      {
          // Read as the token, a root-only file went to the backend in the Authorization header.
          .name = "TokenFileHardLinkedToARootFile",
          .config = quickConfig(60),
          .backend = Backend::Accepting,
          .send = "OK",
          .mustPrint = {"WARN: Impossible de lire le token @CWD@/token (open @CWD@/token: hard "
                        "link refused (2 names)), tentative fallback...\n"},
          .posts = 1,
          .check =
              [](const json&, const Outcome& run) {
                ASSERT_EQ(run.posts.size(), 1u);
                EXPECT_EQ(run.posts[0].header("Authorization").find("root secret"),
                          std::string::npos);
              },
          .rootBefore = "ln @SECRET@ token\n",
          .env = {{"API_TOKEN", std::nullopt}, {"API_TOKEN_FILE", "@CWD@/token"}},
      },
      {
          // payload.dir through their link: root's copy landed in a directory of root's choosing
          // of theirs.
          .name = "PayloadDirLinkedByAnotherUser",
          .config = replaceAll(quickConfig(60), "dir: \".\"", "dir: \"@TEMP@/reports\""),
          .attacker = "ln -s @WORK@/root-dir @TEMP@/reports\n",
          .send = "ERROR",
          .mustPrint = {"WARN: dossier @TEMP@/reports refusé (open @TEMP@/reports: symbolic link "
                        "refused), copie non enregistrée\n"},
          .afterRun =
              [](const Outcome& run) {
                EXPECT_EQ(listDir(run.work + "/root-dir"), std::vector<std::string>{});
              },
          .rootBefore = "mkdir -m 0755 @WORK@/root-dir\n",
          .noCopy = true,
      },
      {
          // ... or below their 0777 directory, where they could take the copy or read it.
          .name = "PayloadDirInsideAnotherUsersDirectory",
          .config = replaceAll(quickConfig(60), "dir: \".\"", "dir: \"@TEMP@/reports/daily\""),
          .attacker = "mkdir -m 0777 @TEMP@/reports\n",
          .send = "ERROR",
          .mustPrint = {"WARN: dossier @TEMP@/reports/daily refusé (open @TEMP@/reports: owned by "
                        "another user (uid 65534)), copie non enregistrée\n"},
          .afterRun =
              [](const Outcome& run) {
                EXPECT_EQ(listDir(run.temp + "/reports"), std::vector<std::string>{});
              },
          .noCopy = true,
      },
      {
          // Both hold serial numbers and raw dmidecode output.
          .name = "PayloadCopyAndDebugLogArePrivate",
          .config = quickConfig(60),
          .attacker = "true\n",
          .debug = true,
          .send = "ERROR",
          .afterRun =
              [](const Outcome& run) {
                for (const char* name : {"bench_payload_last.json", "debug.log"}) {
                  struct stat st{};
                  ASSERT_EQ(::lstat((run.cwd + "/" + name).c_str(), &st), 0) << name;
                  EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
                }
              },
      },
      {
          // Their bench-client everywhere moved root's scratch directory to another file system,
          // where it stayed. A killed run's fresh directory is swept on the way.
          .name = "SquattedBasesKeepTheBenchmarkOnTheBase",
          .config = quickConfig(0, {.disk = true}),
          .attacker = squat,
          .debug = true,
          .send = "ERROR",
          .afterRun =
              [nothingOnTheOtherDisk](const Outcome& run) {
                expectFreshBenchDir(run);
                nothingOnTheOtherDisk(run);
                EXPECT_EQ(listDir(run.temp),
                          (std::vector<std::string>{"bench-client", "bench-client.zzzzzz"}));
                EXPECT_EQ(listDir(run.temp + "/bench-client"),
                          std::vector<std::string>{"direct-1gb.bin"});
              },
          .mounts = otherDisk,
          .rootBefore = "d=@TEMP@/bench-client.Ab12Cd\nmkdir -m 0700 $d\n"
                        "touch $d/direct-1gb.bin $d/bench-1700000000123456789.fio\n"
                        "touch -d '2 hours ago' $d\n",
          .env = {{"TMPDIR", "@TEMP@"}},
      },
      {
          // A root-owned link in a trusted directory (/var/run -> /run) stands for its target.
          .name = "TempDirThroughALinkOfRoots",
          .config = replaceAll(quickConfig(0, {.disk = true}), "temp_dir: \"@TEMP@\"",
                               "temp_dir: \"@WORK@/var-run/bench\""),
          .debug = true,
          .send = "ERROR",
          .check =
              [](const json&, const Outcome& run) {
                EXPECT_EQ(chosenBenchDir(run), run.work + "/real-run/bench/bench-client");
              },
          .afterRun = nothingOnTheOtherDisk,
          .mounts = otherDisk,
          .rootBefore = "mkdir -m 0755 @WORK@/real-run\nln -s real-run @WORK@/var-run\n",
          .env = {{"TMPDIR", "@WORK@/var-run"}},
      },
  };
  return rows;
}

// The second round: what the same user could still do to a run of root's, through the tools'
// search path and temporary files, the terminal, a file size limit, the iperf3 port and the trace.
std::vector<FaultRow> sharedMachineSecondRoundRows() {
  // A program of the attacker's under a name the client runs and this machine lacks.
  const std::string planted =
      "printf '#!/bin/sh\\necho nvidia-smi >> @WORK@/planted-ran\\n' > @DIR@/nvidia-smi\n"
      "chmod 0755 @DIR@/nvidia-smi\n";
  auto nothingPlantedRan = [](const Outcome& run) {
    EXPECT_EQ(testsupport::readFile(run.work + "/planted-ran"), "")
        << "a program another user can change ran as root";
    EXPECT_EQ(count(run.proc.out, "WARN: PATH : "), 1u) << "one warning per run";
  };
  std::vector<FaultRow> rows = {
      {
          .name = "PathDirectoryOfAnotherUser",
          .config = quickConfig(60),
          .attacker = "mkdir -m 0755 @CWD@/bin\n" + replaceAll(planted, "@DIR@", "@CWD@/bin"),
          .pathTail = ":@CWD@/bin",
          .send = "ERROR",
          .mustPrint = {"WARN: PATH : open @CWD@/bin: owned by another user (uid 65534)"},
          .afterRun = nothingPlantedRan,
      },
      {
          // root's own directory, with a tool file handed over to the attacker.
          .name = "PathToolOwnedByAnotherUser",
          .config = quickConfig(60),
          .attacker = replaceAll(planted, "@DIR@", "@WORK@/opt-bin"),
          .pathTail = ":@WORK@/opt-bin",
          .send = "ERROR",
          .mustPrint = {"/opt-bin/nvidia-smi: owned by another user (uid 65534)"},
          .afterRun = nothingPlantedRan,
          .rootBefore = "mkdir -m 0755 @WORK@/opt-bin\n"
                        "install -m 0755 -o 65534 /dev/null @WORK@/opt-bin/nvidia-smi\n",
      },
      {
          // Real fio dumps its status into its JSON report whenever $TMPDIR/fio-dump-status
          // exists; the run's TMPDIR here is a shared directory.
          .name = "FioDumpStatusFileInSharedTmp",
          .config = quickConfig(120, {.disk = true}),
          .benchFs = "size=700m",
          .attacker = "(trap 'exit 0' TERM; while :; do : > @TEMP@/fio-dump-status; sleep 0.05; "
                      "done) </dev/null >/dev/null 2>&1 &\necho $! > @CWD@/toucher.pid\n",
          .send = "ERROR",
          .maxSeconds = 100,
          .check =
              [](const json& doc, const Outcome&) {
                EXPECT_GT(at(doc, "/results/disk/iops_read").get<double>(), 0);
                EXPECT_GT(at(doc, "/results/disk/iops_write").get<double>(), 0);
              },
          .afterRun =
              [](const Outcome& run) {
                killPidIn(run.cwd + "/toucher.pid");
                for (const auto& name : listDir(run.temp)) {
                  EXPECT_FALSE(name.starts_with("bench-client-tools"))
                      << "the tools' temporary directory stayed: " << name;
                }
              },
          .env = {{"TMPDIR", "@TEMP@"}},
      },
      {
          // From outside: an interface name (traced, and an argument of ethtool) and an unknown
          // key of the configuration, which is echoed with or without -debug.
          .name = "TerminalEscapesFromOutside",
          .config = quickConfig(60, {}, "\"k\\e]0;owned\\a\\e[2J\\u009b\\x7f\": 1\n"),
          .debug = true,
          .send = "ERROR",
          .mustPrint = {"WARN: clé de configuration inconnue ignorée : "
                        "k\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b\\x7f"},
          .check =
              [](const json&, const Outcome& run) {
                // Each written as an escape: the same text, read by any JSON reader.
                EXPECT_NE(run.copy.find("\"en\\u001b]0;x\\u0007\\u009b\""), std::string::npos);
              },
          .afterRun =
              [](const Outcome& run) {
                const std::string log = testsupport::readFile(run.cwd + "/debug.log");
                EXPECT_NE(log.find("en\\x1b]0;x\\x07\\xc2\\x9b"), std::string::npos);
                for (const std::string* where : {&run.proc.out, &log, &run.copy}) {
                  for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "\x7f"})
                    EXPECT_EQ(where->find(raw), std::string::npos)
                        << "a control byte came through raw";
                }
              },
          .rootBefore =
              "ip link add \"$(printf 'en\\033]0;x\\007\\302\\233')\" type veth peer name "
              "enpeer0\n",
      },
      {
          // A write past the limit raised SIGXFSZ: the run died (status 153) and left a 100 MiB
          // scratch file.
          .name = "FileSizeLimit",
          .config = quickConfig(60, {.disk = true}),
          .standIns = {fails("fio")},
          .benchFs = "size=600m",
          .debug = true,
          .send = "ERROR",
          .mustPrint = {"File too large"},
          .fileSizeMiB = 100,
      },
      {
          // Accepted by the kernel and never answered, iperf3 waited until the run's deadline.
          .name = "SilentListenerOnTheIperfPort",
          .config = replaceAll(quickConfig(200, {.network = true}), "port: 9", "port: 5201"),
          .attacker = "/usr/bin/python3 -c 'import socket, sys, time\n"
                      "s = socket.socket()\n"
                      "s.bind((\"127.0.0.1\", 5201))\n"
                      "s.listen(16)\n"
                      "open(sys.argv[1], \"w\").close()\n"
                      "time.sleep(150)' @CWD@/listening </dev/null >/dev/null 2>&1 &\n"
                      "echo $! > @CWD@/listener.pid\n"
                      "while [ ! -e @CWD@/listening ]; do sleep 0.05; done\n",
          .send = "ERROR",
          .maxSeconds = 45,
          .check = [](const json& doc,
                      const Outcome&) { EXPECT_EQ(at(doc, "/results/network/upload_mbps"), 0); },
          .afterRun = [](const Outcome& run) { killPidIn(run.cwd + "/listener.pid"); },
      },
      {
          .name = "PasswordOfTheBackendUrl",
          .config = replaceAll(quickConfig(60), "@BACKEND@", "@BACKEND_WITH_PASSWORD@"),
          .backend = Backend::Accepting,
          .debug = true,
          .send = "OK",
          .mustPrint = {"bench:xxxxx@127.0.0.1"},
          .posts = 1,
          .afterRun =
              [](const Outcome& run) {
                const std::string log = testsupport::readFile(run.cwd + "/debug.log");
                EXPECT_NE(log.find("[DEBUG] Configuration complète"), std::string::npos);
                for (const std::string* where : {&run.proc.out, &run.proc.err, &log})
                  EXPECT_EQ(where->find(kUrlPassword), std::string::npos)
                      << "the password was traced";
              },
      },
  };
  return rows;
}

// The third round: text from outside shown raw. A directory name, a configuration key or value
// (local or remote), a tool's error line, the backend's error and the command line may each hold
// terminal controls, a line end followed by a journal priority, C1 controls and bytes that are
// not UTF-8; every printed line shows them escaped.
const std::string kHostile = "\x1b]0;owned\x07\n<0>x\xc2\x9b\xff";
const std::string kHostileShown = "\\x1b]0;owned\\x07\\x0a<0>x\\xc2\\x9b\\xff";
// The same in a YAML double-quoted scalar (where \xff cannot be written: it stays a raw byte).
const std::string kHostileYAML = "\\e]0;owned\\a\\n<0>x\\x9b\xff";

std::vector<FaultRow> outsideTextRows() {
  const std::string outbox = "  outbox: {enabled: true}\n  http: {retries: 0}\n";
  std::vector<FaultRow> rows = {
      {
          // Root runs in a directory of its own whose name it did not choose (an unpacked
          // archive), payload.dir "." and the outbox on; the backend is down.
          .name = "OutsideTextInTheWorkingDirectoryAndTheOutbox",
          .config = replaceAll(quickConfig(60), "backend:\n", "backend:\n" + outbox),
          .backend = Backend::Closed,
          .debug = true,
          .send = "ERROR",
          .mustPrint = {"WARN: Payload mis en attente dans @WORK@/run" + kHostileShown +
                        "/outbox/"},
          .cwdName = "run" + kHostile,
          .noRawControls = true,
      },
      {
          // Another user's directory under a shared working directory, named as payload.dir:
          // refused for the copy and the outbox, and named in both warnings.
          .name = "OutsideTextInADirectoryOfAnotherUser",
          .config = replaceAll(replaceAll(quickConfig(60), "backend:\n", "backend:\n" + outbox),
                               "dir: \".\"", "dir: \"./o" + kHostileYAML + "\""),
          .backend = Backend::Closed,
          .attacker = "mkdir \"$(printf 'o\\033]0;owned\\007\\n<0>x\\302\\233\\377')\"\n",
          .debug = true,
          .send = "ERROR",
          .mustPrint = {"WARN: dossier ./o" + kHostileShown + " refusé (",
                        "WARN: file d'attente inutilisable : "},
          .noCopy = true,
          .noRawControls = true,
      },
      {
          // The remote configuration names the backend, an iperf3 server and a key of its own
          // with control bytes; the tools fail with them on standard error.
          .name = "OutsideTextFromARemoteConfigToolsAndTheBackend",
          .standIns =
              {{"sysbench",
                "printf 'sysbench: \\033]0;owned\\007\\302\\233\\377\\n<0>x\\n' >&2; exit 1"},
               {"iperf3", "printf 'iperf3: \\033[2J\\377\\n<0>y\\n' >&2; exit 1"}},
          .backend = Backend::Closed,
          .remote = Remote::Serves,
          .remoteConfig = replaceAll(
              replaceAll(
                  quickConfig(60, {.cpu = true, .network = true}, "\"k" + kHostileYAML + "\": 1\n"),
                  "server: \"127.0.0.1\"", "server: \"127.0.0.1" + kHostileYAML + "\""),
              "url: \"@BACKEND@\"", "url: \"@BACKEND@/" + kHostileYAML + "\""),
          .debug = true,
          .send = "ERROR",
          .mustPrint = {"WARN: clé de configuration inconnue ignorée : k" + kHostileShown,
                        "WARN: Benchmark CPU : aucun chiffre (sysbench a échoué (statut 1) : "
                        "sysbench: \\x1b]0;owned\\x07\\xc2\\x9b\\xff)",
                        "Erreur: POST \"http://127.0.0.1:"},
          .noRawControls = true,
      },
  };
  // A bad command line echoes the argument: a stray word, an unknown flag, a switch's value.
  for (const auto& [name, arg, line] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"StrayArgument", "x" + kHostile, "unexpected argument: x" + kHostileShown},
           {"UnknownFlag", "-x" + kHostile, "flag provided but not defined: -x" + kHostileShown},
           {"SwitchValue", "-debug=" + kHostile,
            "invalid boolean value \"" + kHostileShown + "\" for -debug: parse error"}}) {
    rows.push_back({.name = "OutsideTextInThe" + name,
                    .config = quickConfig(60),
                    .args = {arg},
                    .status = 2,
                    .mustPrint = {line + "\nUsage of bench-client:\n"},
                    .noRawControls = true});
  }
  return rows;
}

std::vector<FaultRow> faultRows() {
  std::vector<FaultRow> rows = {
      {
          .name = "EveryToolMissing",
          .config = quickConfig(30, {.cpu = true, .memory = true, .network = true}),
          .onlyStandIns = true,
          .send = "ERROR",
          .check =
              [](const json& doc, const Outcome&) {
                expectCoreInventory(doc);
                EXPECT_EQ(at(doc, "/hardware/motherboard/vendor"), "");
                EXPECT_EQ(at(doc, "/hardware/pci_devices"), json::array());
                EXPECT_EQ(at(doc, "/results/cpu/events_per_sec"), 0);
                EXPECT_EQ(at(doc, "/results/memory"),
                          json::parse(R"({"throughput_mib_s":0,"score":0})"))
                    << at(doc, "/results/memory");
                EXPECT_EQ(at(doc, "/results/network/download_mbps"), 0);
              },
      },
      {
          .name = "ToolNeverEndsUnderAShortDeadline",
          .config = quickConfig(3),
          .standIns = {{"lscpu",
                        "trap '' INT TERM HUP\nsleep 1000 &\necho $! >> @PIDS@\nexec sleep 1000"}},
          .send = "ERROR",
          // Everything after the hung tool fails at once.
          .minSeconds = 2.5,
          .maxSeconds = 3 + 4,
          .check = [](const json& doc, const Outcome&) { expectCoreInventory(doc); },
      },
      {
          .name = "ToolChildKeepsStdoutOpen",
          .config = quickConfig(60),
          .standIns = {{"uname", "sleep 1000 &\necho $! >> @PIDS@\necho 9.9.9-fault"}},
          .send = "ERROR",
          .maxSeconds = 15,
          .check =
              [](const json& doc, const Outcome&) {
                EXPECT_EQ(at(doc, "/hardware/os/kernel_version"), "9.9.9-fault");
                EXPECT_EQ(at(doc, "/hardware/os/architecture"), "9.9.9-fault");
              },
      },
      {
          // A helper that let go of the tool's streams but stays in its process group.
          .name = "ToolLeavesAQuietChild",
          .config = quickConfig(60),
          .standIns = {{"uname",
                        "(exec >/dev/null 2>&1; exec sleep 1000) &\necho $! >> @PIDS@\n"
                        "echo 9.9.9-fault"}},
          .send = "ERROR",
          .maxSeconds = 15,
          .check =
              [](const json& doc, const Outcome&) {
                EXPECT_EQ(at(doc, "/hardware/os/kernel_version"), "9.9.9-fault");
              },
      },
      {
          .name = "ToolPrints100MB",
          .config = quickConfig(60, {},
                                "logging:\n  capture_raw_output: true\n"
                                "raw_info:\n  include: [lscpu]\n  max_size_kb: 64\n"),
          .standIns = {{"lscpu", "yes 'flood line from a broken tool' | head -c 104857600"}},
          .send = "ERROR",
          .check =
              [](const json& doc, const Outcome& run) {
                EXPECT_LT(run.copy.size(), 1u << 20);
                std::string raw = at(doc, "/raw_info/lscpu").get<std::string>();
                EXPECT_EQ(raw.size(), 64u * 1024);
                EXPECT_TRUE(raw.starts_with("flood line from a broken tool\n"));
                EXPECT_EQ(at(doc, "/hardware/raw_info/lscpu"), raw);
                EXPECT_NE(at(doc, "/hardware/cpu/model"), "");
              },
      },
      {
          // A tool that floods (here 1 GiB on each stream, as good as endless) is stopped.
          .name = "ToolFloodsWithoutEnd",
          .config = quickConfig(60),
          .standIns = {{"lscpu",
                        "yes 'endless' | head -c 1073741824\necho lscpu >> @WORK@/finished"},
                       {"lspci",
                        "yes 'endless' | head -c 1073741824 >&2\necho lspci >> @WORK@/finished"}},
          .send = "ERROR",
          .maxSeconds = 30,
          .check =
              [](const json& doc, const Outcome& run) {
                EXPECT_EQ(testsupport::readFile(run.work + "/finished"), "")
                    << "the client read the flood to its end";
                expectCoreInventory(doc);
                EXPECT_EQ(at(doc, "/hardware/pci_devices"), json::array());
              },
      },
      {
          .name = "ToolKilledBySignal",
          .config = quickConfig(60),
          .standIns = {{"uname", "kill -KILL $$"}, {"lspci", "echo partial; kill -SEGV $$"}},
          .send = "ERROR",
          .check =
              [](const json& doc, const Outcome&) {
                expectCoreInventory(doc);
                // Without uname, the kernel's own answers stand.
                utsname u{};
                ASSERT_EQ(::uname(&u), 0);
                EXPECT_EQ(at(doc, "/hardware/os/kernel_version"), u.release);
                EXPECT_EQ(at(doc, "/hardware/os/architecture"), u.machine);
                EXPECT_EQ(at(doc, "/hardware/pci_devices"), json::array());
              },
      },
      {
          // A helper in a session of its own is out of the tool's process group.
          .name = "ToolHelperStartsItsOwnSession",
          .config = quickConfig(60),
          .standIns = {{"uname",
                        "setsid sh -c 'echo $$ > @WORK@/sleeper; exec sleep 1000' "
                        "</dev/null >/dev/null 2>&1 &\n"
                        "while [ ! -s @WORK@/sleeper ]; do sleep 0.05; done\n"
                        "cat @WORK@/sleeper >> @PIDS@\necho 9.9.9-fault"}},
          .send = "ERROR",
          .check =
              [](const json& doc, const Outcome&) {
                EXPECT_EQ(at(doc, "/hardware/os/kernel_version"), "9.9.9-fault");
              },
      },
      {
          // A helper in a session of its own stuck in the kernel, writing to a frozen file system:
          // SIGKILL waits with it, the run must not.
          .name = "HelperStuckOnAFrozenFileSystem",
          .config = quickConfig(8),
          .standIns = {{"who",
                        "setsid sh -c 'echo $$ >> @PIDS@; echo $$ > @WORK@/writer; "
                        "echo data > @FROZEN@/blocked' </dev/null >/dev/null 2>&1 &\n"
                        "while [ ! -s @WORK@/writer ]; do sleep 0.05; done\n"
                        "sleep 0.3\necho '         system boot  2026-01-02 03:04'"}},
          .frozenFs = true,
          .debug = true,
          .send = "ERROR",
          .mustPrint = {"[DEBUG] who : processus toujours là après SIGKILL, laissés : ["},
          .maxSeconds = 8 + 4,
      },
      {
          // Each helper starts the next in a session of its own: killed, it hands that one over
          // to the client, and so on down the chain.
          .name = "ChainOfTwelveHelpersInSessionsOfTheirOwn",
          .config = quickConfig(60),
          .standIns = {{"who",
                        ": > @WORK@/chain\n"
                        "cat > @WORK@/link <<'EOF'\n"
                        "#!/bin/sh\n"
                        "echo $$ >> @PIDS@\n"
                        "echo $$ >> @WORK@/chain\n"
                        "if [ \"$1\" -gt 1 ]; then\n"
                        "  setsid @WORK@/link $(($1 - 1)) </dev/null >/dev/null 2>&1 &\n"
                        "fi\n"
                        "exec sleep 1000\n"
                        "EOF\n"
                        "chmod 0755 @WORK@/link\n"
                        "setsid @WORK@/link 12 </dev/null >/dev/null 2>&1 &\n"
                        "i=0\n"
                        "while [ $(wc -l < @WORK@/chain) -lt 12 ] && [ $i -lt 200 ]; do\n"
                        "  sleep 0.05; i=$((i + 1))\n"
                        "done\n"
                        "echo '         system boot  2026-01-02 03:04'"}},
          .send = "ERROR",
          .afterRun =
              [](const Outcome& run) {
                EXPECT_EQ(readPids(run.work + "/chain").size(), 12u) << "the chain did not form";
              },
      },
      {
          // fio's job processes run in sessions of their own: stopped at the deadline, they must
          // go with fio rather than hold the scratch file (500 MB) open for ever.
          .name = "FioStoppedByTheDeadline",
          .config = quickConfig(6, {.disk = true}),
          .benchFs = "size=700m",
          .send = "ERROR",
          .maxSeconds = 20,
          .afterRun =
              [](const Outcome& run) {
                EXPECT_EQ(processesNaming(run.benchDir), std::vector<pid_t>{})
                    << "fio processes outlived the run";
              },
      },
      {
          .name = "BackendRefuses",
          .config = quickConfig(60),
          .backend = Backend::Closed,
          .send = "ERROR",
          .mustPrint = {"Erreur: "},
      },
      {
          .name = "BackendSilentPast15s",
          .config = quickConfig(60),
          .backend = Backend::Silent,
          .send = "ERROR",
          .mustPrint = {"Erreur: "},
          .minSeconds = 14,
          .maxSeconds = 30,
          .posts = 1,
      },
      {
          .name = "BackendAnswers404",
          .config = quickConfig(60),
          .backend = Backend::NotFound,
          .debug = true,  // the token stays out of the trace and debug.log too
          .send = "FAIL 404",
          .mustNotPrint = {"Erreur: "},
          .posts = 1,
          .check =
              [](const json&, const Outcome& run) {
                ASSERT_EQ(run.posts.size(), 1u);
                const auto& req = run.posts[0];
                EXPECT_EQ(req.method, "POST");
                EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
                EXPECT_EQ(req.header("Content-Type"), "application/json");
                EXPECT_EQ(req.body, run.copy);
              },
      },
      {
          .name = "BackendAnswers500",
          .config = quickConfig(60),
          .backend = Backend::ServerError,
          .send = "FAIL 500",
          .posts = 1,
      },
      {
          .name = "BackendSelfSignedCertificate",
          .config = quickConfig(60),
          .backend = Backend::SelfSigned,
          .send = "ERROR",
          .mustPrint = {"Erreur: "},
          .posts = 0,
      },
      // Without a local file the embedded configuration runs everything: sysbench and fio are
      // stand-ins that fail, the direct file test meets a tiny file system, and the fixed backend
      // port of that configuration is closed inside the row's network namespace.
      {
          .name = "RemoteConfigAnswers404",
          .config = "",
          .standIns = {fails("sysbench"), fails("fio")},
          .remote = Remote::NotFound,
          .benchFs = "size=1m",
          .send = "ERROR",
          .mustPrint = {"WARN: Impossible de charger la config distante (",
                        "), tentative fallback...\n",
                        "INFO: Utilisation de la configuration embarquée (fallback).\n"},
          .mustNotPrint = {"INFO: Configuration distante chargée."},
          .check = [](const json& doc, const Outcome&) { expectCoreInventory(doc); },
      },
      {
          .name = "RemoteConfigNeverAnswers",
          .config = "",
          .standIns = {fails("sysbench"), fails("fio")},
          .remote = Remote::Silent,
          .benchFs = "size=1m",
          .send = "ERROR",
          .mustPrint = {"WARN: Impossible de charger la config distante (",
                        "INFO: Utilisation de la configuration embarquée (fallback).\n"},
          .mustNotPrint = {"INFO: Configuration distante chargée."},
          .minSeconds = 9.5,
          .maxSeconds = 40,
      },
      {
          // A configuration is small: an answer that goes on and on is not one.
          .name = "RemoteConfigEndlessBody",
          .config = "",
          .standIns = {fails("sysbench"), fails("fio")},
          .remote = Remote::Endless,
          .benchFs = "size=1m",
          .send = "ERROR",
          .mustPrint = {"WARN: Impossible de charger la config distante (",
                        "INFO: Utilisation de la configuration embarquée (fallback).\n"},
          .mustNotPrint = {"INFO: Configuration distante chargée."},
          .check =
              [](const json&, const Outcome& run) {
                EXPECT_LT(run.remoteBytesSent, 64u << 20) << "the client read on and on";
              },
      },
      {
          // The copy is replaced only by a whole new one.
          .name = "PayloadCopyOnFullFileSystem",
          .config = replaceAll(quickConfig(60), "dir: \".\"", "dir: \"@COPIES@\""),
          .copyFs = "size=64k",
          .send = "ERROR",
          .mustPrint = {"WARN: impossible d'écrire "},
          .mustNotPrint = {"INFO: Payload enregistré"},
      },
      {
          // The outbox cannot take the document (its file system is full): the document still
          // goes the one way every document goes, after what waited, from memory.
          .name = "OutboxWriteFailsTheDocumentIsStillSent",
          .config =
              replaceAll(quickConfig(60), "backend:\n", "backend:\n  outbox: {enabled: true}\n"),
          .backend = Backend::Accepting,
          .send = "OK",
          .mustPrint = {"WARN: impossible de mettre le payload en attente : "},
          .mustNotPrint = {"mis en attente dans", "non remis"},
          .posts = 1,
          .mounts = {{.target = "@WORK@/run/outbox", .options = "mode=0700,size=4k"}},
      },
      {
          // The same with the backend down: the WARN names the key of a document kept nowhere.
          .name = "OutboxWriteFailsAndTheBackendIsDown",
          .config =
              replaceAll(quickConfig(60), "backend:\n", "backend:\n  outbox: {enabled: true}\n"),
          .backend = Backend::Closed,
          .send = "ERROR",
          .mustPrint = {"WARN: impossible de mettre le payload en attente : ",
                        "WARN: Payload non remis (clé "},
          .mounts = {{.target = "@WORK@/run/outbox", .options = "mode=0700,size=4k"}},
      },
      {
          // Real fio, on a file system too small for any of the large files.
          .name = "BenchmarkFileSystemFull",
          .config = quickConfig(60, {.disk = true}),
          .benchFs = "size=20m",
          .debug = true,
          .send = "ERROR",
          .mustPrint = {"No space left on device"},
          .check =
              [](const json& doc, const Outcome& run) {
                EXPECT_NE(run.proc.out.find("[3/6] Bench disque cible : " + run.benchDir + " ("),
                          std::string::npos)
                    << "the client did not choose the full file system";
                EXPECT_GE(at(doc, "/results/disk/write_mb_s").get<double>(), 0);
                EXPECT_EQ(at(doc, "/results/disk/iops_read"), 0);
              },
      },
      {
          // Left by runs killed with SIGKILL: only fio's own names, only when older than an hour.
          .name = "StaleFioScratchRemoved",
          .config = quickConfig(60, {.disk = true}),
          .standIns = {fails("fio")},
          .benchFs = "size=20m",
          .scratch = {{"bench-1700000000123456789.fio", 7200},
                      {"bench-1700000000123456790.fio", 3 * 86400},
                      {"bench-1800000000000000000.fio", 60},
                      {"bench-old.fio", 7200},
                      {"bench-1700000000123456791.fio.keep", 7200},
                      {"notes.txt", 7200}},
          .send = "ERROR",
          .survivors = {"bench-1700000000123456791.fio.keep", "bench-1800000000000000000.fio",
                        "bench-old.fio", "notes.txt"},
      },
      {
          // Another user's run, with /var/tmp off the disk: every directory the disk benchmark
          // could use is refused. The operator is told which, and -strict marks the run failed.
          .name = "NoPrivateBenchmarkDirectory",
          .config = quickConfig(60, {.disk = true}),
          .backend = Backend::Accepting,
          .unprivileged = true,
          .varTmpOnTmpfs = true,
          .tmpDir = "@TEMP@",
          .args = {"-strict"},
          .status = 4,
          .send = "OK",
          .check =
              [](const json& doc, const Outcome& run) {
                EXPECT_EQ(at(doc, "/results/disk/score"), 0);
                const std::string warn =
                    "WARN: Benchmark Disque : aucun chiffre (aucun dossier privé pour les fichiers "
                    "de test, refusés : ";
                const size_t at = run.proc.out.find(warn);
                ASSERT_NE(at, std::string::npos);
                // Which others are refused depends on the machine's disks.
                const std::string line = run.proc.out.substr(at, run.proc.out.find('\n', at) - at);
                EXPECT_NE(line.find(run.temp + "/bench-client"), std::string::npos) << line;
                EXPECT_NE(run.proc.out.find("  Disque     - (refusé)\n"), std::string::npos);
              },
      },
      {
          .name = "UnprivilegedUser",
          .config = quickConfig(60),
          .standIns = {{"who", "id -u >> @WORK@/seen-uid"}},
          .unprivileged = true,
          .send = "ERROR",
          .check =
              [](const json& doc, const Outcome& run) {
                EXPECT_EQ(testsupport::readFile(run.work + "/seen-uid"), "65534\n")
                    << "the tools did not run as the unprivileged user";
                expectCoreInventory(doc);
                // SMBIOS and dmidecode need root.
                EXPECT_EQ(at(doc, "/hardware/ram/slots_total"), 0);
                const json layout = at(doc, "/hardware/ram/layout");
                EXPECT_TRUE(layout.is_null() || layout.empty()) << layout;
                EXPECT_EQ(at(doc, "/hardware/motherboard"),
                          json::parse(R"({"vendor":"","model":"","bios_vendor":"",
                                          "bios_version":"","bios_date":""})"));
                // SMART needs the raw device; lsblk's description stays.
                const json devices = at(doc, "/hardware/storage/devices");
                for (const auto& d : devices.is_array() ? devices : json::array()) {
                  EXPECT_EQ(d.value("smart_health", ""), "UNAVAILABLE") << d;
                  EXPECT_EQ(d.value("temperature_c", -1), 0) << d;
                  EXPECT_NE(d.value("name", ""), "") << d;
                }
              },
      },
  };
  for (auto& r : interruptionRows()) rows.push_back(std::move(r));
  for (auto& r : sharedMachineRows()) rows.push_back(std::move(r));
  for (auto& r : sharedMachineRowsRoundTwo()) rows.push_back(std::move(r));
  for (auto& r : sharedMachineSecondRoundRows()) rows.push_back(std::move(r));
  for (auto& r : outsideTextRows()) rows.push_back(std::move(r));
  return rows;
}

// ---------------------------------------------------------------------------------------------
// One row

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class FaultTest : public testing::TestWithParam<FaultRow> {};

TEST_P(FaultTest, Survives) {
  const FaultRow& row = GetParam();
  const bool root = ::geteuid() == 0;
  const bool needsRoot = !row.benchFs.empty() || !row.copyFs.empty() || row.unprivileged ||
                         row.frozenFs || row.varTmpOnTmpfs || !row.attacker.empty() ||
                         row.sharedDirs || !row.rootBefore.empty() || !row.mounts.empty() ||
                         (row.config.empty() && row.signal == 0);
  if (needsRoot && !root) GTEST_SKIP() << "needs root: mounts, namespaces or a privilege drop";
  // Threads (servers) start only after this point: namespaces are per thread. Where root cannot
  // make them (a container without CAP_SYS_ADMIN), a row that needs no root runs as another
  // user's would, in the machine's own namespaces.
  bool isolated = false;
  if (root) {
    const std::string why = testsupport::enterPrivateNamespaces();
    isolated = why.empty();
    if (!isolated && needsRoot)
      GTEST_SKIP() << "cannot make private network and mount namespaces: " << why;
  }

  const bool coversVarTmp =
      row.varTmpOnTmpfs || std::any_of(row.mounts.begin(), row.mounts.end(),
                                       [](const RowMount& m) { return m.target == "/var/tmp"; });
  if (coversVarTmp && testsupport::clientPath().rfind("/var/tmp/", 0) == 0)
    GTEST_SKIP() << "the client under test lies in /var/tmp, which this row covers with a tmpfs";
  if (row.frozenFs && ::access("/dev/loop-control", F_OK) != 0 &&
      ::access("/sys/module/loop", F_OK) != 0)
    GTEST_SKIP() << "this kernel has no loop devices: the frozen file system needs one";
  // The row's tree lies on a disk, as the client requires of a benchmark base, also where /tmp
  // is a tmpfs (Debian 13, containers): as root a directory of the disk is bound over it, since
  // rows mount their own /var/tmp; otherwise the tree is made on that disk.
  const std::string diskBase = disktest::diskScratchBase();
  const bool tmpOnDisk = diskBase == bench::tmpDirBase();
  if (diskBase.empty() && row.benchFs.empty() &&
      row.config.find("disk_fio: {enabled: true") != std::string::npos)
    GTEST_SKIP() << "no directory on a physical disk here (" << bench::tmpDirBase()
                 << " and /var/tmp are not): the disk benchmark would pass over them";
  std::optional<TempDir> diskBacking;
  if (isolated && !tmpOnDisk && !diskBase.empty()) diskBacking.emplace(diskBase);
  TempDir work = isolated || tmpOnDisk || diskBase.empty() ? TempDir() : TempDir(diskBase);
  std::unique_ptr<TmpfsOver> workOnDisk;
  if (diskBacking) {
    workOnDisk = std::make_unique<TmpfsOver>(work.path(), "", diskBacking->path());
    ASSERT_EQ(workOnDisk->error(), "");
  }
  const std::string cwd = work / row.cwdName;
  const std::string tempBase = work / "benchbase";
  const std::string tools = work / "tools";
  const std::string pids = work / "pids";
  fs::create_directories(cwd);
  fs::create_directories(tools);
  fs::create_directories(tempBase);
  for (const std::string& f : {pids, work / "seen-uid", work / "finished", work / "planted-ran"}) {
    testsupport::writeFile(f, "", 0666);
  }
  const std::string secret = work / "root-only";
  testsupport::writeFile(secret, kSecret, 0600);
  std::vector<std::unique_ptr<TmpfsOver>> rowMounts;
  for (const auto& m : row.mounts) {
    const std::string target = replaceAll(m.target, "@WORK@", work.path());
    const std::string source = replaceAll(m.source, "@WORK@", work.path());
    fs::create_directories(target);
    if (!source.empty()) fs::create_directories(source);
    rowMounts.push_back(std::make_unique<TmpfsOver>(target, m.options, source));
    ASSERT_EQ(rowMounts.back()->error(), "");
  }
  if (row.sharedDirs || !row.attacker.empty()) {
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(cwd.c_str(), 01777), 0);
    ASSERT_EQ(chmod(tempBase.c_str(), 01777), 0);
  }
  const std::string frozen = work / "frozen";
  for (const auto& t : row.standIns)
    testsupport::writeScript(
        tools + "/" + t.tool,
        "echo $$ >> " + pids + "\n" +
            replaceAll(replaceAll(replaceAll(t.body, "@PIDS@", pids), "@WORK@", work.path()),
                       "@FROZEN@", frozen));
  std::unique_ptr<FrozenFs> frozenFs;
  if (row.frozenFs) {
    frozenFs = std::make_unique<FrozenFs>(work / "frozen.img", frozen);
    if (!frozenFs->noLoop().empty()) GTEST_SKIP() << "no loop device here: " << frozenFs->noLoop();
    ASSERT_EQ(frozenFs->error(), "");
  }

  // Servers.
  std::unique_ptr<HttpServer> backend;
  std::string backendURL;
  switch (row.backend) {
    case Backend::None:  // a send would go nowhere: nothing listens on that port
    case Backend::Closed:
      backendURL = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/api";
      break;
    case Backend::Accepting:
      backend = std::make_unique<HttpServer>(Reply::with(200, "ok"));
      break;
    case Backend::Silent:
      backend = std::make_unique<HttpServer>(Reply::silent());
      break;
    case Backend::NotFound:
      backend = std::make_unique<HttpServer>(Reply::with(404, "<html>Not Found</html>"));
      break;
    case Backend::ServerError:
      backend = std::make_unique<HttpServer>(Reply::with(500, "boom"));
      break;
    case Backend::SelfSigned:
      backend = std::make_unique<HttpServer>(Reply::with(200, "ok"), /*tls=*/true);
      break;
    case Backend::Redirects302:
      backend = std::make_unique<HttpServer>([](const testsupport::RecordedRequest& r) {
        return r.path == "/elsewhere" ? Reply::with(200, "ok") : Reply::redirect(302, "/elsewhere");
      });
      break;
  }
  if (backend) backendURL = backend->url("/api/benchmark");
  std::unique_ptr<HttpServer> remote;
  if (row.remote == Remote::NotFound)
    remote = std::make_unique<HttpServer>(
        Reply::with(404, "<html><h1>Not Found</h1></html>", "text/html"));
  if (row.remote == Remote::Silent) remote = std::make_unique<HttpServer>(Reply::silent());
  // A remote document may not choose local paths nor where the token goes: those lines of the
  // row's remote configuration are the machine's, in a drop-in of its own.
  std::string machineDropIns;
  if (row.remote == Remote::Serves) {
    const auto [served, local] = splitRemoteConfig(
        replaceAll(replaceAll(row.remoteConfig, "@BACKEND@", backendURL), "@TEMP@", tempBase));
    remote = std::make_unique<HttpServer>(Reply::with(200, served));
    machineDropIns = work / "config.d";
    fs::create_directory(machineDropIns);
    testsupport::writeFile(machineDropIns + "/50-machine.yaml", local);
  }
  // A listener of the attacker's, on a loopback port any user can open.
  std::unique_ptr<HttpServer> attackerListener;
  if (row.attacker.find("@ATTACKER@") != std::string::npos)
    attackerListener = std::make_unique<HttpServer>(Reply::with(200, "thanks"));
  std::unique_ptr<EndlessServer> endless;
  if (row.remote == Remote::Endless) endless = std::make_unique<EndlessServer>();

  // The payload directory on its own full file system, with the copy of an earlier run.
  const std::string copies = work / "copies";
  fs::create_directories(copies);
  std::unique_ptr<TmpfsOver> copyMount;
  if (!row.copyFs.empty()) {
    copyMount = std::make_unique<TmpfsOver>(copies, row.copyFs);
    ASSERT_EQ(copyMount->error(), "");
    testsupport::writeFile(copies + "/bench_payload_last.json", kPreviousCopy);
    std::ofstream filler(copies + "/filler", std::ios::binary);
    const std::string block(4096, '\0');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }

  std::string config =
      replaceAll(replaceAll(replaceAll(replaceAll(replaceAll(row.config, "@TEMP@", tempBase),
                                                  "@BACKEND@", backendURL),
                                       "@COPIES@", copies),
                            "@SECRET@", secret),
                 "@WORK@", work.path());
  config = replaceAll(
      config, "@BACKEND_WITH_PASSWORD@",
      replaceAll(backendURL, "http://", std::string("http://bench:") + kUrlPassword + "@"));
  if (!config.empty()) testsupport::writeFile(cwd + "/config.yaml", config);
  auto rowText = [&](std::string text) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"@WORK@", work.path()},
             {"@CWD@", cwd},
             {"@TEMP@", tempBase},
             {"@SECRET@", secret},
             {"@ATTACKER@", attackerListener ? attackerListener->url("/api/benchmark") : ""}})
      text = replaceAll(text, from, to);
    return text;
  };
  if (!row.rootBefore.empty()) {
    auto prepared = testsupport::runProcess({"sh", "-ec", rowText(row.rootBefore)},
                                            {.cwd = cwd, .timeoutSeconds = 30});
    ASSERT_EQ(prepared.status, 0) << "root's preparation failed:\n" << prepared.err;
  }
  if (!row.attacker.empty()) {
    auto prepared = testsupport::runProcess(
        {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
         "--clear-groups", "sh", "-ec", rowText(row.attacker)},
        {.cwd = cwd, .timeoutSeconds = 30});
    ASSERT_EQ(prepared.status, 0) << "the attacker's preparation failed:\n" << prepared.err;
  }

  // The benchmark directory the client will choose, with its own file system over it.
  std::string benchDir;
  std::unique_ptr<TmpfsOver> benchMount;
  if (!row.benchFs.empty()) {
    // The configured temp_dir, or "/tmp" for the embedded configuration and a remote one.
    std::string firstCandidate = config.empty() ? "/tmp" : tempBase;
    if (auto at = config.find("temp_dir: \""); at != std::string::npos) {
      at += std::strlen("temp_dir: \"");
      firstCandidate = config.substr(at, config.find('"', at) - at);
    }
    benchDir = bench::chooseBenchDirFrom(platform::Root::system(), bench::parseProcMounts(),
                                         {firstCandidate, "/var/tmp", bench::tmpDirBase()},
                                         bench::tmpDirBase())
                   .dir;
    ASSERT_FALSE(benchDir.empty());
    // A tmpfs root is 1777 by default: the client would refuse it as a shared directory.
    benchMount = std::make_unique<TmpfsOver>(benchDir, row.benchFs + ",mode=0755");
    ASSERT_EQ(benchMount->error(), "");
    for (const auto& [name, age] : row.scratch) {
      testsupport::writeFile(benchDir + "/" + name, "left by a killed run\n");
      setAge(benchDir + "/" + name, age);
    }
  }

  std::unique_ptr<TmpfsOver> varTmp;
  if (row.varTmpOnTmpfs) {
    varTmp = std::make_unique<TmpfsOver>("/var/tmp", "size=1m,mode=1777");
    ASSERT_EQ(varTmp->error(), "");
  }

  std::vector<std::string> args;
  if (row.debug) args.push_back("-debug");
  args.insert(args.end(), row.args.begin(), row.args.end());
  if (remote) args.push_back("-config-url=" + remote->url("/config.yaml"));
  if (!machineDropIns.empty()) args.push_back("-config-dir=" + machineDropIns);
  if (endless) args.push_back("-config-url=" + endless->url());
  testsupport::ProcOptions opts{.cwd = cwd, .env = testsupport::noProxyEnv()};
  const char* path = std::getenv("PATH");
  opts.env["PATH"] = (row.onlyStandIns ? tools : tools + ":" + (path ? path : "/usr/bin:/bin")) +
                     replaceAll(replaceAll(row.pathTail, "@CWD@", cwd), "@WORK@", work.path());
  opts.env["API_TOKEN"] = kToken;
  if (!row.tmpDir.empty()) opts.env["TMPDIR"] = replaceAll(row.tmpDir, "@TEMP@", tempBase);
  for (const auto& [name, value] : row.env)
    opts.env[name] = value ? std::optional<std::string>(rowText(*value)) : std::nullopt;
  opts.machineLock = row.machineLock;
  opts.timeoutSeconds = row.maxSeconds + 30;
  opts.signal = row.signalByStandIn ? 0 : row.signal;
  opts.signalAfter = row.signalAfter;

  Outcome run;
  if (row.addressSpaceMiB > 0 || row.fileSizeMiB > 0) {
    std::vector<std::string> argv = {"prlimit"};
    if (row.addressSpaceMiB > 0)
      argv.push_back("--as=" + std::to_string(std::int64_t{row.addressSpaceMiB} << 20));
    if (row.fileSizeMiB > 0)
      argv.push_back("--fsize=" + std::to_string(std::int64_t{row.fileSizeMiB} << 20));
    argv.push_back(testsupport::clientPath());
    argv.insert(argv.end(), args.begin(), args.end());
    run.proc = testsupport::runProcess(argv, opts);
  } else if (row.unprivileged) {
    chmod(work.path().c_str(), 0755);
    ASSERT_EQ(chown(cwd.c_str(), kNobody, kNobody), 0);
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(kNobody),
                                     "--regid=" + std::to_string(kNobody), "--clear-groups",
                                     testsupport::clientPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    run.proc = testsupport::runProcess(argv, opts);
    if (fs::exists(cwd + "/bench_payload_last.json")) {
      EXPECT_EQ(testsupport::schemaErrors({cwd + "/bench_payload_last.json"}), "");
    }
  } else {
    run.proc = testsupport::runClient(args, opts);  // validates the saved copy
  }
  if (frozenFs) frozenFs->thaw();  // the stuck writer can go now
  run.benchDir = benchDir;
  run.work = work.path();
  run.cwd = cwd;
  run.temp = tempBase;
  if (attackerListener) run.stolen = attackerListener->requests();
  if (backend) run.posts = backend->requests();
  if (endless) run.remoteBytesSent = endless->bytesSent();
  if (fs::exists(cwd + "/bench_payload_last.json"))
    run.copy = testsupport::readFile(cwd + "/bench_payload_last.json");
  const std::string& out = run.proc.out;
  SCOPED_TRACE("stdout:\n" + tail(out) + "\nstderr:\n" + tail(run.proc.err));

  // Exit status and stage lines.
  const bool interrupted = row.signal != 0;
  const bool fatal = !row.fatal.empty();
  const bool badCommandLine = row.status == 2;  // nothing of the run starts
  EXPECT_EQ(run.proc.status, interrupted ? 128 + row.signal : fatal ? 1 : row.status);
  if (badCommandLine) {
    EXPECT_EQ(out, "");
  } else if (!interrupted && !fatal) {
    size_t pos = 0;
    for (const auto& line : completeRunLines(row.send, row.copyFs.empty() && !row.noCopy)) {
      size_t found = out.find(line, pos);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
      if (found != std::string::npos) pos = found + line.size();
    }
  } else {
    size_t pos = 0;
    for (int stage = 1; stage <= row.lastStage; ++stage) {
      if (!kHeaders[stage - 1]) continue;
      size_t found = out.find(kHeaders[stage - 1], pos);
      EXPECT_NE(found, std::string::npos) << "missing: " << kHeaders[stage - 1];
      if (found != std::string::npos) pos = found;
    }
    for (int stage = row.lastStage + 1; stage <= 6; ++stage) {
      if (kHeaders[stage - 1]) {
        EXPECT_EQ(out.find(kHeaders[stage - 1]), std::string::npos);
      }
    }
    if (row.lastStage < 5) {
      EXPECT_EQ(out.find("[5/6] JSON"), std::string::npos);
    }
    if (fatal) {
      EXPECT_TRUE(out.ends_with(row.fatal)) << "the FATAL line must be the last one";
    } else {
      EXPECT_TRUE(out.ends_with(row.mustPrint.front())) << "the warning must be the last line";
    }
    EXPECT_EQ(out.find("INFO: Payload enregistré"), std::string::npos);
  }
  for (const auto& text : row.mustPrint) {
    const std::string expected = rowText(text);
    EXPECT_NE((badCommandLine ? run.proc.err : out).find(expected), std::string::npos) << expected;
  }
  for (const auto& text : row.mustNotPrint) EXPECT_EQ(out.find(text), std::string::npos) << text;
  if (!fatal) {
    EXPECT_EQ(out.find("FATAL"), std::string::npos);
  }
  if (!row.debug) {
    EXPECT_EQ(out.find("[DEBUG] "), std::string::npos);
  }
  EXPECT_GE(run.proc.seconds, row.minSeconds);
  EXPECT_LT(run.proc.seconds, row.maxSeconds);

  // The saved copy.
  if (!row.copyFs.empty()) {
    EXPECT_EQ(listDir(copies), (std::vector<std::string>{"bench_payload_last.json", "filler"}));
    EXPECT_EQ(testsupport::readFile(copies + "/bench_payload_last.json"), kPreviousCopy)
        << "the earlier copy was lost";
  } else if (interrupted || fatal || badCommandLine) {
    EXPECT_EQ(run.copy, "") << "an interrupted or stopped run saves nothing";
  } else if (row.noCopy) {
    EXPECT_EQ(run.copy, "");
    EXPECT_EQ(out.find("INFO: Payload enregistré"), std::string::npos);
  } else {
    ASSERT_NE(run.copy, "") << "no saved copy";
    json doc = json::parse(run.copy, nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    if (row.check) row.check(doc, run);
  }
  if (row.posts >= 0) {
    EXPECT_EQ(run.posts.size(), static_cast<size_t>(row.posts));
  }

  // What must be absent.
  struct stat logSt{};
  const bool logIsFile =
      ::lstat((cwd + "/debug.log").c_str(), &logSt) == 0 && S_ISREG(logSt.st_mode);
  const std::string log = logIsFile ? testsupport::readFile(cwd + "/debug.log") : "";
  for (const std::string* where :
       std::initializer_list<const std::string*>{&out, &run.proc.err, &run.copy, &log}) {
    EXPECT_EQ(where->find(kToken), std::string::npos) << "the token was printed or saved";
    EXPECT_EQ(where->find(kSecret), std::string::npos) << "a root-only file was shown";
  }
  EXPECT_EQ(testsupport::readFile(secret), kSecret) << "a root-only file was written";
  if (row.noRawControls) {
    const std::pair<const char*, const std::string*> printed[] = {
        {"stdout", &out}, {"stderr", &run.proc.err}, {"debug.log", &log}};
    for (const auto& [where, text] : printed) {
      for (const char* raw : {"\x1b", "\x07", "\n<0>", "\xc2\x9b", "\xff"})
        EXPECT_EQ(text->find(raw), std::string::npos)
            << where << " holds a control byte from outside raw: " << testing::PrintToString(raw);
    }
  }
  if (row.afterRun) row.afterRun(run);
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(run.proc.err.find(report), std::string::npos) << report;
  }
  if (!benchDir.empty()) {
    EXPECT_EQ(listDir(benchDir), row.survivors) << "scratch files left in " << benchDir;
  }
  EXPECT_EQ(strays(readPids(pids)), std::vector<pid_t>{}) << "stand-in processes left running";
}

INSTANTIATE_TEST_SUITE_P(Table, FaultTest, testing::ValuesIn(faultRows()),
                         [](const testing::TestParamInfo<FaultRow>& info) {
                           return info.param.name;
                         });

}  // namespace
