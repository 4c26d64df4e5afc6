// -send-queued and -list-queued: the outbox alone, without a run of its own.
#include <fmt/format.h>

#include <optional>

#include "deliver/outbox.h"
#include "deliver/round.h"
#include "deliver/submit.h"
#include "exec/console.h"
#include "exec/switches.h"
#include "exec/text.h"
#include "payload/json_writer.h"

namespace deliver {
namespace {

// The outbox as it stands: a missing one is empty (nothing is created for a look), one that
// cannot be used gives a WARN. `unusable` tells the second case apart.
std::optional<Outbox> existingOutbox(const std::string& payloadDir, bool& unusable) {
  bool missing = false;
  auto opened = Outbox::open(payloadDir, /*create=*/false, &missing);
  unusable = !opened && !missing;
  if (opened) return std::move(opened).value();
  if (unusable) {
    exec::say("WARN: file d'attente inutilisable : {}\n", opened.error());
  }
  return std::nullopt;
}

void reportLeft(const Outbox& outbox, std::size_t left) {
  if (left == 0) {
    exec::say("INFO: file d'attente vide : {}\n", outbox.path());
  } else {
    exec::say("WARN: {} payload(s) toujours en attente dans {}\n", left, outbox.path());
  }
}

}  // namespace

std::size_t sendQueued(const config::Backend& backend, const std::string& payloadDir,
                       const exec::Context& deadline) {
  bool unusable = false;
  const std::optional<Outbox> outbox = existingOutbox(payloadDir, unusable);
  if (!outbox) {
    if (!unusable) exec::say("INFO: file d'attente vide : aucune file d'attente\n");
    return unusable ? 1 : 0;
  }
  if (outbox->list(/*report=*/false).empty()) {
    reportLeft(*outbox, 0);
    return 0;
  }
  if (exec::dryRun) {
    const std::size_t n = outbox->list().size();
    exec::say("DRY RUN: {} payload(s) en attente non envoyé(s).\n", n);
    return n;
  }
  boundOutbox(*outbox, outboxLimits(backend.outbox), std::time(nullptr));
  auto send = senderFor(backend, deadline);
  if (!send) {
    exec::say("WARN: payloads en attente non envoyés : {}\n", send.error());
    const std::size_t left = outbox->list(/*report=*/false).size();
    reportLeft(*outbox, left);
    return left;
  }
  const RoundOutcome r = sendRound(*outbox, send.value());
  if (r.stoppedBy) {
    exec::say("INFO: envoi arrêté au payload en attente {} ({}) : le reste attend\n", r.stoppedAt,
              outcomeText(r.stoppedBy));
  }
  const std::size_t left = outbox->list(/*report=*/false).size();
  reportLeft(*outbox, left);
  return left;
}

std::size_t listQueued(const std::string& payloadDir, bool json, std::string& jsonOut) {
  bool unusable = false;
  const std::optional<Outbox> outbox = existingOutbox(payloadDir, unusable);
  std::size_t n = 0;
  jsonOut.assign(1, '[');
  if (outbox) {
    for (const Waiting& w : outbox->list()) {
      auto d = outbox->describe(w);
      if (!d) {
        exec::say("WARN: Payload en attente ignoré : {}\n", d.error());
        continue;
      }
      ++n;
      if (!json) {
        exec::say("{} {} {} {}\n", d->collectedAt, w.key, d->bytes, d->path);
        continue;
      }
      jsonOut += n == 1 ? "\n  " : ",\n  ";
      jsonOut += fmt::format(R"({{"collected_at": "{}", "key": "{}", "bytes": {}, "file": )",
                             d->collectedAt, w.key, d->bytes);
      payload::appendJsonString(jsonOut, d->path);
      jsonOut += "}";
    }
  }
  jsonOut += n > 0 ? "\n]" : "]";
  return unusable ? std::max<std::size_t>(n, 1) : n;
}

}  // namespace deliver
