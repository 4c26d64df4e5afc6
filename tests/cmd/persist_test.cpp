// The payload copy: directory and prefix rules, modes, and the failures that leave no file.
#include "cmd/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "config/config.h"
#include "config/scoped_config.h"
#include "exec/switches.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::TempDir;

// Drives cmd::persistPayload from a fresh temporary directory and checks the returned path, the
// printed text, the bytes on disk and the file mode. The fixture fixes the working directory and
// umask, tests edit config_, and save() makes the call under a stdout capture. The last test runs
// the built client as a child instead. Working directory, umask, environment and exec::debug
// belong to the whole process, so these tests must not run on parallel threads. kDoc mixes a
// two-byte character with an escape, so re-encoding would show in a byte comparison.
const std::string kDoc = "{\n  \"k\": \"é\\u003c\"\n}";

// Keeps the setuid, setgid and sticky bits too, so a stray special bit also fails a comparison. A
// failed stat is reported and yields 0, because st starts zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Persist : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // With this mask a file requested as 0666 ends up 0644 and a directory requested as 0777 ends
    // up 0755, whatever the caller's shell had set.
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    exec::debug = false;
    // The process must leave the temporary directory here, since dir_ is destroyed only after
    // TearDown has returned.
    std::filesystem::current_path(oldCwd_);
  }
  // Saves kDoc and gives the returned path and what was printed.
  std::pair<std::string, std::string> save(const std::string& body = kDoc) {
    testing::internal::CaptureStdout();
    std::string path = cmd::persistPayload(body);
    return {path, testing::internal::GetCapturedStdout()};
  }
  TempDir dir_;
  std::filesystem::path oldCwd_;
  mode_t oldMask_ = 0;
  config::ScopedConfig config_;
};

TEST_F(Persist, DirectoryAndPrefixRules) {
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    const char* name;
    std::string dir, prefix, loggingPrefix;
    std::string path;  // returned, relative to the working directory unless absolute
  } kCases[] = {
      {"embedded default", ".", "bench_payload_", "bench_payload_", "bench_payload_last.json"},
      {"empty dir: the working directory", "", "p_", "", cwd + "/p_last.json"},
      {"logging prefix when payload.prefix is empty", ".", "", "log_", "log_last.json"},
      {"built-in prefix when both are empty", ".", "", "", "bench_payload_last.json"},
      {"trailing slash dropped, relative stays relative", "out/", "x_", "", "out/x_last.json"},
      {"missing levels created, path cleaned", "a/b/../c", "y_", "", "a/c/y_last.json"},
      {"absolute", cwd + "/abs//deep/", "z_", "", cwd + "/abs/deep/z_last.json"},
  };
  // The rows share one directory and one configuration, so each sets all three fields, and files
  // from earlier rows stay behind.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config_->payload.dir = c.dir;
    config_->payload.prefix = c.prefix;
    config_->logging.payload_filename_prefix = c.loggingPrefix;
    auto [path, out] = save();
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(out, "");
    EXPECT_EQ(testsupport::readFile(c.path), kDoc);
  }
  EXPECT_EQ(modeOf("out"), 0755u);
  // a/b exists although the cleaned path a/c does not pass through it: the levels are made from
  // the path as configured.
  EXPECT_EQ(modeOf("a/b"), 0755u);
  EXPECT_EQ(modeOf("a/c"), 0755u);
}

TEST_F(Persist, NewFileIsNotExecutableAndExistingFileKeepsItsMode) {
  config_->payload.dir = ".";
  config_->payload.prefix = "m_";
  auto [path, out] = save();
  ASSERT_EQ(path, "m_last.json");
  EXPECT_EQ(modeOf(path), 0644u);

  // 4096 old bytes against 2 new ones would leave a visible tail without truncation, and 0600
  // differs from the 0644 a new file gets.
  testsupport::writeFile(dir_ / path, std::string(4096, 'o'), 0600);
  auto [again, out2] = save("{}");
  EXPECT_EQ(again, path);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(testsupport::readFile(path), "{}");  // truncated, not overlaid
}

