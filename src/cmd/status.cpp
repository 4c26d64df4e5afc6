/*
 * Reads the delivery state once, then shows it as console lines or hands it back as JSON; the
 * queue count is returned either way.
 */
#include "cmd/status.h"

#include <optional>

#include "deliver/state.h"
#include "exec/console.h"

namespace cmd {
namespace {

template <typename T>
void showLine(const char* key, const std::optional<T>& value) {
  if (value) {
    exec::say("{}: {}\n", key, *value);
  } else {
    exec::say("{}: -\n", key);
  }
}

}  // namespace

std::size_t showStatus(const std::string& payloadDir, bool json, std::string& jsonOut) {
  std::string path, problem;
  const deliver::DeliveryState s = deliver::currentState(payloadDir, &path, &problem);
  // A problem only warns, under json too: the output and the count still come from the state
  // handed back.
  if (!problem.empty()) exec::say("WARN: état de livraison illisible : {}\n", problem);
  if (json) {
    jsonOut = deliver::stateJson(s);
    jsonOut.pop_back();  // the caller ends the line
  } else {
    exec::say("INFO: état de livraison : {}\n", path);
    showLine("last_run_at", s.last_run_at);
    showLine("last_run_status", s.last_run_status);
    showLine("last_delivery_at", s.last_delivery_at);
    showLine("last_delivery_key", s.last_delivery_key);
    showLine("last_attempt_outcome", s.last_attempt_outcome);
    // A plain number, wrapped to suit showLine: an empty queue prints "queued: 0", never "-".
    showLine("queued", std::optional(s.queued));
    showLine("oldest_queued_at", s.oldest_queued_at);
  }
  return static_cast<std::size_t>(s.queued);
}

}  // namespace cmd
