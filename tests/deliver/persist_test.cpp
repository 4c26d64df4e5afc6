// The payload copy: directory and prefix rules, modes, and the failures that leave no file.
#include "deliver/persist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "config/config.h"
#include "config/scoped_config.h"
#include "deliver/outbox.h"
#include "exec/switches.h"
#include "support/helpers.h"
#include "support/http_server.h"

namespace {

using testsupport::TempDir;

// Runs deliver::persistPayload in a throwaway working directory, so relative payload directories
// and returned paths resolve there. Tests edit the configuration, call save(), then compare three
// results: the returned path, the captured standard output and the files on disk. A failed copy
// shows as an empty path together with a WARN line. Working directory, umask and exec::debug
// belong to the whole process, which is why the fixture puts them back after each test. The
// closing tests run the built client against a read-only directory and compare the copy's
// directory with the one deliver::Outbox::open picks.
const std::string kDoc = "{\n  \"k\": \"é\\u003c\"\n}";

// Follows links, so a test that cares about a link checks is_symlink as well. The mask keeps the
// setuid, setgid and sticky bits, so a leftover 04000 would not pass for 0644.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Persist : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // A fixed umask makes the expected directory modes independent of the caller's shell: even a
    // mkdir asking for 0777 gives 0755.
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    exec::debug = false;
    // Members are destroyed after TearDown, so the process has left dir_ before that object goes
    // away.
    std::filesystem::current_path(oldCwd_);
  }
  // Saves kDoc and gives the returned path and what was printed.
  std::pair<std::string, std::string> save(const std::string& body = kDoc) {
    // gtest allows one stdout capture at a time, so each start must reach its GetCapturedStdout
    // before save() is called again.
    testing::internal::CaptureStdout();
    std::string path = deliver::persistPayload(body, config::cfg.payload, config::cfg.logging);
    return {path, testing::internal::GetCapturedStdout()};
  }
  TempDir dir_;
  std::filesystem::path oldCwd_;
  mode_t oldMask_ = 0;
  // Edits made through this object must show up in config::cfg, which is what save() passes on.
  config::ScopedConfig config_;
};

TEST_F(Persist, DirectoryAndPrefixRules) {
  // Asked of the system after the chdir rather than taken from dir_, as the two spellings differ
  // if the temporary path goes through a link.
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
      {"missing levels created, path cleaned first", "a/b/../c", "y_", "", "a/c/y_last.json"},
      {"absolute", cwd + "/abs//deep/", "z_", "", cwd + "/abs/deep/z_last.json"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three settings are assigned in each round because values from the previous case would
    // otherwise carry over.
    config_->payload.dir = c.dir;
    config_->payload.prefix = c.prefix;
    config_->logging.payload_filename_prefix = c.loggingPrefix;
    auto [path, out] = save();
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(out, "");
    EXPECT_EQ(testsupport::readFile(c.path), kDoc);
  }
  EXPECT_EQ(modeOf("out"), 0755u);
  // "a/b/../c" is reduced to "a/c" before anything is created; walking the raw path would have
  // needed a/b to exist.
  EXPECT_FALSE(std::filesystem::exists("a/b"));
  EXPECT_EQ(modeOf("a/c"), 0755u);
}

// The copy holds serial numbers: a new one is private; an existing one keeps its mode, less what
// would let group or others change it, and never executable.
TEST_F(Persist, NewFileIsPrivateAndExistingFileKeepsItsModeWithoutWriteOrExecuteForOthers) {
  config_->payload.dir = ".";
  config_->payload.prefix = "m_";
  auto [path, out] = save();
  ASSERT_EQ(path, "m_last.json");
  // The umask alone cannot explain this: 022 would turn 0666 into 0644, not 0600.
  EXPECT_EQ(modeOf(path), 0600u);

  // Each result equals before & 0644: 0640 stays 0640, 0755 loses its execute bits, and 04777
  // loses setuid too.
  const struct {
    mode_t before, after;
  } kCases[] = {{0600, 0600}, {0640, 0640}, {0644, 0644},
                {0666, 0644}, {0755, 0644}, {04777, 0644}};
  for (const auto& c : kCases) {
    // The trace prints the mode in decimal, so 0644 appears as 420.
    SCOPED_TRACE(c.before);
    // Far longer than the "{}" saved next, so any old bytes left behind would show in the final
    // read.
    testsupport::writeFile(dir_ / path, std::string(4096, 'o'));
    // chmod ignores the umask, so 0666 really is set; a mode given at creation would be cut to
    // 0644.
    ASSERT_EQ(chmod((dir_ / path).c_str(), c.before), 0);
    auto [again, out2] = save("{}");
    EXPECT_EQ(again, path);
    EXPECT_EQ(modeOf(path), c.after);
    EXPECT_EQ(testsupport::readFile(path), "{}");  // replaced, not overlaid
  }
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
  // The target's 0640 is not carried over: a replaced link counts as a new file.
  EXPECT_EQ(modeOf("l_last.json"), 0600u);
  EXPECT_EQ(testsupport::readFile("elsewhere"), "not ours");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("."))
    names.push_back(e.path().filename());
  // directory_iterator gives no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "l_last.json"}));
}

TEST_F(Persist, TracesPathAndSize) {
  exec::debug = true;
  config_->payload.dir = "t";
  auto [path, out] = save();
  EXPECT_EQ(path, "t/bench_payload_last.json");
  // The size is in bytes: é takes two in UTF-8, so kDoc counts 21 for 20 characters.
  EXPECT_EQ(out, "[DEBUG] Payload sauvegardé au format JSON dans t/bench_payload_last.json (" +
                     std::to_string(kDoc.size()) + " octets)\n");
}