// A link at the copy's name is replaced by the copy, never written through; nothing else is left.
TEST_F(Persist, ReplacesALinkInsteadOfFollowingIt) {
  testsupport::writeFile(dir_ / "elsewhere", "not ours", 0640);
  std::filesystem::create_symlink("elsewhere", "l_last.json");
  config_->payload.dir = ".";
  config_->payload.prefix = "l_";
  auto [path, out] = save();
  ASSERT_EQ(path, "l_last.json") << out;
  EXPECT_FALSE(std::filesystem::is_symlink("l_last.json"));
  EXPECT_EQ(testsupport::readFile("l_last.json"), kDoc);
  EXPECT_EQ(modeOf("l_last.json"), 0644u);
  EXPECT_EQ(testsupport::readFile("elsewhere"), "not ours");
  std::vector<std::string> names;
  // Listing the whole directory also catches a temporary file left by the replacement; the
  // iteration order is unspecified, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator("."))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "l_last.json"}));
}

TEST_F(Persist, TracesPathAndSize) {
  exec::debug = true;
  config_->payload.dir = "t";
  auto [path, out] = save();
  EXPECT_EQ(path, "t/bench_payload_last.json");
  // The size counts bytes, not characters: kDoc has 20 characters but é takes two bytes in UTF-8,
  // so the line says 21.
  EXPECT_EQ(out, "[DEBUG] Payload sauvegardé au format JSON dans t/bench_payload_last.json (" +
                     std::to_string(kDoc.size()) + " octets)\n");
}

TEST_F(Persist, FailuresPrintWarnAndGiveNoPath) {
  testsupport::writeFile(dir_ / "plain", "x");
  std::filesystem::create_directories("taken/bench_payload_last.json");
  const struct {
    const char* name;
    std::string dir;
    std::string warn;
  } kCases[] = {
      {"directory below a file", "plain/sub",
       "WARN: impossible de créer plain/sub : mkdir plain: Not a directory\n"},
      {"the file name is a directory", "taken",
       "WARN: impossible d'écrire taken/bench_payload_last.json : open "
       "taken/bench_payload_last.json: Is a directory\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config_->payload.dir = c.dir;
    auto [path, out] = save();
    EXPECT_EQ(path, "");
    EXPECT_EQ(out, c.warn);
  }
}

TEST_F(Persist, UndeterminableWorkingDirectoryUsesTmpdir) {
  TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  TempDir gone;
  ASSERT_EQ(chdir(gone.path().c_str()), 0);
  // Linux lets a process remove its own working directory; getcwd then fails with ENOENT, which is
  // the state wanted here.
  ASSERT_EQ(rmdir(gone.path().c_str()), 0);
  auto [path, out] = save();
  unsetenv("TMPDIR");
  EXPECT_EQ(out,
            "WARN: impossible de déterminer le dossier d'exécution : getwd: No such file or "
            "directory\n");
  EXPECT_EQ(path, tmp.path() + "/bench_payload_last.json");
  EXPECT_EQ(testsupport::readFile(path), kDoc);
}

// The binary with payload.dir below a read-only mount: the WARN line, no file, no INFO line,
// exit status 0. Root ignores mode bits, so the directory is made read-only by a bind mount in
// a private mount namespace.
TEST(PersistBinary, ReadOnlyDirectory) {
  TempDir dir;
  std::filesystem::create_directory(dir / "ro");
  testsupport::writeFile(dir / "config.yaml", "payload: {dir: \"" + dir / "ro/sub" + "\"}\n");
  const std::string ro = dir / "ro";
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    auto probe = testsupport::runProcess({"unshare", "-m", "true"});
    if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    // The shell takes the second "sh" as $0 and the directory as $1. The bind comes first because
    // only a mount point can be remounted read-only. shift then drops the directory, and exec puts
    // the client in the shell's place, so the status seen is the client's.
    argv = {"unshare",
            "-m",
            "sh",
            "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
            "sh",
            ro,
            testsupport::clientPath()};
  } else {
    chmod(ro.c_str(), 0555);
    argv = {testsupport::clientPath()};
  }
  auto run = testsupport::runProcess(argv, {.cwd = dir.path(), .env = testsupport::noProxyEnv()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The reason after the last colon is left open: a read-only mount gives another errno text than
  // missing write permission.
  EXPECT_NE(run.out.find("WARN: impossible de créer " + ro + "/sub : mkdir " + ro + "/sub: "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("INFO: Payload enregistré"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ro + "/sub"));
}

}  // namespace
