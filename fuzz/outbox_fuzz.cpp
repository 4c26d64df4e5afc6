// What the outbox directory holds: a file's name (the first line of the input) and the document
// in it (the rest), read back through the checks a waiting document passes.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "deliver/outbox.h"
#include "fuzz_input.h"
#include "payload/time_text.h"

namespace {

// The name's parts must give the name back: two names can never be one document.
void checkName(std::string_view name) {
  const auto w = deliver::parseWaitingName(name);
  if (!w) return;
  if (w->key.size() != 36 || name.find(w->key) == std::string_view::npos) __builtin_trap();
  if (w->sequence > 0 && fmt::format("{:016}-{}.json", w->sequence, w->key) != name) {
    __builtin_trap();
  }
  if (w->sequence == 0 && !payload::parseUtcSeconds(w->stampTime)) __builtin_trap();
}

void checkTime(std::string_view doc) {
  const auto at = payload::collectedAtOf(doc);
  if (!at) return;
  const auto t = payload::parseUtcSeconds(*at);
  if (!t || payload::utcSeconds(*t) != *at) __builtin_trap();
}

// A directory of the target's own, removed when the fuzzer exits.
class ScratchDir {
 public:
  ScratchDir() {
    // On tmpfs the fsyncs of each write cost nothing: the target runs a hundred times faster.
    char tmpl[] = "/dev/shm/outbox-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const deliver::Outbox& scratchOutbox() {
  static const ScratchDir dir;
  static const deliver::Outbox outbox = deliver::Outbox::open(dir.path()).value();
  return outbox;
}

// Written as the client writes it, the document reads back whole, with a valid time.
void checkReadBack(const std::string& doc) {
  const deliver::Outbox& outbox = scratchOutbox();
  auto added = outbox.add(doc, "0b9c1f8e-3d2a-4c5b-9e7f-112233445566");
  if (!added) return;
  auto body = outbox.read(*added);
  auto d = outbox.describe(*added);
  outbox.remove(*added);
  if (!body || *body != doc || !d || d->bytes != static_cast<std::int64_t>(doc.size())) {
    __builtin_trap();
  }
  if (!payload::parseUtcSeconds(d->collectedAt)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzinput::text(data, size);
  const std::size_t eol = in.find('\n');
  checkName(in.substr(0, eol));
  const std::string_view doc = eol == std::string_view::npos ? "" : in.substr(eol + 1);
  checkTime(doc);
  checkReadBack(std::string(doc));
  return 0;
}