TEST_F(Persist, FailuresPrintWarnAndGiveNoPath) {
  const std::string cwd = std::filesystem::current_path().string();
  testsupport::writeFile(dir_ / "plain", "x");
  std::filesystem::create_directories("taken/bench_payload_last.json");
  // Directories another user controls, or a link of theirs, would receive the copy.
  std::filesystem::create_directories("shared");
  // Needed after creation, since the umask of 022 removes the group and other write bits.
  chmod("shared", 0777);
  std::filesystem::create_directories("theirs");
  std::filesystem::create_symlink(cwd + "/taken", "their-link");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown("theirs", 65534, 65534), 0);
    // lchown changes the link itself; chown would follow it and give away "taken".
    ASSERT_EQ(lchown("their-link", 65534, 65534), 0);
  }
  const struct {
    const char* name;
    std::string dir;
    std::string warn;
    bool needsRoot = false;
  } kCases[] = {
      {"directory below a file", "plain/sub",
       "WARN: impossible de créer plain/sub : open " + cwd + "/plain: not a directory\n"},
      {"the file name is a directory", "taken",
       "WARN: impossible d'écrire taken/bench_payload_last.json : open "
       "taken/bench_payload_last.json: Is a directory\n"},
      {"a prefix that is a path", ".",
       "WARN: impossible d'écrire ../last.json : open ../last.json: "
       "the prefix is a file name, not a path\n"},
      {"a directory others can write", "shared/sub",
       "WARN: dossier shared/sub refusé (open " + cwd +
           "/shared: writable by group or others), copie non enregistrée\n"},
      {"another user's directory", "theirs",
       "WARN: dossier theirs refusé (open " + cwd +
           "/theirs: owned by another user (uid 65534)), copie non enregistrée\n",
       true},
      {"another user's link", "their-link/x",
       "WARN: dossier their-link/x refusé (open " + cwd +
           "/their-link: symbolic link refused), copie non enregistrée\n",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    // The prefix is chosen by the row's name, so renaming that row means changing this line too.
    config_->payload.prefix = std::string(c.name) == "a prefix that is a path" ? "../" : "";
    config_->payload.dir = c.dir;
    auto [path, out] = save();
    EXPECT_EQ(path, "");
    EXPECT_EQ(out, c.warn);
  }
  // The refusal has to come before any mkdir, so not even the subdirectory appears.
  EXPECT_FALSE(std::filesystem::exists("shared/sub"));
  EXPECT_FALSE(std::filesystem::exists("theirs/bench_payload_last.json"));
  // their-link points to taken, so following it would have created x here.
  EXPECT_FALSE(std::filesystem::exists("taken/x"));
}

TEST_F(Persist, UndeterminableWorkingDirectoryUsesTmpdir) {
  TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  TempDir gone;
  ASSERT_EQ(chdir(gone.path().c_str()), 0);
  // Linux lets an empty directory be removed while it is the working directory; getcwd then fails
  // with ENOENT.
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
  // The / binds tighter than +, so the path is joined before the YAML text is put around it.
  testsupport::writeFile(dir / "config.yaml", "payload: {dir: \"" + dir / "ro/sub" + "\"}\n" +
                                                  testsupport::unreachableBackend());
  const std::string ro = dir / "ro";
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    auto probe = testsupport::runProcess({"unshare", "-m", "true"});
    if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    // Binding ro onto itself makes it a mount that can be remounted read-only. In the script $1 is
    // ro; shift drops it, leaving the client's path for exec. The mounts vanish with the
    // namespace.
    argv = {"unshare",
            "-m",
            "sh",
            "-c",
            "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
            "sh",
            ro,
            testsupport::clientPath()};
  } else {
    // Mode 0555 still lets the client enter the directory but not create anything in it.
    chmod(ro.c_str(), 0555);
    argv = {testsupport::clientPath()};
  }
  auto run = testsupport::runProcess(argv, {.cwd = dir.path(), .env = testsupport::noProxyEnv()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The match stops before the system's reason, which differs: a read-only mount gives EROFS, mode
  // bits give EACCES.
  EXPECT_NE(run.out.find("WARN: impossible de créer " + ro + "/sub : mkdir " + ro + "/sub: "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("INFO: Payload enregistré"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ro + "/sub"));
}

}  // namespace

namespace {

// One payload.dir names one directory for the copy and for the outbox, whatever its "." and "..".
TEST_F(Persist, CopyAndOutboxResolveOneDirectory) {
  // The directory's own name lets a case climb out with ".." and come back in:
  // "../<base>/d/./e/..//" ends at d.
  const std::string base = std::filesystem::current_path().filename().string();
  for (const std::string& dir :
       std::vector<std::string>{"a/./b/../c/", "../" + base + "/d/./e/..//", "f/g/../../h/."}) {
    SCOPED_TRACE(dir);
    config_->payload.dir = dir;
    auto [path, out] = save();
    ASSERT_FALSE(path.empty()) << out;
    // Gets the raw spelling, so the outbox has to do its own cleaning.
    auto outbox = deliver::Outbox::open(dir);
    ASSERT_TRUE(outbox.ok()) << outbox.error();
    // Compares real locations with links resolved; the next check compares the spelling, where
    // "a/./b/../c/" must read as a/c under the working directory.
    EXPECT_EQ(std::filesystem::canonical(path).parent_path(),
              std::filesystem::canonical(outbox->path()).parent_path());
    EXPECT_EQ(std::filesystem::path(outbox->path()).parent_path(),
              std::filesystem::absolute(path).lexically_normal().parent_path());
  }
}

}  // namespace
