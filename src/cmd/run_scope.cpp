/*
 * Ties a run's lock, scratch directory and deadline to the lifetime of one object.
 */
#include "cmd/run_scope.h"

#include "exec/debug_log.h"
#include "exec/tool_temp_dir.h"

namespace cmd {

RunScope::~RunScope() {
  if (ctx_) ctx_->cancel();
  if (scratch_) exec::removeToolTempDir();
  exec::closeDebugLog();
  // lock_ goes with its descriptor, after everything it guarded.
}

const RunLock& RunScope::lock() {
  lock_ = acquireRunLock();
  return lock_;
}

exec::Status RunScope::makeScratch() {
  // Set before the attempt, so the destructor also cleans up after one that fails partway.
  scratch_ = true;
  return exec::makeToolTempDir();
}

const exec::Context& RunScope::startDeadline(std::int64_t seconds) {
  ctx_ = exec::Context::withTimeoutSeconds(seconds);
  return *ctx_;
}

}  // namespace cmd
