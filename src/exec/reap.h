#pragma once
// Ending a tool and whatever it left behind: its process group and, in a child subreaper (the
// client is one), the helpers that left the group for sessions of their own, and theirs in turn.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/context.h"

namespace exec {

// The client's children before a tool starts: never the tool's, so never ended with it.
struct ChildrenBefore {
  bool subreaper = false;
  std::vector<pid_t> pids;  // sorted; empty outside a subreaper
};
ChildrenBefore childrenBefore();

// Owns a started tool from its spawn on: whatever leaves the scope (a return, an exception), its
// group is killed and the tool and every process handed over meanwhile are reaped. Never blocks
// past ctx (and, without a deadline, past a short grace): whatever SIGKILL has not ended by then
// (a process stuck in the kernel) is left to be reparented when the client exits, with one trace
// line.
class OwnedTool {
 public:
  // Takes nothing that could fail, so that no tool is ever started without an owner. `ctx` and
  // `name` outlive it.
  OwnedTool(const Context& ctx, const std::string& name, pid_t pid, ChildrenBefore before) noexcept
      : ctx_(ctx), name_(name), pid_(pid), before_(std::move(before)) {}
  OwnedTool(const OwnedTool&) = delete;
  OwnedTool& operator=(const OwnedTool&) = delete;
  ~OwnedTool();

  pid_t pid() const { return pid_; }
  // Ends and reaps now, once: the tool's wait status, or nothing when it could not be reaped.
  std::optional<int> finish();

 private:
  const Context& ctx_;
  const std::string& name_;
  pid_t pid_;
  ChildrenBefore before_;
  bool finished_ = false;
};

// Milliseconds since `t`.
int msSince(Context::Clock::time_point t);

}  // namespace exec
