#include "exec/reap.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "exec/debug_log.h"
#include "exec/file.h"
#include "exec/text.h"
#include "exec/values.h"

namespace exec {
namespace {

// A killed process takes a moment to go (unmapping a large memory takes a while): reaping goes on
// that long even once the deadline has passed or the run was interrupted, and no longer when the
// context has no deadline at all.
constexpr int kReapGraceMs = 1000;
// The longest nap between two passes while something killed is still there.
constexpr int kMaxNapMs = 50;

// Whether this process has any child at all, reaped or not: the usual answer, none, costs one
// system call.
bool hasChildren() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void addChildrenOf(const char* task, std::vector<pid_t>& into) {
  auto list = readFile(std::string("/proc/self/task/") + task + "/children");
  if (!list) return;
  for (std::string_view field : fields(*list)) {
    if (auto pid = parseInt(field); pid && *pid > 0) into.push_back(static_cast<pid_t>(*pid));
  }
}

// The processes whose parent is this one, from each of its threads' "children" list: the cost
// follows the client's own threads and children, never the processes of the machine. Kernels
// built without those lists give none.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> children;
  if (!hasChildren()) return children;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
  if (tasks == nullptr) return children;
  while (const dirent* e = readdir(tasks.get())) {
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) addChildrenOf(e->d_name, children);
  }
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

bool isSubreaper() {
  int subreaper = 0;
  return prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
}

std::string pidList(const std::vector<pid_t>& pids) {
  std::vector<std::string> texts;
  for (pid_t p : pids) texts.push_back(std::to_string(p));
  return listText(texts);
}

// One ending: the tool, its status once reaped, and the handed-over children already killed.
struct Sweep {
  pid_t tool;
  const ChildrenBefore& before;
  bool toolGone = false;
  std::optional<int> status;
  std::vector<pid_t> killed;
};

// Reaps the tool when it is gone; true when this pass did.
bool reapTool(Sweep& s) {
  if (s.toolGone) return false;
  int st = 0;
  const pid_t r = waitpid(s.tool, &st, WNOHANG);
  if (r == s.tool) s.status = st;
  s.toolGone = r == s.tool || (r < 0 && errno == ECHILD);
  return s.toolGone;
}

// A tool's helpers that left its process group for a session of their own (fio's job processes
// do) are not reached by killing the group: handed to the subreaper when the tool ends, whatever
// child appeared during the call is killed, with its own group, and reaped. Children that were
// there before the call are left alone. True when this pass reaped one; `left` gets the others.
bool sweepHandedOver(Sweep& s, std::vector<pid_t>& left) {
  bool reaped = false;
  for (pid_t child : ownChildren()) {
    if (child == s.tool || std::binary_search(s.before.pids.begin(), s.before.pids.end(), child))
      continue;
    if (std::find(s.killed.begin(), s.killed.end(), child) == s.killed.end()) {
      s.killed.push_back(child);
      kill(-child, SIGKILL);  // its group, when it leads one
      kill(child, SIGKILL);
    }
    if (waitpid(child, nullptr, WNOHANG) == child) {
      reaped = true;
    } else {
      left.push_back(child);
    }
  }
  return reaped;
}

// Whether what is still there may be left: once ctx is done, or when it has no deadline to wait
// for, after the grace.
bool mayLeave(const Context& ctx, Context::Clock::time_point start) {
  return (ctx.done() || !ctx.deadline()) && msSince(start) >= kReapGraceMs;
}

// Sleeps `ms` at most, less when the deadline or an interruption comes first.
void nap(const Context& ctx, int ms) {
  if (!ctx.done()) {
    const int toDeadline = ctx.pollTimeoutMs();
    if (toDeadline >= 0) ms = std::min(ms, toDeadline);
  }
  // Once interrupted the interruption descriptor stays readable: it would end no sleep.
  pollfd wake{ctx.done() ? -1 : interruptFd(), POLLIN, 0};
  poll(&wake, 1, ms);
}

// Kills what is left of the tool's group and reaps the tool, then (in a subreaper) kills and
// reaps every process handed over during the call, pass after pass, since a killed helper hands
// over its own children in turn.
std::optional<int> endAll(const Context& ctx, const std::string& name, pid_t pid,
                          const ChildrenBefore& before) {
  kill(-pid, SIGKILL);
  const auto start = Context::Clock::now();
  Sweep s{.tool = pid, .before = before};
  for (int napMs = 1;; napMs = std::min(2 * napMs, kMaxNapMs)) {
    std::vector<pid_t> left;
    bool reaped = reapTool(s);
    if (before.subreaper) reaped = sweepHandedOver(s, left) || reaped;
    if (!s.toolGone) left.insert(left.begin(), pid);
    if (!reaped && left.empty()) return s.status;
    if (mayLeave(ctx, start)) {
      if (!left.empty()) {
        debugf("{} : processus toujours là après SIGKILL, laissés : {}", name, pidList(left));
      }
      return s.status;
    }
    // A pass that reaped something looks again at once: the reaped may have handed over children.
    if (reaped) {
      napMs = 1;
      continue;
    }
    nap(ctx, napMs);
  }
}

}  // namespace

ChildrenBefore childrenBefore() {
  ChildrenBefore before{.subreaper = isSubreaper()};
  if (before.subreaper) before.pids = ownChildren();
  return before;
}

std::optional<int> OwnedTool::finish() {
  if (finished_) return std::nullopt;
  finished_ = true;
  return endAll(ctx_, name_, pid_, before_);
}

OwnedTool::~OwnedTool() {
  if (finished_) return;
  try {
    (void)finish();
  } catch (...) {
    // Out of memory again while sweeping: the group is killed already; the tool at least is
    // reaped, without allocating and within the grace.
    kill(-pid_, SIGKILL);
    const auto start = Context::Clock::now();
    while (waitpid(pid_, nullptr, WNOHANG) == 0 && msSince(start) < kReapGraceMs) nap(ctx_, 10);
  }
}

int msSince(Context::Clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Context::Clock::now() - t).count());
}

}  // namespace exec
