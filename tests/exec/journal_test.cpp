// Journal priorities: the prefix by line, and the built client with standard output named by
// JOURNAL_STREAM (as systemd sets it) or not.
#include "exec/journal.h"

#include <gtest/gtest.h>

#include <string>

#include "support/helpers.h"

namespace {

TEST(Journal, PriorityByLineStart) {
  const struct {
    const char* line;
    const char* prefix;
  } kCases[] = {
      {"WARN: Benchmark CPU : aucun chiffre (sysbench introuvable)\n", "<4>"},
      {"[WARN] impossible d'écrire dans debug.log: x\n", "<4>"},
      {"FATAL: Erreur chargement config: yaml: line 2: x\n", "<3>"},
      {"Erreur: Post \"http://127.0.0.1:1\": refused\n", "<3>"},
      {"[6/6] Envoi HTTP           ERROR\n", "<3>"},
      {"[6/6] Envoi HTTP           \x1b[31mERROR\x1b[0m\n", "<3>"},  // coloured
      {"[6/6] Envoi HTTP           FAIL 401\n", "<3>"},
      {"[3/6] Benchmarks           WARN\n", "<4>"},
      {"[6/6] Envoi HTTP           OK\n", ""},
      {"[4/6] Score                71.20\n", ""},
      {"[2/6] Collecte informations système...\n", ""},
      {"[DEBUG] WARN: only quoted in a trace\n", ""},
      {"INFO: Payload enregistré dans bench_payload_last.json\n", ""},
      {"      CPU (sysbench, 2 × 10 s)…\n", ""},
      {" WARN: not at the start\n", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(exec::journalPriority(c.line), c.prefix);
  }
}

// The client with its standard output on a pipe that JOURNAL_STREAM names, as systemd's stream
// to journald would be, and with a JOURNAL_STREAM naming something else (a child of the unit
// whose output was redirected): only the first gets prefixes.
TEST(Journal, BinaryPrefixesOnlyTheJournalStream) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "config.yaml",
                         "runtime: {max_total_runtime_s: 0}\n"
                         "benchmarks: {cpu_sysbench: {enabled: true}}\npayload: {dir: \".\"}\n" +
                             testsupport::unreachableBackend());
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "other stream");
    const std::string stream = named ? "$(stat -L -c %d:%i /proc/$$/fd/1)" : "1:1";
    auto r = testsupport::runProcess(
        {"sh", "-c", "JOURNAL_STREAM=" + stream + " exec \"$0\"", testsupport::clientPath()},
        {.cwd = dir.path(), .env = {{"API_TOKEN", "t"}}});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string warn = "WARN: Benchmark CPU : aucun chiffre";
    const std::string error = "[6/6] Envoi HTTP           ERROR\n";
    ASSERT_NE(r.out.find(warn), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n<4>" + warn) != std::string::npos, named) << r.out;
    EXPECT_EQ(r.out.find("\n<3>" + error) != std::string::npos, named) << r.out;
    EXPECT_EQ(r.out.find("\n<3>Erreur: ") != std::string::npos, named) << r.out;
    EXPECT_EQ(r.out.find("\n<") == std::string::npos, !named) << r.out;
    EXPECT_TRUE(r.out.starts_with("[1/6] Configuration...\n")) << r.out;  // info: as it stands
  }
}

}  // namespace
