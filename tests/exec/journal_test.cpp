// Journal priorities: the prefix by line, the line state over pieces, and the built client with
// standard output named by JOURNAL_STREAM (as systemd sets it) or not.
#include "exec/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      // A send that meets a run's lock is no error: the run sends the outbox itself.
      {"NOTICE: une exécution est en cours (pid 7) : elle envoie la file d'attente\n", "<5>"},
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

// A message comes in pieces; the prefix goes before each line by the line's own start. Each
// piece's bytes are what must be written for it: a line's start is held only until its priority
// is known (its line end or 256 bytes), the rest of a long line goes out as it comes.
TEST(JournalLines, PrefixByLineAcrossPieces) {
  const std::string warn300 = "WARN: " + std::string(294, 'w');
  const std::string info = "INFO: " + std::string(250, 'i');  // 256 bytes
  const std::string at256 = std::string(255, 'a') + "\n";     // the head full at its line end
  // A progress line whose status lies past the first 256 bytes: not seen, info.
  const std::string farStatus = "[6/6] " + std::string(260, 'n') + " ERROR\n";
  const struct {
    const char* name;
    std::vector<std::string> pieces;   // the last ends the message
    std::vector<std::string> written;  // for each piece
  } kCases[] = {
      {"lines of one piece",
       {"WARN: a\nFATAL: b\n[6/6] Envoi HTTP           FAIL 500\nINFO: c\n"},
       {"<4>WARN: a\n<3>FATAL: b\n<3>[6/6] Envoi HTTP           FAIL 500\nINFO: c\n"}},
      {"a line's start split over pieces",
       {"WA", "RN: a\nFA", "TAL: b\n"},
       {"", "<4>WARN: a\n", "<3>FATAL: b\n"}},
      {"a line over 256 bytes goes out before its end, the next starts afresh",
       {warn300, "more", "\nFATAL: z\n"},
       {"<4>" + warn300, "more", "\n<3>FATAL: z\n"}},
      {"a prefix past the head is text",
       {info + "FATAL: f\nWARN: n\n"},
       {info + "FATAL: f\n<4>WARN: n\n"}},
      {"a status past the head is not read", {farStatus}, {farStatus}},
      {"a line of exactly 256 bytes", {at256 + "WARN: x\n"}, {at256 + "<4>WARN: x\n"}},
      {"a line of 257 bytes",
       {at256.substr(0, 255) + "b\nWARN: y\n"},
       {at256.substr(0, 255) + "b\n<4>WARN: y\n"}},
      // Nothing is held past the end of a message: the unfinished line is classified now.
      {"a message ending inside its line", {"WARN: a", "b"}, {"", "<4>WARN: ab"}},
      // A line that begins with a priority of its own is marked info, not read as one.
      {"a line starting with <", {"<0>x\n<4>y\nok\n"}, {"<6><0>x\n<6><4>y\nok\n"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    exec::JournalLines lines;
    ASSERT_EQ(c.pieces.size(), c.written.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(lines.feed(c.pieces[i], i + 1 == c.pieces.size()), c.written[i]);
    }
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
