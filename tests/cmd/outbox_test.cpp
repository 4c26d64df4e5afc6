// The outbox on disk: private files in a private directory, oldest first, byte for byte; what
// another user may have prepared there is refused or left alone; the rounds of resends against a
// real loopback backend.
#include "cmd/outbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "cmd/submit.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TempDir;

// Uses lstat, so a link would show its own mode and not that of its target. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so 0700 also means that none of those is
// set. After a failed lstat the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

cmd::Outbox openIn(const std::string& dir) {
  auto opened = cmd::Outbox::open(dir);
  EXPECT_TRUE(opened.ok()) << opened.error();
  return std::move(opened).value();
}

// Sends to `url` once per document (no retries), as a run without backend.http would.
cmd::SendDocument sendTo(const std::string& url) {
  // The returned function outlives this call, so it holds its own copy of url. The inner lambda
  // refers to body and key by reference, which holds only while deliver is running.
  return [url](const std::string& body, const std::string& key) {
    return cmd::deliver([&](cmd::Millis t) { return cmd::postPayload(url, "tok", body, key, t); },
                        cmd::RetryPolicy{}, exec::Context::background());
  };
}

TEST(Outbox, KeepsDocumentsPrivatelyOldestFirstByteForByte) {
  TempDir dir;
  const mode_t oldMask = umask(0);  // the modes must not depend on the umask being strict
  // Neither "state" nor "deeper" exists yet: open has to create both levels as well as the outbox
  // itself.
  const cmd::Outbox outbox = openIn(dir / "state/deeper");
  umask(oldMask);
  EXPECT_EQ(outbox.path(), dir / "state/deeper/outbox");
  EXPECT_EQ(modeOf(outbox.path()), 0700u);
  // The second body needs its length of 5 spelled out, as a C string would end at the NUL after
  // "a". The third is 3 << 20 = 3145728 bytes, too much to count on a single read or write.
  const std::vector<std::string> bodies = {"{\"n\": 1}", std::string("a\0b\xff\n", 5),
                                           std::string(3 << 20, 'x')};
  std::vector<std::string> keys;
  for (const auto& body : bodies) {
    keys.push_back(cmd::newIdempotencyKey());
    auto path = outbox.add(body, keys.back());
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(modeOf(path.value()), 0600u);
    EXPECT_NE(path.value().find(keys.back()), std::string::npos);
  }
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 3u);
  const auto waiting = outbox.list();
  ASSERT_EQ(waiting.size(), 3u);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    // The keys are random, so this match with the order of the add calls cannot come from sorting
    // by key.
    EXPECT_EQ(waiting[i].key, keys[i]);
    auto body = outbox.read(waiting[i]);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body.value(), bodies[i]);
  }
  // Nothing but the documents: the temporary names are gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outbox.path()), {}), 3);
  // Three wait and one may stay, so bound reports 2 removed. The survivor must be the newest,
  // keys[2].
  EXPECT_EQ(outbox.bound(1), 2u);
  ASSERT_EQ(outbox.list().size(), 1u);
  EXPECT_EQ(outbox.list()[0].key, keys[2]);
  outbox.remove(outbox.list()[0]);
  EXPECT_TRUE(outbox.list().empty());
}

