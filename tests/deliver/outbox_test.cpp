// The outbox on disk: private files in a private directory, oldest first, byte for byte; what
// another user may have prepared there is refused or left alone; the rounds of resends against a
// real loopback backend.
#include "deliver/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "deliver/round.h"
#include "deliver/submit.h"
#include "payload/time_text.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

deliver::Outbox openIn(const std::string& dir) {
  auto opened = deliver::Outbox::open(dir);
  EXPECT_TRUE(opened.ok()) << opened.error();
  return std::move(opened).value();
}

// Sends to `url` once per document (no retries), as a run without backend.http would.
deliver::SendDocument sendTo(const std::string& url) {
  return [url](const std::string& body, const std::string& key, bool bounded) {
    return deliver::retrySend(
        [&](deliver::Millis t) { return deliver::postPayload(url, "tok", body, key, t); },
        deliver::RetryPolicy{}, exec::Context::background(), {}, bounded);
  };
}

TEST(Outbox, KeepsDocumentsPrivatelyOldestFirstByteForByte) {
  TempDir dir;
  const mode_t oldMask = umask(0);  // the modes must not depend on the umask being strict
  const deliver::Outbox outbox = openIn(dir / "state/deeper");
  umask(oldMask);
  EXPECT_EQ(outbox.path(), dir / "state/deeper/outbox");
  EXPECT_EQ(modeOf(outbox.path()), 0700u);
  const std::vector<std::string> bodies = {"{\"n\": 1}", std::string("a\0b\xff\n", 5),
                                           std::string(3 << 20, 'x')};
  std::vector<std::string> keys;
  for (const auto& body : bodies) {
    keys.push_back(deliver::newIdempotencyKey());
    auto added = outbox.add(body, keys.back());
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ(modeOf(outbox.pathOf(added.value())), 0600u);
    EXPECT_EQ(added->key, keys.back());
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 3u);
  const auto waiting = outbox.list();
  ASSERT_EQ(waiting.size(), 3u);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i].key, keys[i]);
    auto body = outbox.read(waiting[i]);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body.value(), bodies[i]);
  }
  // Nothing but the documents: the temporary names are gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outbox.path()), {}), 3);
  testing::internal::CaptureStdout();
  deliver::boundOutbox(outbox, {.maxDocuments = 1}, time(nullptr));
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "WARN: file d'attente pleine (1 au plus), les plus anciens : 2 payload(s) "
                "supprimé(s) : " +
                keys[0] + " ("),
            std::string::npos);
  ASSERT_EQ(outbox.list().size(), 1u);
  EXPECT_EQ(outbox.list()[0].key, keys[2]);
  outbox.remove(outbox.list()[0]);
  EXPECT_TRUE(outbox.list().empty());
}

TEST(Outbox, KeysAreRandomVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string k = deliver::newIdempotencyKey();
    ASSERT_EQ(k.size(), 36u);
    EXPECT_EQ(k[14], '4') << k;
    EXPECT_NE(std::string("89ab").find(k[19]), std::string::npos) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Outbox, DirectoryOthersMayHavePrepared) {
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    std::function<void(const std::string& payloadDir)> prepare;
    bool opens;
    bool needsRoot;
  } kCases[] = {
      {"outbox a link to a directory of ours",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/elsewhere");
         std::filesystem::create_directory_symlink(d + "/elsewhere", d + "/outbox");
       },
       false, false},
      {"payload directory writable by all, not sticky",
       [](const std::string& d) { chmod(d.c_str(), 0777); }, false, false},
      {"outbox of another user",
       [](const std::string& d) {
         mkdir((d + "/outbox").c_str(), 0700);
         EXPECT_EQ(chown((d + "/outbox").c_str(), 65534, 65534), 0);
       },
       false, true},
      {"payload directory of another user, sticky and writable by all",
       [](const std::string& d) {
         chmod(d.c_str(), 01777);
         EXPECT_EQ(chown(d.c_str(), 65534, 65534), 0);
       },
       false, true},
      {"outbox of ours open to the group: made private",
       [](const std::string& d) { mkdir((d + "/outbox").c_str(), 0750); }, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      std::cout << "skipped (needs root to give files to another user): " << c.name << "\n";
      continue;
    }
    TempDir dir;
    const std::string payloadDir = dir / "p";
    std::filesystem::create_directory(payloadDir);
    c.prepare(payloadDir);
    auto opened = deliver::Outbox::open(payloadDir);
    EXPECT_EQ(opened.ok(), c.opens) << (opened.ok() ? "" : opened.error());
    if (opened.ok()) {
      EXPECT_EQ(modeOf(payloadDir + "/outbox"), 0700u);
    } else {
      EXPECT_NE(opened.error().find(payloadDir), std::string::npos) << opened.error();
    }
    chmod(payloadDir.c_str(), 0700);  // so that the scratch directory goes
  }
}

