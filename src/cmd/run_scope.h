#pragma once
// The resources of one run, owned by one object: whatever way the run leaves (a return, an
// exception), they go, last acquired first. Only main ends the process.
#include <cstdint>
#include <optional>

#include "cmd/run_lock.h"
#include "exec/context.h"
#include "exec/result.h"

namespace cmd {

class RunScope {
 public:
  RunScope() = default;
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  // Cancels the deadline (a tool still running is ended and reaped by its own call), removes the
  // tools' scratch directory, closes the debug log, then releases the run lock.
  ~RunScope();

  // Takes the run lock (acquireRunLock) for the rest of the run; busy when another run has it.
  const RunLock& lock();
  // The tools' private TMPDIR (exec/tool_temp_dir.h), removed with the scope. The error says why
  // it could not be made; it is removed all the same.
  [[nodiscard]] exec::Status makeScratch();
  // The run's deadline context, `seconds` from now, cancelled with the scope.
  const exec::Context& startDeadline(std::int64_t seconds);

 private:
  RunLock lock_;  // first in, last out
  bool scratch_ = false;
  std::optional<exec::Context> ctx_;
};

}  // namespace cmd
