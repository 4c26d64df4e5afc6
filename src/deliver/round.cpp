#include "deliver/round.h"

#include <fmt/format.h>

#include "exec/console.h"
#include "exec/context.h"
#include "exec/debug_log.h"
#include "exec/text.h"

namespace deliver {

bool refusedForGood(const Attempt& a) {
  if (a.status < 400 || a.status > 499) return false;
  switch (a.status) {
    case 401:  // the token, not the document
    case 403:
    case 408:  // the backend was busy or slow
    case 429:
    case 404:  // the URL's path, not the document: a typo in a drop-in or a proxy under
    case 405:  // maintenance would otherwise empty the whole outbox, one document at a time
    case 410:
      return false;
    default:
      return true;
  }
}

namespace {

void reportQueued(const Waiting& w, const Attempt& last) {
  if (last.accepted()) {
    exec::say("INFO: Payload en attente envoyé : {}\n", w.name);
  } else {
    exec::say("WARN: Payload en attente refusé par le backend (FAIL {}), supprimé : {}\n",
              last.status, w.name);
  }
}

}  // namespace

RoundOutcome sendRound(const Outbox& outbox, const SendDocument& send, const std::string& own) {
  RoundOutcome r;
  for (const Waiting& w : outbox.list()) {
    if (exec::interruptSignal() != 0) {
      r.stopped = true;
      return r;
    }
    auto doc = outbox.read(w);
    if (!doc) {
      exec::say("WARN: Payload en attente ignoré : {}\n", doc.error());
      continue;
    }
    const Delivery d = send(doc.value(), w.key);
    const bool mine = w.name == own;
    if (mine) r.ownLast = d.last;
    if (d.last.accepted() || refusedForGood(d.last)) {
      outbox.remove(w);
      ++(d.last.accepted() ? r.delivered : r.refused);
      if (mine) r.own = d.last.accepted() ? Fate::Delivered : Fate::Refused;
      if (!mine) reportQueued(w, d.last);
      continue;
    }
    if (mine) r.own = Fate::Kept;
    r.stopped = true;
    r.stoppedAt = w.key;
    r.stoppedBy = d.last;
    exec::debugf("Envoi des payloads en attente arrêté à {} : le backend n'en prend pas", w.name);
    return r;
  }
  return r;
}

}  // namespace deliver