TEST(Outbox, FilesFailingTheChecksAreLeftAloneUnsent) {
  testsupport::clearProxyEnv();
  HttpServer backend(Reply::with(201));
  TempDir dir;
  const deliver::Outbox outbox = openIn(dir.path());
  const std::string good = deliver::newIdempotencyKey();
  ASSERT_TRUE(outbox.add("{\"good\": true}", good).ok());
  const std::string o = outbox.path() + "/";
  auto named = [](const std::string& key) { return "20260101T000000.000000Z-" + key + ".json"; };
  struct Bad {
    const char* what;
    std::string name;
  };
  const std::vector<Bad> bad = {
      {"readable by others", named(deliver::newIdempotencyKey())},
      {"a link", named(deliver::newIdempotencyKey())},
      {"two links", named(deliver::newIdempotencyKey())},
      {"a FIFO", named(deliver::newIdempotencyKey())},
  };
  testsupport::writeFile(dir / "secret", "{\"secret\": 1}", 0600);
  testsupport::writeFile(o + bad[0].name, "{\"shared\": 1}", 0644);
  ASSERT_EQ(symlink((dir / "secret").c_str(), (o + bad[1].name).c_str()), 0);
  ASSERT_EQ(link((dir / "secret").c_str(), (o + bad[2].name).c_str()), 0);
  ASSERT_EQ(mkfifo((o + bad[3].name).c_str(), 0600), 0);
  testsupport::writeFile(o + "notes.txt", "hello", 0600);
  // A temporary file of a write cut short an hour ago goes; a fresh one may be a write under way.
  testsupport::writeFile(o + ".tmp-stale", "{", 0600);
  testsupport::writeFile(o + ".tmp-fresh", "{", 0600);
  const struct timeval old[2] = {{.tv_sec = time(nullptr) - 7200, .tv_usec = 0},
                                 {.tv_sec = time(nullptr) - 7200, .tv_usec = 0}};
  ASSERT_EQ(utimes((o + ".tmp-stale").c_str(), old), 0);

  testing::internal::CaptureStdout();
  (void)deliver::sendRound(&outbox, sendTo(backend.url("/api/benchmark")));
  const std::string out = testing::internal::GetCapturedStdout();

  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u) << out;
  EXPECT_EQ(requests[0].body, "{\"good\": true}");
  EXPECT_EQ(requests[0].header("Idempotency-Key"), good);
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_NE(out.find("WARN: Payload en attente ignoré : " + o + b.name + " : "),
              std::string::npos)
        << out;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(o + b.name)));
  }
  EXPECT_NE(
      out.find("WARN: fichier inattendu laissé dans la file d'attente : " + o + "notes.txt\n"),
      std::string::npos)
      << out;
  EXPECT_TRUE(std::filesystem::exists(o + "notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(o + ".tmp-stale"));
  EXPECT_TRUE(std::filesystem::exists(o + ".tmp-fresh"));
  EXPECT_EQ(testsupport::readFile(dir / "secret"), "{\"secret\": 1}");
}

// Three waiting documents, each answered with its own status: what leaves the outbox, what is
// tried, and where the round ends.
TEST(Outbox, RoundOfResends) {
  testsupport::clearProxyEnv();
  using deliver::RoundEnd;
  const struct {
    const char* name;
    std::vector<int> answers;  // per document, oldest first
    std::vector<bool> left;    // per document: still waiting afterwards
    std::size_t posts;
    RoundEnd end;
    const char* line;  // printed
  } kCases[] = {
      {"all taken", {201, 201, 201}, {false, false, false}, 3, RoundEnd::Done, ""},
      {"one refused for good goes, with a WARN",
       {400, 201, 201},
       {false, false, false},
       3,
       RoundEnd::Done,
       "WARN: Payload en attente refusé par le backend (FAIL 400), supprimé : "},
      // An intermediary that answers 400 to everything (plain HTTP to an HTTPS port) costs one
      // document, not the outbox.
      {"two refused for good in a row: the second stays, the round ends",
       {400, 400, 201},
       {false, true, true},
       2,
       RoundEnd::SecondRefusal,
       "WARN: second refus définitif de la tournée (FAIL 400, clé "},
      {"a second final refusal later in the round ends it too",
       {422, 201, 400},
       {false, false, true},
       3,
       RoundEnd::SecondRefusal,
       "WARN: second refus définitif de la tournée (FAIL 400, clé "},
      // A proxy's body limit: the document stays for a configuration that lifts it, and the
      // smaller ones behind it go on.
      {"413 keeps the document and goes on",
       {413, 201, 413},
       {true, false, true},
       3,
       RoundEnd::Done,
       "WARN: Payload en attente trop volumineux pour le backend (FAIL 413), gardé : "},
      // A refused token, a busy backend or an endpoint that is not there says nothing against
      // the document: every one would get the same answer.
      {"401", {401, 201, 201}, {true, true, true}, 1, RoundEnd::Stopped, ""},
      {"403", {403, 201, 201}, {true, true, true}, 1, RoundEnd::Stopped, ""},
      {"408", {408, 201, 201}, {true, true, true}, 1, RoundEnd::Stopped, ""},
      {"429", {429, 201, 201}, {true, true, true}, 1, RoundEnd::Stopped, ""},
      {"404", {404, 201, 201}, {true, true, true}, 1, RoundEnd::Stopped, ""},
      {"405", {405, 201, 201}, {true, true, true}, 1, RoundEnd::Stopped, ""},
      {"410", {410, 201, 201}, {true, true, true}, 1, RoundEnd::Stopped, ""},
      {"503", {503, 201, 201}, {true, true, true}, 1, RoundEnd::Stopped, ""},
      {"302", {302, 201, 201}, {true, true, true}, 1, RoundEnd::Stopped, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const deliver::Outbox outbox = openIn(dir.path());
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      keys.push_back(deliver::newIdempotencyKey());
      ASSERT_TRUE(outbox.add("{\"n\": " + std::to_string(i) + "}", keys.back()).ok());
    }
    HttpServer backend([&](const RecordedRequest& r) {
      const auto at = std::find(keys.begin(), keys.end(), r.header("Idempotency-Key"));
      return Reply::with(c.answers[static_cast<std::size_t>(at - keys.begin())]);
    });
    testing::internal::CaptureStdout();
    const deliver::RoundOutcome r =
        deliver::sendRound(&outbox, sendTo(backend.url("/api/benchmark")));
    const std::string out = testing::internal::GetCapturedStdout();
    std::set<std::string> waiting;
    for (const auto& w : outbox.list()) waiting.insert(w.key);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(waiting.count(keys[i]) == 1, c.left[i]) << i;
    }
    EXPECT_EQ(backend.requests().size(), c.posts);
    EXPECT_EQ(r.end, c.end);
    if (*c.line != '\0') {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    if (c.end == RoundEnd::Stopped) {
      EXPECT_EQ(out, "");  // the caller names the status and key
      EXPECT_EQ(r.stoppedAt, keys[0]);
      ASSERT_TRUE(r.stoppedBy);
      EXPECT_EQ(r.stoppedBy->status, c.answers[0]);
    }
  }
}

// Names of the earlier version (a UTC time) and numbered names; anything else is no document.
TEST(Outbox, NamesAndTheirOrder) {
  const std::string k = "0b9c1f8e-3d2a-4c5b-9e7f-112233445566";
  const struct {
    std::string name;
    bool valid;
    std::uint64_t sequence;
    const char* stamp;
  } kCases[] = {
      {"0000000000000001-" + k + ".json", true, 1, ""},
      {"0000000000012345-" + k + ".json", true, 12345, ""},
      {"20261221T180130.123456Z-" + k + ".json", true, 0, "2026-12-21T18:01:30Z"},
      {"0000000000000000-" + k + ".json", false, 0, ""},         // sequences start at 1
      {"000000000000001-" + k + ".json", false, 0, ""},          // one digit short
      {"00000000000000a1-" + k + ".json", false, 0, ""},         // not a number
      {"20261321T180130.123456Z-" + k + ".json", false, 0, ""},  // month 13
      {"20260230T180130.123456Z-" + k + ".json", false, 0, ""},  // 30 February
      {"0000000000000001-" + k + ".jsonx", false, 0, ""},
      {"0000000000000001-0B9C1F8E-3D2A-4C5B-9E7F-112233445566.json", false, 0, ""},
      {"0000000000000001_" + k + ".json", false, 0, ""},
      {".json", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto w = deliver::parseWaitingName(c.name);
    ASSERT_EQ(w.has_value(), c.valid);
    if (!w) continue;
    EXPECT_EQ(w->key, k);
    EXPECT_EQ(w->sequence, c.sequence);
    EXPECT_EQ(w->stampTime, c.stamp);
  }
  // Documents of the earlier version go first, by time; numbered ones by number, not by text.
  std::vector<deliver::Waiting> names;
  for (const char* n : {"0000000000000010-", "20261221T180130.123456Z-", "0000000000000009-",
                        "20250101T000000.000000Z-"}) {
    names.push_back(*deliver::parseWaitingName(n + k + ".json"));
  }
  std::sort(names.begin(), names.end(), deliver::sendsBefore);
  EXPECT_EQ(names[0].stampTime, "2025-01-01T00:00:00Z");
  EXPECT_EQ(names[1].stampTime, "2026-12-21T18:01:30Z");
  EXPECT_EQ(names[2].sequence, 9u);
  EXPECT_EQ(names[3].sequence, 10u);
}

// The next number comes from the names there: a document queued after a clock stepped back, or
// after one of the earlier version, still sends last; the time of measurement is read from the
// document, else from the earlier name, else from the file's mtime.
TEST(Outbox, SequenceIgnoresTheClockAndTimesOfMeasurement) {
  TempDir dir;
  const deliver::Outbox outbox = openIn(dir.path());
  const std::string legacy = deliver::newIdempotencyKey(), old = deliver::newIdempotencyKey();
  testsupport::writeFile(outbox.path() + "/20301231T235959.000000Z-" + legacy + ".json",
                         "{\n  \"device_identifier\": \"a\"\n}", 0600);
  testsupport::writeFile(outbox.path() + "/0000000000000041-" + old + ".json", "{}", 0600);
  const struct timeval at[2] = {{.tv_sec = 1798761600, .tv_usec = 0},
                                {.tv_sec = 1798761600, .tv_usec = 0}};  // 2027-01-01T00:00:00Z
  ASSERT_EQ(utimes((outbox.path() + "/0000000000000041-" + old + ".json").c_str(), at), 0);
  // The last number there is: no name a listing would not read.
  {
    TempDir full;
    const deliver::Outbox last = openIn(full.path());
    testsupport::writeFile(last.path() + "/9999999999999999-" + old + ".json", "{}", 0600);
    EXPECT_FALSE(last.add("{}", deliver::newIdempotencyKey()).ok());
    EXPECT_EQ(last.list().size(), 1u);
  }
  const std::string fresh = deliver::newIdempotencyKey();
  const std::string doc =
      "{\n  \"raw_info\": {\n    \"x\": \"\\n  \\\"collected_at\\\": "
      "\\\"1999-01-01T00:00:00Z\\\"\"\n  },\n"
      "  \"collected_at\": \"2027-01-02T07:40:00Z\"\n}";
  auto added = outbox.add(doc, fresh);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->sequence, 42u);
  const auto waiting = outbox.list();
  ASSERT_EQ(waiting.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {legacy, "2030-12-31T23:59:59Z"},
      {old, "2027-01-01T00:00:00Z"},
      {fresh, "2027-01-02T07:40:00Z"}};
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(i);
    auto d = outbox.describe(waiting[i]);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(waiting[i].key, expected[i].first);
    EXPECT_EQ(d->collectedAt, expected[i].second);
  }
}

