// The write-ahead's order on disk, read from the system calls the client makes (strace -y names
// each descriptor's file): the document is fsynced under its temporary name, renamed into the
// outbox, and the outbox fsynced before the first connection to the backend; a delivered
// document's removal is followed by the outbox's fsync. A kill keeps the page cache, so only the
// order of these calls shows what a power cut would keep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::TempDir;

constexpr const char* kStrace = "/usr/bin/strace";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// The first line at or after `from` holding every part and ending in success, or npos.
std::size_t find(const std::vector<std::string>& lines, std::size_t from,
                 const std::vector<std::string>& parts) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool all = lines[i].ends_with(" = 0") || has(lines[i], "connect(");
    for (const auto& p : parts) all = all && has(lines[i], p);
    if (all) return i;
  }
  return std::string::npos;
}

TEST(Durability, WriteAheadIsOnDiskBeforeTheFirstConnectAndRemovalsAreSynced) {
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup --tests)";
  if (testsupport::runProcess({kStrace, "-o", "/dev/null", "true"}).status != 0) {
    GTEST_SKIP() << "strace cannot trace here (ptrace refused in this container)";
  }
  testsupport::clearProxyEnv();
  HttpServer backend(Reply::with(201));
  TempDir dir;
  testsupport::writeFile(
      dir / "config.yaml",
      "backend:\n  url: \"" + backend.url("/api/benchmark") +
          "\"\n  outbox: {enabled: true}\n"
          "runtime:\n  max_total_runtime_s: 60\n"
          "logging:\n  capture_raw_output: false\npayload:\n  dir: \".\"\n"
          "benchmarks:\n"
          "  cpu_sysbench: {enabled: false}\n  memory_sysbench: {enabled: false}\n"
          "  disk_fio: {enabled: false}\n  network_iperf3: {enabled: false}\n");
  std::filesystem::create_directory(dir / "bin");
  auto env = testsupport::noProxyEnv();
  env["API_TOKEN"] = "tok";
  env["PATH"] = dir / "bin";
  // LeakSanitizer cannot run under ptrace; the rest of a sanitized build's checks still do.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  const std::string trace = dir / "trace";
  const auto run = testsupport::runProcess(
      {kStrace, "-f", "-qq", "-y", "-s", "256", "-o", trace, "-e",
       "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,connect",
       testsupport::clientPath()},
      {.cwd = dir.path(), .env = env, .timeoutSeconds = 120});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(backend.requests().size(), 1u) << run.out;
  const std::string key = backend.requests()[0].header("Idempotency-Key");
  const std::string outbox = std::filesystem::canonical(dir.path()).string() + "/outbox";
  const std::vector<std::string> lines = linesOf(testsupport::readFile(trace));
  const std::string all = testsupport::readFile(trace);

  const std::size_t fileSync = find(lines, 0, {"fsync(", outbox + "/.tmp-" + key + ">"});
  ASSERT_NE(fileSync, std::string::npos) << "the document is never fsynced\n" << all;
  const std::size_t renamed =
      find(lines, fileSync, {"rename", "\".tmp-" + key + "\"", key + ".json\""});
  ASSERT_NE(renamed, std::string::npos) << "no rename after the document's fsync\n" << all;
  const std::size_t dirSync = find(lines, renamed, {"fsync(", "<" + outbox + ">)"});
  ASSERT_NE(dirSync, std::string::npos) << "the outbox is not fsynced after the rename\n" << all;
  std::size_t connect = std::string::npos;
  for (std::size_t i = 0; i < lines.size() && connect == std::string::npos; ++i) {
    if (has(lines[i], "connect(") && (has(lines[i], "AF_INET") || has(lines[i], "AF_INET6"))) {
      connect = i;
    }
  }
  ASSERT_NE(connect, std::string::npos) << all;
  EXPECT_LT(dirSync, connect) << "a connection before the document is on disk\n" << all;

  // Delivered: the document goes, and its removal is made durable before the run goes on.
  const std::size_t removed = find(lines, connect, {"unlink", key + ".json\""});
  ASSERT_NE(removed, std::string::npos) << "the delivered document stays\n" << all;
  const std::size_t syncedAfter = find(lines, removed, {"fsync(", "<" + outbox + ">)"});
  EXPECT_EQ(syncedAfter, removed + 1) << "the removal is not followed by the outbox's fsync\n"
                                      << all;
}

}  // namespace
