#include "deliver/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "deliver/outbox.h"
#include "deliver/submit.h"
#include "exec/atomic_write.h"
#include "exec/console.h"
#include "exec/file.h"
#include "payload/json_writer.h"

namespace deliver {
namespace {

// A state file is a few hundred bytes: anything much larger is not ours.
constexpr std::int64_t kMaxStateBytes = 64 * 1024;

// What the sends of this process did, for the state written at its end.
struct Noted {
  std::optional<std::string> outcome;
  std::optional<std::string> deliveredKey;
  std::optional<std::string> deliveredAt;
};
Noted& noted() {
  static Noted n;
  return n;
}

std::string outcomeOf(const Attempt& a) {
  return a.accepted() ? fmt::format("OK {}", a.status) : outcomeText(a);
}

// The payload directory as a real descriptor (the trusted walk gives an O_PATH one, which cannot
// be fsynced) and its path without links.
exec::Result<exec::TrustedDir> openStateDir(const std::string& payloadDir, bool create,
                                            exec::OpenFailure* why) {
  using R = exec::Result<exec::TrustedDir>;
  const std::string abs = exec::absolutePath(payloadDir.empty() ? "." : payloadDir);
  if (abs.empty()) return R::failure("getwd: " + std::string(std::strerror(errno)));
  auto walked = exec::openTrustedDir(abs, create, 0755, why);
  if (!walked) return walked;
  exec::Fd fd(openat(walked->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return R::failure(exec::sysError("open", walked->path, errno));
  return R::success({.fd = std::move(fd), .path = walked->path});
}

std::string joined(const std::string& dir, const char* name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

std::optional<std::string> textAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integerAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// state.json in the directory open at `dirFd`: every field null when there is none. A field of
// another type than its own reads as null.
exec::Result<DeliveryState> readStateAt(int dirFd, const std::string& path) {
  using R = exec::Result<DeliveryState>;
  exec::OpenFailure why = exec::OpenFailure::Error;
  auto text = exec::readChecked(kStateFile, {.maxBytes = kMaxStateBytes}, dirFd, &why, path);
  if (!text && why == exec::OpenFailure::Missing) return R::success({});
  if (!text) return R::failure(text.error());
  const nlohmann::json j = nlohmann::json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return R::failure(path + " : pas un objet JSON");
  return R::success({
      .last_run_at = textAt(j, "last_run_at"),
      .last_run_status = integerAt(j, "last_run_status"),
      .last_delivery_at = textAt(j, "last_delivery_at"),
      .last_delivery_key = textAt(j, "last_delivery_key"),
      .last_attempt_outcome = textAt(j, "last_attempt_outcome"),
      .queued = integerAt(j, "queued").value_or(0),
      .oldest_queued_at = textAt(j, "oldest_queued_at"),
  });
}

// `queued` and `oldest_queued_at` from the outbox of `payloadDir` as it stands (nothing created).
// An outbox that cannot be read counts as one document waiting: it may hold some, and a monitor
// must not read an all-clear.
void countQueued(const std::string& payloadDir, DeliveryState& s) {
  bool missing = false;
  auto outbox = Outbox::open(payloadDir, /*create=*/false, &missing);
  s.queued = 0;
  s.oldest_queued_at.reset();
  if (!outbox) {
    if (!missing) s.queued = 1;
    return;
  }
  const std::vector<Waiting> waiting = outbox->list(/*report=*/false);
  s.queued = static_cast<std::int64_t>(waiting.size());
  // Oldest first; the first whose file can be read gives the time.
  for (const Waiting& w : waiting) {
    if (auto d = outbox->describe(w)) {
      s.oldest_queued_at = d->collectedAt;
      return;
    }
  }
}

// The .prom file in `textfileDir`, when that directory exists. node-exporter reads it as another
// user: the file is 0644 (it holds figures only). The directory must be a real one of the
// effective user's that no one else can write (Debian's is root's, 0755); otherwise nothing is
// written there, with a WARN: a directory another user controls could make root's file theirs.
void writeTextfile(const std::string& textfileDir, const DeliveryState& s) {
  struct stat st{};
  if (lstat(textfileDir.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
  } else if (geteuid() != 0 && st.st_uid != geteuid()) {
    return;  // a user's run by hand: root's directory is not for it, and that is no fault
  }
  auto dir = exec::openPrivateDir(textfileDir);
  const std::string path = joined(textfileDir, kTextfileName);
  exec::Status written =
      dir ? exec::replaceFileAt(dir->get(), kTextfileName, prometheusText(s), 0644, path)
          : exec::Status::failure(dir.error());
  if (!written) exec::say("WARN: métriques Prometheus non écrites : {}\n", written.error());
}

// Seconds since the epoch of an RFC 3339 time the state holds.
std::optional<std::time_t> secondsOf(const std::optional<std::string>& at) {
  if (!at) return std::nullopt;
  return parseUtcSeconds(*at);
}

void appendGauge(std::string& out, const char* name, const char* help,
                 std::optional<std::int64_t> value) {
  if (!value) return;
  out += fmt::format("# HELP {0} {1}\n# TYPE {0} gauge\n{0} {2}\n", name, help, *value);
}

}  // namespace

const Delivery& noteDelivery(const std::string& key, const Delivery& d) {
  // An attempt cut short by an interruption says nothing of the backend.
  if (d.attempts == 0 || (!d.last.answered() && d.last.failure == net::HttpFailure::Interrupted)) {
    return d;
  }
  Noted& n = noted();
  n.outcome = outcomeOf(d.last);
  if (d.last.accepted()) {
    n.deliveredKey = key;
    n.deliveredAt = utcSeconds(std::time(nullptr));
  }
  return d;
}

void updateState(const std::string& payloadDir, const std::optional<RunRecord>& run, bool create,
                 const std::string& textfileDir) {
  exec::OpenFailure why = exec::OpenFailure::Error;
  auto dir = openStateDir(payloadDir, create, &why);
  if (!dir) {
    // No payload directory (a send that found nothing to send): no state to keep there.
    if (why != exec::OpenFailure::Missing) {
      exec::say("WARN: état de livraison non enregistré : {}\n", dir.error());
    }
    return;
  }
  const std::string path = joined(dir->path, kStateFile);
  auto earlier = readStateAt(dir->fd.get(), path);
  if (!earlier) exec::say("WARN: état de livraison précédent ignoré : {}\n", earlier.error());
  DeliveryState s = earlier ? earlier.value() : DeliveryState{};
  if (run) {
    s.last_run_at = run->at;
    s.last_run_status = run->status;
  }
  const Noted& n = noted();
  if (n.outcome) s.last_attempt_outcome = n.outcome;
  if (n.deliveredKey) {
    s.last_delivery_key = n.deliveredKey;
    s.last_delivery_at = n.deliveredAt;
  }
  countQueued(payloadDir, s);
  if (auto st = exec::replaceFileAt(dir->fd.get(), kStateFile, stateJson(s), 0600, path); !st) {
    exec::say("WARN: état de livraison non enregistré : {}\n", st.error());
  }
  writeTextfile(textfileDir, s);
}

DeliveryState currentState(const std::string& payloadDir, std::string* path, std::string* problem) {
  exec::OpenFailure why = exec::OpenFailure::Error;
  auto dir = openStateDir(payloadDir, /*create=*/false, &why);
  const std::string abs = exec::absolutePath(payloadDir.empty() ? "." : payloadDir);
  *path = joined(dir ? dir->path : abs, kStateFile);
  DeliveryState s;
  if (dir) {
    auto read = readStateAt(dir->fd.get(), *path);
    if (read) {
      s = read.value();
    } else {
      *problem = read.error();
    }
  } else if (why != exec::OpenFailure::Missing) {
    *problem = dir.error();
  }
  countQueued(payloadDir, s);
  return s;
}

std::string stateJson(const DeliveryState& s) {
  // Texts and integers only: the writer cannot fail on them.
  return payload::JsonWriter::write(s).value_or("{}") + "\n";
}

std::string prometheusText(const DeliveryState& s) {
  std::string out;
  appendGauge(out, "bench_client_last_run_timestamp_seconds",
              "Time of measurement of the last run, in seconds since the epoch.",
              secondsOf(s.last_run_at));
  appendGauge(out, "bench_client_last_run_status",
              "Status of the last run as -strict gives it: 0 delivered with every figure, 3 not "
              "delivered, 4 a benchmark without figures, 128+n interrupted by signal n.",
              s.last_run_status);
  appendGauge(out, "bench_client_last_delivery_timestamp_seconds",
              "When the backend last took a document, in seconds since the epoch.",
              secondsOf(s.last_delivery_at));
  appendGauge(out, "bench_client_queued_documents",
              "Documents waiting in the outbox for the backend.", s.queued);
  appendGauge(out, "bench_client_oldest_queued_timestamp_seconds",
              "Time of measurement of the oldest waiting document, in seconds since the epoch.",
              secondsOf(s.oldest_queued_at));
  return out;
}

}  // namespace deliver
