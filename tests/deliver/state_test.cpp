// The delivery state on disk: state.json merged across runs and sends, the outbox counted as it
// stands, the Prometheus textfile written only where no other user can change it.
#include "deliver/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "deliver/outbox.h"
#include "support/helpers.h"

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

nlohmann::json stateIn(const TempDir& dir) {
  return nlohmann::json::parse(testsupport::readFile(dir / "state.json"));
}

deliver::Delivery answered(long status) {
  deliver::Delivery d;
  d.attempts = 1;
  d.last.status = status;
  return d;
}

// What updateState printed.
std::string updated(const TempDir& dir, const std::optional<deliver::RunRecord>& run,
                    const std::string& textfileDir) {
  testing::internal::CaptureStdout();
  deliver::updateState(dir.path(), run, /*create=*/true, textfileDir);
  return testing::internal::GetCapturedStdout();
}

// `promtool check metrics` on `text`: its complaints, or nothing. Skips where promtool is missing.
std::string promtoolComplaints(const TempDir& scratch, const std::string& text) {
  testsupport::writeFile(scratch / "check.prom", text);
  auto r = testsupport::runProcess(
      {"/bin/sh", "-c", "promtool check metrics < \"$0\" 2>&1", scratch / "check.prom"});
  return r.status == 0 ? std::string() : r.out + " (status " + std::to_string(r.status) + ")";
}