TEST(Outbox, KeysAreRandomVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string k = cmd::newIdempotencyKey();
    // 32 hexadecimal digits and 4 hyphens. An ASSERT, since the two indexes below need the full
    // length: 14 is the version digit, and 19 the variant digit, which is 8, 9, a or b.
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
    // Runs on an existing, empty payload directory before open sees it, and sets up the one thing
    // the row is about.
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
         // Unlike the second row this directory is sticky, yet the sticky bit does not make
         // another user's directory acceptable.
         chmod(d.c_str(), 01777);
         EXPECT_EQ(chown(d.c_str(), 65534, 65534), 0);
       },
       false, true},
      {"outbox of ours open to the group: made private",
       [](const std::string& d) { mkdir((d + "/outbox").c_str(), 0750); }, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Skips the row and not the test, so an ordinary user still gets the cases that need no chown.
    if (c.needsRoot && !root) {
      std::cout << "skipped (needs root to give files to another user): " << c.name << "\n";
      continue;
    }
    TempDir dir;
    const std::string payloadDir = dir / "p";
    std::filesystem::create_directory(payloadDir);
    c.prepare(payloadDir);
    auto opened = cmd::Outbox::open(payloadDir);
    // This also fails when open succeeds against expectation; there is no error to print then,
    // hence the choice in the message.
    EXPECT_EQ(opened.ok(), c.opens) << (opened.ok() ? "" : opened.error());
    if (opened.ok()) {
      EXPECT_EQ(modeOf(payloadDir + "/outbox"), 0700u);
    } else {
      // A refusal has to name the place, so that the user can tell which directory to look at.
      EXPECT_NE(opened.error().find(payloadDir), std::string::npos) << opened.error();
    }
    chmod(payloadDir.c_str(), 0700);  // so that the scratch directory goes
  }
}

