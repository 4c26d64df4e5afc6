// -send-queued and -list-queued: the outbox alone, without a run of its own.
#include <fmt/format.h>

#include <optional>

#include "deliver/outbox.h"
#include "deliver/round.h"
#include "deliver/submit.h"
#include "exec/console.h"
#include "exec/switches.h"
#include "exec/text.h"

namespace deliver {
namespace {

// The outbox as it stands: a missing one is empty (nothing is created for a look), one that
// cannot be used gives a WARN and sets `unusable`.
std::optional<Outbox> existingOutbox(const std::string& payloadDir, bool lookOnly, bool& unusable) {
  auto opened = Outbox::openExisting(payloadDir, lookOnly);
  // Three outcomes share two values: a missing outbox is a success holding nothing, so only this
  // flag lets a caller that gets nullopt tell it from one that failed to open.
  unusable = !opened;
  if (!opened) {
    exec::say("WARN: file d'attente inutilisable : {}\n", opened.error());
    return std::nullopt;
  }
  return std::move(opened).value();
}

void reportLeft(const std::string& outbox, std::size_t left) {
  if (left == 0) {
    exec::say("INFO: file d'attente vide : {}\n", outbox);
  } else {
    exec::say("WARN: {} payload(s) toujours en attente dans {}\n", left, outbox);
  }
}

}  // namespace

QueueReport sendQueued(const config::Backend& backend, const std::string& payloadDir,
                       const exec::Context& deadline) {
  QueueReport q{.outbox = outboxPath(payloadDir)};
  const std::optional<Outbox> outbox = existingOutbox(payloadDir, /*lookOnly=*/false, q.unusable);
  if (!outbox) {
    if (!q.unusable) reportLeft(q.outbox, 0);
    return q;
  }
  q.outbox = outbox->path();
  // Silent about foreign entries: the dry run's listing and sendRound's own give those WARN lines.
  if (outbox->list(/*report=*/false).empty()) {
    reportLeft(q.outbox, 0);
    return q;
  }
  // Returns ahead of the bounds as well as the sends, so a dry run drops no document.
  if (exec::dryRun) {
    q.queued = outbox->list().size();
    exec::say("DRY RUN: {} payload(s) en attente non envoyé(s).\n", q.queued);
    return q;
  }
  // Runs before the sender is built, so the bounds apply even when no sender can be had. Without a
  // `keep` name, no document is exempt.
  boundOutbox(*outbox, outboxLimits(backend.outbox), std::time(nullptr));
  auto send = senderFor(backend, deadline);
  if (!send) {
    exec::say("WARN: payloads en attente non envoyés : {}\n", send.error());
  } else {
    q.round = sendRound(&*outbox, send.value());
    // A second refusal has already had its WARN inside the round. A deadline stop carries no
    // attempt, for which outcomeText would say "interrompu", hence its own text.
    if (q.round.end == RoundEnd::Stopped || q.round.end == RoundEnd::Deadline) {
      exec::say("WARN: envoi arrêté au payload en attente {} ({}) : le reste attend\n",
                q.round.stoppedAt,
                q.round.end == RoundEnd::Deadline ? std::string("délai de l'exécution atteint")
                                                  : outcomeText(q.round.stoppedBy));
    }
  }
  // Counted afresh from the directory, since the round's figures omit what the bounds dropped: 5
  // waiting, 1 dropped by age, 2 delivered gives 2, not 3.
  q.queued = outbox->list(/*report=*/false).size();
  reportLeft(q.outbox, q.queued);
  return q;
}

QueueListing listQueued(const std::string& payloadDir) {
  QueueListing l{.outbox = outboxPath(payloadDir)};
  const std::optional<Outbox> outbox = existingOutbox(payloadDir, /*lookOnly=*/true, l.unusable);
  if (!outbox) return l;
  l.outbox = outbox->path();
  for (const Waiting& w : outbox->list()) {
    auto d = outbox->describe(w);
    // One unreadable document costs its own entry only, so the listing can be shorter than the
    // count sendQueued reports.
    if (!d) {
      exec::say("WARN: Payload en attente ignoré : {}\n", d.error());
      continue;
    }
    l.documents.push_back({.collected_at = d->collectedAt,
                           .queued_at = d->queuedAt,
                           .key = w.key,
                           .bytes = d->bytes,
                           .file = d->path});
  }
  return l;
}

}  // namespace deliver