// A run that queued its document, a send that delivered it: each write keeps what the other one
// knows and counts the outbox as it stands.
TEST(DeliveryState, MergesRunsAndSendsAndCountsTheOutbox) {
  TempDir dir, prom;
  auto outbox = deliver::Outbox::open(dir.path());
  ASSERT_TRUE(outbox.ok()) << outbox.error();
  const std::string key = deliver::newIdempotencyKey();
  auto kept = outbox->add("{\n  \"collected_at\": \"2027-01-02T07:40:00Z\"\n}", key);
  ASSERT_TRUE(kept.ok()) << kept.error();
  (void)deliver::noteDelivery(key, answered(503));

  EXPECT_EQ(updated(dir, {{"2027-01-02T07:40:00Z", 3}}, prom.path()), "");
  auto s = stateIn(dir);
  EXPECT_EQ(s["last_run_at"], "2027-01-02T07:40:00Z");
  EXPECT_EQ(s["last_run_status"], 3);
  EXPECT_EQ(s["last_attempt_outcome"], "FAIL 503");
  EXPECT_TRUE(s["last_delivery_at"].is_null());
  EXPECT_EQ(s["queued"], 1);
  EXPECT_EQ(s["oldest_queued_at"], "2027-01-02T07:40:00Z");
  EXPECT_EQ(modeOf(dir / "state.json"), 0600u);
  // Written whatever the umask: node-exporter reads it as another user.
  EXPECT_EQ(modeOf(prom / "bench-client.prom"), 0644u);

  // The send: delivered, the outbox empty; the run's figures stay.
  outbox->remove(kept.value());
  (void)deliver::noteDelivery(key, answered(201));
  EXPECT_EQ(updated(dir, std::nullopt, prom.path()), "");
  s = stateIn(dir);
  EXPECT_EQ(s["last_run_status"], 3);
  EXPECT_EQ(s["last_delivery_key"], key);
  EXPECT_TRUE(s["last_delivery_at"].is_string());
  EXPECT_EQ(s["last_attempt_outcome"], "OK 201");
  EXPECT_EQ(s["queued"], 0);
  EXPECT_TRUE(s["oldest_queued_at"].is_null());
  const std::string text = testsupport::readFile(prom / "bench-client.prom");
  EXPECT_NE(text.find("\nbench_client_queued_documents 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nbench_client_last_run_status 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("oldest_queued"), std::string::npos) << text;
  // Only the textfile and the state: no temporary file left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(prom.path()), fs::directory_iterator()), 1);
}

// A state file that is not ours to read is left out, and replaced: never followed, never parsed.
TEST(DeliveryState, EarlierStateThatCannotBeUsed) {
  const struct {
    const char* what;
    void (*plant)(const TempDir& dir, const TempDir& elsewhere);
  } kCases[] = {
      {"not JSON", [](const TempDir& d,
                      const TempDir&) { testsupport::writeFile(d / "state.json", "{", 0600); }},
      {"a JSON list", [](const TempDir& d,
                         const TempDir&) { testsupport::writeFile(d / "state.json", "[]", 0600); }},
      {"a link to another file",
       [](const TempDir& d, const TempDir& e) {
         testsupport::writeFile(e / "target", R"({"queued": 7})", 0600);
         ASSERT_EQ(symlink((e / "target").c_str(), (d / "state.json").c_str()), 0);
       }},
      {"writable by others",
       [](const TempDir& d, const TempDir&) {
         testsupport::writeFile(d / "state.json", R"({"last_run_status": 0})", 0666);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir, elsewhere, prom;
    c.plant(dir, elsewhere);
    const std::string out = updated(dir, {{"2027-01-02T07:40:00Z", 0}}, prom.path());
    EXPECT_NE(out.find("WARN: état de livraison précédent ignoré : "), std::string::npos) << out;
    EXPECT_EQ(stateIn(dir)["last_run_status"], 0);
    EXPECT_FALSE(fs::is_symlink(dir / "state.json"));
    if (fs::exists(elsewhere / "target")) {
      EXPECT_EQ(testsupport::readFile(elsewhere / "target"), R"({"queued": 7})");
    }
  }
}

// The textfile directory: written only when it is a real directory of ours that no one else can
// write; a missing one is no fault (no node-exporter), anything else is a WARN.
TEST(DeliveryState, TextfileDirectoryRules) {
  constexpr int kMissing = -1, kLink = -2;  // instead of a mode
  const struct {
    const char* what;
    int mode;
    bool written;
    bool warned;
  } kCases[] = {
      {"missing", kMissing, false, false},
      {"ours, 0755", 0755, true, false},
      {"writable by its group", 0775, false, true},
      {"writable by others, sticky", 01777, false, true},
      {"a link to a directory of ours", kLink, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir, base;
    fs::create_directory(base / "real");
    chmod((base / "real").c_str(), c.mode >= 0 ? static_cast<mode_t>(c.mode) : 0755);
    const std::string textfileDir = c.mode == kMissing ? base / "none"
                                    : c.mode == kLink  ? base / "link"
                                                       : base / "real";
    if (c.mode == kLink) fs::create_directory_symlink(base / "real", textfileDir);
    const std::string out = updated(dir, {{"2027-01-02T07:40:00Z", 0}}, textfileDir);
    EXPECT_EQ(fs::exists(base / "real/bench-client.prom"), c.written);
    EXPECT_EQ(out.find("WARN: métriques Prometheus non écrites : ") != std::string::npos, c.warned)
        << out;
    EXPECT_TRUE(fs::exists(dir / "state.json")) << "the state does not depend on the textfile";
  }
}

// A link planted at the textfile's name is replaced, its target untouched.
TEST(DeliveryState, TextfileReplacesAPlantedLink) {
  TempDir dir, prom, elsewhere;
  chmod(prom.path().c_str(), 0755);
  testsupport::writeFile(elsewhere / "victim", "kept\n", 0644);
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (prom / "bench-client.prom").c_str()), 0);
  EXPECT_EQ(updated(dir, {{"2027-01-02T07:40:00Z", 4}}, prom.path()), "");
  EXPECT_FALSE(fs::is_symlink(prom / "bench-client.prom"));
  EXPECT_EQ(testsupport::readFile(elsewhere / "victim"), "kept\n");
}

// The exposition text: a null field gives no line; promtool takes every form.
TEST(DeliveryState, PrometheusText) {
  const struct {
    const char* what;
    deliver::DeliveryState state;
    std::vector<std::string> lines;  // the samples, in order
  } kCases[] = {
      {"never run, nothing waits", {}, {"bench_client_queued_documents 0"}},
      {"every figure",
       {.last_run_at = "2027-01-02T07:40:00Z",
        .last_run_status = 3,
        .last_delivery_at = "2027-01-01T00:00:00Z",
        .last_delivery_key = "k",
        .last_attempt_outcome = "FAIL 503",
        .queued = 2,
        .oldest_queued_at = "2026-12-31T23:59:59Z"},
       {"bench_client_last_run_timestamp_seconds 1798875600", "bench_client_last_run_status 3",
        "bench_client_last_delivery_timestamp_seconds 1798761600",
        "bench_client_queued_documents 2",
        "bench_client_oldest_queued_timestamp_seconds 1798761599"}},
      {"a time the state holds in another form gives no line",
       {.last_run_at = "yesterday", .last_run_status = 0},
       {"bench_client_last_run_status 0", "bench_client_queued_documents 0"}},
  };
  TempDir scratch;
  bool havePromtool = testsupport::runProcess({"/bin/sh", "-c", "command -v promtool"}).status == 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string text = deliver::prometheusText(c.state);
    std::vector<std::string> samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("#")) samples.push_back(line);
    }
    EXPECT_EQ(samples, c.lines) << text;
    if (havePromtool) {
      EXPECT_EQ(promtoolComplaints(scratch, text), "");
    }
  }
  if (!havePromtool) GTEST_SKIP() << "no promtool (package prometheus): the format is not checked";
}

}  // namespace
