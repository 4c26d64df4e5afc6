#include "deliver/round.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "exec/console.h"
#include "exec/context.h"
#include "exec/debug_log.h"
#include "exec/text.h"

namespace deliver {

namespace {

constexpr long kTooLarge = 413;

}  // namespace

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
    case kTooLarge:  // a proxy's body limit, which a later configuration may lift
      return false;
    default:
      return true;
  }
}

std::string outcomeText(const std::optional<Attempt>& a) {
  if (!a) return "interrompu";
  return a->answered() ? fmt::format("FAIL {}", a->status) : a->failure.text;
}

namespace {

// One document of the round: a waiting file, or this run's document held in memory.
struct Item {
  const Waiting* waiting = nullptr;
  std::string key;
  bool own = false;
};

struct Round {
  const Outbox* outbox;
  const SendDocument& send;
  const OwnDocument* own;
  RoundOutcome r{};
  bool posted = false;   // the round's first POST is made
  bool refused = false;  // a final refusal removed a document already

  // Gives false when the round ends at this document.
  bool sendOne(const Item& item) {
    std::string read;
    const std::string* body = nullptr;
    if (item.waiting != nullptr) {
      auto doc = outbox->read(*item.waiting);
      if (!doc) {
        exec::say("WARN: Payload en attente ignoré : {}\n", doc.error());
        return true;
      }
      read = std::move(doc).value();
      body = &read;
    } else {
      body = own->body;
    }
    const Delivery d = send(*body, item.key, /*bounded=*/posted);
    if (d.attempts == 0) return stop(item, RoundEnd::Deadline, std::nullopt);
    posted = true;
    if (item.own) r.ownLast = d.last;
    const Attempt& last = d.last;
    if (last.accepted()) {
      remove(item);
      ++r.delivered;
      if (item.own) r.own = Fate::Delivered;
      if (!item.own) exec::say("INFO: Payload en attente envoyé : {}\n", item.waiting->name);
      return true;
    }
    if (refusedForGood(last) && !refused) {
      refused = true;
      remove(item);
      ++r.dropped;
      if (item.own) r.own = Fate::Dropped;
      if (!item.own) {
        exec::say("WARN: Payload en attente refusé par le backend (FAIL {}), supprimé : {}\n",
                  last.status, item.waiting->name);
      }
      return true;
    }
    if (item.own) r.own = keptOrNot(item);
    if (refusedForGood(last)) {
      // Two documents refused for good in one round: the path to the backend refuses (a proxy
      // speaking another protocol), which says nothing against the documents.
      exec::say(
          "WARN: second refus définitif de la tournée (FAIL {}, clé {}) : envoi arrêté, le "
          "reste attend\n",
          last.status, item.key);
      return stop(item, RoundEnd::SecondRefusal, last);
    }
    if (last.status == kTooLarge) {
      if (!item.own) {
        exec::say(
            "WARN: Payload en attente trop volumineux pour le backend (FAIL 413), gardé : {}\n",
            item.waiting->name);
      }
      return true;
    }
    return stop(item, d.interrupted ? RoundEnd::Interrupted : RoundEnd::Stopped, last);
  }

  Fate keptOrNot(const Item& item) const {
    return item.waiting != nullptr ? Fate::Kept : Fate::Undelivered;
  }

  void remove(const Item& item) const {
    if (item.waiting != nullptr) outbox->remove(*item.waiting);
  }

  bool stop(const Item& item, RoundEnd why, std::optional<Attempt> by) {
    r.end = why;
    r.stoppedAt = item.key;
    r.stoppedBy = std::move(by);
    exec::debugf("Tournée d'envoi arrêtée à {} : {}", item.key, outcomeText(r.stoppedBy));
    return false;
  }
};

}  // namespace

RoundOutcome sendRound(const Outbox* outbox, const SendDocument& send, const OwnDocument* own) {
  Round round{.outbox = outbox, .send = send, .own = own};
  const std::vector<Waiting> waiting = outbox != nullptr ? outbox->list() : std::vector<Waiting>{};
  std::vector<Item> items;
  bool ownListed = false;
  for (const Waiting& w : waiting) {
    const bool mine = own != nullptr && !own->name.empty() && w.name == own->name;
    ownListed = ownListed || mine;
    items.push_back({.waiting = &w, .key = w.key, .own = mine});
  }
  if (own != nullptr && !ownListed) {
    // Not in the outbox (it could not keep it, or it went away): sent from memory, last.
    items.push_back({.waiting = nullptr, .key = own->key, .own = true});
    round.r.own = Fate::Undelivered;
  }
  for (const Item& item : items) {
    if (exec::interruptSignal() != 0) {
      round.r.end = RoundEnd::Interrupted;
      break;
    }
    if (!round.sendOne(item)) break;
  }
  return round.r;
}

}  // namespace deliver