TEST(Outbox, FilesFailingTheChecksAreLeftAloneUnsent) {
  // The backend listens on loopback; a proxy setting taken from the environment could send the
  // requests elsewhere.
  testsupport::clearProxyEnv();
  HttpServer backend(Reply::with(201));
  TempDir dir;
  const cmd::Outbox outbox = openIn(dir.path());
  const std::string good = cmd::newIdempotencyKey();
  ASSERT_TRUE(outbox.add("{\"good\": true}", good).ok());
  const std::string o = outbox.path() + "/";
  // Builds a name in the form of a queued document, with time stamp, key and suffix, so that the
  // bad entries are turned down for what they are and not for what they are called.
  auto named = [](const std::string& key) { return "20260101T000000.000000Z-" + key + ".json"; };
  struct Bad {
    const char* what;
    std::string name;
  };
  const std::vector<Bad> bad = {
      {"readable by others", named(cmd::newIdempotencyKey())},
      {"a link", named(cmd::newIdempotencyKey())},
      {"two links", named(cmd::newIdempotencyKey())},
      {"a FIFO", named(cmd::newIdempotencyKey())},
  };
  testsupport::writeFile(dir / "secret", "{\"secret\": 1}", 0600);
  testsupport::writeFile(o + bad[0].name, "{\"shared\": 1}", 0644);
  // The target is a private file of ours with mode 0600, so being a link is the only thing wrong
  // with this entry.
  ASSERT_EQ(symlink((dir / "secret").c_str(), (o + bad[1].name).c_str()), 0);
  // A hard link shares the inode, so owner and mode pass. What gives it away is the link count,
  // now 2.
  ASSERT_EQ(link((dir / "secret").c_str(), (o + bad[2].name).c_str()), 0);
  // No process writes to this FIFO. A plain blocking open for reading would wait forever, and the
  // test would hang instead of failing.
  ASSERT_EQ(mkfifo((o + bad[3].name).c_str(), 0600), 0);
  testsupport::writeFile(o + "notes.txt", "hello", 0600);
  // A temporary file of a write cut short an hour ago goes; a fresh one may be a write under way.
  testsupport::writeFile(o + ".tmp-stale", "{", 0600);
  testsupport::writeFile(o + ".tmp-fresh", "{", 0600);
  // Access time and modification time, in that order. 7200 seconds is two hours back, well past
  // the age at which a temporary file counts as abandoned.
  const struct timeval old[2] = {{.tv_sec = time(nullptr) - 7200, .tv_usec = 0},
                                 {.tv_sec = time(nullptr) - 7200, .tv_usec = 0}};
  ASSERT_EQ(utimes((o + ".tmp-stale").c_str(), old), 0);

  testing::internal::CaptureStdout();
  cmd::flushOutbox(outbox, sendTo(backend.url("/api/benchmark")));
  const std::string out = testing::internal::GetCapturedStdout();

  const auto requests = backend.requests();
  // The one request is the good document's, so a bad entry neither goes out nor stops the round
  // for the others.
  ASSERT_EQ(requests.size(), 1u) << out;
  EXPECT_EQ(requests[0].body, "{\"good\": true}");
  EXPECT_EQ(requests[0].header("Idempotency-Key"), good);
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_NE(out.find("WARN: Payload en attente ignoré : " + o + b.name + " : "),
              std::string::npos)
        << out;
    // symlink_status looks at the entry itself; a check that follows links would be asking about
    // the secret file in the case of the link.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(o + b.name)));
  }
  EXPECT_NE(
      out.find("WARN: fichier inattendu laissé dans la file d'attente : " + o + "notes.txt\n"),
      std::string::npos)
      << out;
  EXPECT_TRUE(std::filesystem::exists(o + "notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(o + ".tmp-stale"));
  EXPECT_TRUE(std::filesystem::exists(o + ".tmp-fresh"));
  // Two entries in the outbox led to this file, and neither may have been used to change or empty
  // it.
  EXPECT_EQ(testsupport::readFile(dir / "secret"), "{\"secret\": 1}");
}

// The first document answered with `status`, the second with 201.
TEST(Outbox, RoundOfResends) {
  testsupport::clearProxyEnv();
  const struct {
    int status;
    bool firstRemoved;
    // False means that the round ended at the first document: the second is not tried and stays
    // too.
    bool secondSent;
    const char* line;  // about the first document
  } kCases[] = {
      {201, true, true, "INFO: Payload en attente envoyé : "},
      {400, true, true, "WARN: Payload en attente refusé par le backend (FAIL 400), supprimé : "},
      {413, true, true, "WARN: Payload en attente refusé par le backend (FAIL 413), supprimé : "},
      // A refused token or a busy backend says nothing against the document: it waits on.
      {401, false, false, ""},
      {403, false, false, ""},
      {408, false, false, ""},
      {429, false, false, ""},
      {503, false, false, ""},
      {302, false, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    const cmd::Outbox outbox = openIn(dir.path());
    const std::string first = cmd::newIdempotencyKey(), second = cmd::newIdempotencyKey();
    ASSERT_TRUE(outbox.add("{\"n\": 1}", first).ok());
    ASSERT_TRUE(outbox.add("{\"n\": 2}", second).ok());
    // Chooses the answer by key and not by order of arrival, so the second document gets 201 even
    // if it were sent first. The server is declared after the variables it refers to and is
    // therefore destroyed before them.
    HttpServer backend([&](const RecordedRequest& r) {
      return Reply::with(r.header("Idempotency-Key") == first ? c.status : 201);
    });
    testing::internal::CaptureStdout();
    cmd::flushOutbox(outbox, sendTo(backend.url("/api/benchmark")));
    const std::string out = testing::internal::GetCapturedStdout();
    const auto left = outbox.list();
    // For 400 this is 0 + 0 = 0 documents left; for 503 it is 1 + 1 = 2.
    EXPECT_EQ(left.size(), (c.firstRemoved ? 0u : 1u) + (c.secondSent ? 0u : 1u));
    EXPECT_EQ(backend.requests().size(), c.secondSent ? 2u : 1u);
    if (*c.line != '\0') {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    if (c.secondSent) {
      EXPECT_NE(out.find("INFO: Payload en attente envoyé : "), std::string::npos) << out;
      // In the 201 row the first document prints the same INFO text, so only the key shows that
      // the second was reported as well.
      EXPECT_NE(out.find(second + ".json\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
      ASSERT_EQ(left.size(), 2u);
      // The document that was put off keeps its place at the head, so the next round begins with
      // it again.
      EXPECT_EQ(left[0].key, first);
    }
  }
}

}  // namespace