// Each bound drops the oldest first, never this run's document, with one WARN naming each
// document's key and time of measurement. Ages count from when each was queued (its file's
// mtime): every document here was measured under a clock years behind.
TEST(Outbox, Bounds) {
  const std::time_t now = 1798761600;  // 2027-01-01T00:00:00Z
  const std::string measured = "2001-01-01T00:00:00Z";
  auto doc = [&](std::size_t pad) {
    return "{\n  \"pad\": \"" + std::string(pad, 'x') + "\",\n  \"collected_at\": \"" + measured +
           "\"\n}";
  };
  const struct {
    const char* name;
    deliver::OutboxLimits limits;
    std::vector<std::size_t> dropped;  // indexes, oldest first
    const char* warn;
  } kCases[] = {
      {"within every bound", {.maxAgeDays = 100}, {}, ""},
      {"older than the age bound", {.maxAgeDays = 30}, {0}, "en attente depuis plus de 30 jours"},
      {"beyond the count",
       {.maxDocuments = 2, .maxAgeDays = 100},
       {0, 1},
       "file d'attente pleine (2 au plus)"},
      {"beyond the bytes", {.maxBytes = 2500, .maxAgeDays = 100}, {0, 1}, "au-delà de 2500 octets"},
      {"this run's document stays, whatever its size",
       {.maxBytes = 10, .maxAgeDays = 100},
       {0, 1, 2},
       "octets"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const deliver::Outbox outbox = openIn(dir.path());
    const std::vector<std::string> times = {"2026-11-01T00:00:00Z", "2026-12-20T00:00:00Z",
                                            "2026-12-30T00:00:00Z", "2027-01-01T00:00:00Z"};
    std::vector<deliver::Waiting> added;
    for (const auto& t : times) {
      added.push_back(outbox.add(doc(1000), deliver::newIdempotencyKey()).value());
      const struct timeval at[2] = {{.tv_sec = *payload::parseUtcSeconds(t), .tv_usec = 0},
                                    {.tv_sec = *payload::parseUtcSeconds(t), .tv_usec = 0}};
      ASSERT_EQ(utimes(outbox.pathOf(added.back()).c_str(), at), 0);
    }
    testing::internal::CaptureStdout();
    deliver::boundOutbox(outbox, c.limits, now, added.back().name);
    const std::string out = testing::internal::GetCapturedStdout();
    std::set<std::string> left;
    for (const auto& w : outbox.list()) left.insert(w.key);
    for (std::size_t i = 0; i < added.size(); ++i) {
      const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end();
      EXPECT_EQ(left.count(added[i].key), dropped ? 0u : 1u) << i;
      EXPECT_EQ(out.find(added[i].key + " (" + measured + ")") != std::string::npos, dropped)
          << out;
    }
    EXPECT_EQ(out.empty(), c.dropped.empty()) << out;
    if (!c.dropped.empty()) {
      EXPECT_TRUE(out.starts_with("WARN: ")) << out;
      EXPECT_NE(out.find(c.warn), std::string::npos) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }
}

}  // namespace
