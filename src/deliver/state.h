#pragma once
// The machine's delivery state, for -status and monitoring agents: what the last run did, the
// last document the backend took, what waits in the outbox. Kept as state.json beside the outbox
// (in payload.dir), rewritten whole after each run and each send; the same figures in the
// Prometheus text format in node-exporter's textfile directory, where that directory exists.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

#include "deliver/delivery.h"
#include "exec/result.h"
#include "payload/field.h"

namespace deliver {

struct DeliveryState {
  std::optional<std::string> last_run_at;        // the last run's time of measurement
  std::optional<std::int64_t> last_run_status;   // its status as -strict gives it (0, 3, 4, 128+n)
  std::optional<std::string> last_delivery_at;   // when the backend last took a document (2xx)
  std::optional<std::string> last_delivery_key;  // that document's idempotency key
  std::optional<std::string> last_attempt_outcome;  // "OK 201", "FAIL 503" or why no answer came
  std::int64_t queued = 0;                          // documents waiting in the outbox
  std::optional<std::string> oldest_queued_at;      // the oldest one's time of measurement
  static constexpr auto fields() {
    using T = DeliveryState;
    using payload::Field;
    return std::tuple{Field{"last_run_at", &T::last_run_at},
                      Field{"last_run_status", &T::last_run_status},
                      Field{"last_delivery_at", &T::last_delivery_at},
                      Field{"last_delivery_key", &T::last_delivery_key},
                      Field{"last_attempt_outcome", &T::last_attempt_outcome},
                      Field{"queued", &T::queued},
                      Field{"oldest_queued_at", &T::oldest_queued_at}};
  }
};

inline constexpr const char* kStateFile = "state.json";
// Debian's prometheus-node-exporter reads *.prom there (--collector.textfile.directory).
inline constexpr const char* kTextfileDir = "/var/lib/prometheus/node-exporter";
inline constexpr const char* kTextfileName = "bench-client.prom";

// Passes `d` through after noting its final attempt for the state this process writes: the
// sender of a run and of -send-queued calls it after each document's attempts.
const Delivery& noteDelivery(const std::string& key, const Delivery& d);

// The run whose state is written: its time of measurement and its status.
struct RunRecord {
  std::string at;
  int status = 0;
};

// After a run (`run` given) or a send: the earlier state.json of `payloadDir`, what this process
// noted, and the outbox as it stands, written back atomically, then the .prom file into
// `textfileDir` when that directory exists. `payloadDir` is created (through levels no other user
// controls) only with `create`. A failure is a WARN line: it never changes the run.
void updateState(const std::string& payloadDir, const std::optional<RunRecord>& run, bool create,
                 const std::string& textfileDir = kTextfileDir);

// The state of `payloadDir` as -status shows it: state.json (missing: every field null) with
// `queued` and `oldest_queued_at` from the outbox as it stands; nothing is created. `path`
// receives state.json's path; `problem` why it could not be used (a link, another user's file,
// not JSON), its fields then null.
DeliveryState currentState(const std::string& payloadDir, std::string* path, std::string* problem);

// The state as its file holds it: the JSON object, indented, with a final line end.
std::string stateJson(const DeliveryState& s);
// The same figures in the Prometheus text exposition format; a field that is null gives no line.
std::string prometheusText(const DeliveryState& s);

}  // namespace deliver
