// Decoding of configuration documents, and the embedded default document.
#include "config/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "config/config.h"
#include "support/helpers.h"

namespace {

using config::Config;
using config::decodeConfig;
using config::Value;

Config decodeOK(const std::string& text) {
  auto r = decodeConfig(text);
  // A fatal ASSERT needs a function returning void, so a failure is only recorded here and the
  // caller goes on with a zero Config.
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : Config{};
}

// The result refers into the Config passed in, so that must be a named object that outlives the
// reference. A missing key gives a static empty Value instead of an exception, and the caller's
// own comparison then fails.
const Value& param(const Config& c, const std::string& key) {
  static const Value kMissing;
  const auto& params = c.benchmarks.network_iperf3.params;
  if (!params || !params->count(key)) return kMissing;
  return params->at(key);
}

TEST(DefaultConfig, CompiledInByteForByte) {
  std::string source =
      testsupport::readFile(std::string(BENCH_SOURCE_DIR) + "/src/config/default_config.yaml");
  // Fatal, because front() below may not be called on an empty string.
  ASSERT_FALSE(source.empty());
  // The backend URL is the build's setting.
  const std::string shipped = "url: \"http://127.0.0.1:8007/api/benchmark\"";
  // Fatal as well: replace at npos would throw. It also notices when the URL line of the source
  // file is reworded and no longer matches.
  ASSERT_NE(source.find(shipped), std::string::npos);
  source.replace(source.find(shipped), shipped.size(),
                 std::string("url: \"") + BENCH_DEFAULT_BACKEND_URL + "\"");
  EXPECT_EQ(std::string(config::kDefaultConfigYAML), source);
  // Thanks to this leading newline the search below, for a newline followed by the section name,
  // also finds a section on the first line of text.
  EXPECT_EQ(source.front(), '\n');
  // Sections in their fixed order, each at the start of a line.
  size_t last = 0;
  // The match starts at the newline, so at + 1 is where the name itself begins. Each must lie
  // beyond the previous one, kept in last; a section moved up fails with its name in the trace.
  for (const char* section : {"config_version:", "runtime:", "backend:", "logging:", "payload:",
                              "collection:", "raw_info:", "benchmarks:"}) {
    SCOPED_TRACE(section);
    size_t at = source.find(std::string("\n") + section);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at + 1, last);
    last = at + 1;
  }
  // Decoding would not notice a lost trailing comment or a list rewritten with one item per line,
  // so the exact spelling is checked in the text.
  EXPECT_NE(source.find("server: \"127.0.0.1\" #"), std::string::npos);
  EXPECT_NE(source.find("include: [lscpu, lsblk, dmidecode]"), std::string::npos);
}

TEST(DefaultConfig, DecodesToTheDocumentedValues) {
  // Goes through the same decoder as a user's file, so a mistake in the embedded document shows up
  // here and not at the client's start.
  Config c = decodeOK(config::kDefaultConfigYAML);
  EXPECT_EQ(c.config_version, 1);
  EXPECT_EQ(c.backend.url, BENCH_DEFAULT_BACKEND_URL);
  EXPECT_EQ(c.backend.auth.mode, "");
  EXPECT_EQ(c.backend.http.timeout_s, 0);
  EXPECT_EQ(c.runtime.max_total_runtime_s, 480);
  EXPECT_EQ(c.runtime.command_timeout_s, 30);
  EXPECT_EQ(c.runtime.temp_dir, "/tmp");
  // An optional field without a value means that the document does not set it, which differs from
  // an empty list.
  EXPECT_FALSE(c.runtime.path_prepend.has_value());
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_TRUE(c.logging.progress);
  EXPECT_FALSE(c.logging.show_command_lines);
  EXPECT_TRUE(c.logging.capture_raw_output);
  EXPECT_EQ(c.logging.raw_output_max_kb, 5120);
  EXPECT_TRUE(c.logging.save_payload_to_tmp);
  EXPECT_EQ(c.logging.payload_tmp_dir, "/tmp");
  EXPECT_EQ(c.logging.payload_filename_prefix, "bench_payload_");
  EXPECT_TRUE(c.logging.interactive_pause_on_debug);
  EXPECT_EQ(c.payload.dir, ".");
  EXPECT_EQ(c.payload.prefix, "bench_payload_");
  EXPECT_TRUE(c.payload.always_save);
  EXPECT_TRUE(c.benchmarks.enabled);
  // Fatal, since the next check dereferences the optional, which is undefined when it holds
  // nothing.
  ASSERT_TRUE(c.benchmarks.weights.has_value());
  // Exact comparison of doubles works here: the text 0.4 and the literal 0.4 both become the same
  // nearest double.
  EXPECT_EQ(*c.benchmarks.weights,
            (std::map<std::string, double>{
                {"cpu", 0.4}, {"memory", 0.2}, {"disk", 0.2}, {"network", 0.1}, {"gpu", 0.1}}));
  const auto& b = c.benchmarks;
  EXPECT_TRUE(b.cpu_sysbench.enabled && b.memory_sysbench.enabled && b.disk_fio.enabled &&
              b.network_iperf3.enabled);
  // Parameters carry their kind with them. The unquoted 20000 has to arrive as an integer, while
  // 1G is no number and stays a text, so kind and value are checked together.
  EXPECT_EQ(b.cpu_sysbench.params->at("cpu_max_prime").kind, Value::Kind::Int);
  EXPECT_EQ(b.cpu_sysbench.params->at("cpu_max_prime").integer, 20000);
  EXPECT_EQ(b.memory_sysbench.params->at("total_size").kind, Value::Kind::Text);
  EXPECT_EQ(b.memory_sysbench.params->at("total_size").text, "1G");
  EXPECT_FALSE(b.disk_fio.params.has_value());
  EXPECT_EQ(b.disk_fio.safety->at("max_runtime_s").integer, 60);
  EXPECT_EQ(b.network_iperf3.server, "127.0.0.1");
  EXPECT_EQ(b.network_iperf3.port, 5201);
  EXPECT_EQ(param(c, "duration_s").integer, 10);
  EXPECT_EQ(b.cpu_sysbench.tool, "");
  const auto& col = c.collection;
  EXPECT_TRUE(col.system.enabled && col.cpu.enabled && col.ram.enabled && col.storage.enabled &&
              col.network.enabled);
  EXPECT_FALSE(col.gpu.enabled || col.audio.enabled || col.pci_devices.enabled ||
               col.usb_devices.enabled);
  EXPECT_TRUE(c.raw_info.enabled);
  // Comparing the optional with a plain vector is true only if it holds a value, so an absent list
  // fails too.
  EXPECT_EQ(c.raw_info.include, (std::vector<std::string>{"lscpu", "lsblk", "dmidecode"}));
  EXPECT_EQ(c.raw_info.max_size_kb, 5120);
}

TEST(Decode, FailuresNameTheLineAndKey) {
  const struct {
    const char* name;
    const char* yaml;
    const char* error;  // a part of the error text
  } kCases[] = {
      // Wrong kinds.
      {"text for integer", "runtime:\n  max_total_runtime_s: abc\n",
       "line 2: runtime.max_total_runtime_s: expected an integer, got the text \"abc\""},
      {"quoted integer", "runtime: {max_total_runtime_s: \"5\"}", "expected an integer"},
      {"float for integer", "benchmarks:\n  network_iperf3:\n    port: 5201.5\n",
       "benchmarks.network_iperf3.port: expected an integer, got the number 5201.5"},
      {"signed hex is a text", "runtime: {max_total_runtime_s: +0x1F}", "expected an integer"},
      {"integer beyond 64 bits", "config_version: 99999999999999999999", "out of range"},
      {"yes is no boolean", "logging: {progress: yes}", "expected a boolean"},
      {"quoted boolean", "payload: {always_save: \"true\"}", "expected a boolean"},
      {"map for list", "raw_info:\n  include: {a: 1}\n", "raw_info.include: expected a sequence"},
      {"map in list", "raw_info:\n  include: [lscpu, {a: 1}]\n",
       "raw_info.include[1]: expected a text, got a mapping"},
      {"list for text", "backend: {url: [a, b]}", "backend.url: expected a text"},
      {"scalar for section", "runtime: 5", "runtime: expected a mapping"},
      {"text weight", "benchmarks: {weights: {cpu: high}}", "benchmarks.weights.cpu"},
      // A weight that is not finite would lose the whole document at serialisation.
      {"NaN weight", "benchmarks:\n  weights: {cpu: .nan}\n",
       "line 2: benchmarks.weights.cpu: .nan is not a finite number"},
      {"infinite weight", "benchmarks: {weights: {gpu: -.inf}}",
       "benchmarks.weights.gpu: -.inf is not a finite number"},
      {"weight beyond the double range", "benchmarks: {weights: {disk: 1e400}}",
       "benchmarks.weights.disk: 1e400 is not a finite number"},
      {"list for params", "benchmarks: {cpu_sysbench: {params: [1]}}", "expected a mapping"},
      // Values out of their range.
      {"port beyond 65535", "benchmarks:\n  network_iperf3:\n    port: 99999\n",
       "line 3: benchmarks.network_iperf3.port: 99999 is outside 1-65535"},
      {"port 0 written", "benchmarks: {network_iperf3: {port: 0}}", "port: 0 is outside 1-65535"},
      {"negative port", "benchmarks: {cpu_sysbench: {port: -1}}", "is outside 1-65535"},
      {"negative size", "raw_info: {max_size_kb: -1}", "raw_info.max_size_kb: -1 is negative"},
      {"negative count", "backend: {http: {retries: -2}}", "backend.http.retries: -2 is negative"},
      {"negative outbox bound", "backend: {outbox: {max_age_days: -1}}",
       "backend.outbox.max_age_days: -1 is negative"},
      // A negative duration is no default and no "no wait": refused like the others.
      {"negative time-out", "backend:\n  http: {timeout_s: -30}\n",
       "line 2: backend.http.timeout_s: -30 is negative"},
      {"negative backoff", "backend: {http: {retry_backoff_s: -0.5}}",
       "backend.http.retry_backoff_s: -0.5 is negative"},
      {"negative iperf3 duration", "benchmarks: {network_iperf3: {params: {duration_s: -1.5}}}",
       "benchmarks.network_iperf3.params.duration_s: -1.5 is negative"},
      // The bound belongs to the params field, whichever benchmark holds it.
      {"negative duration of another benchmark",
       "benchmarks: {disk_fio: {params: {duration_s: -1}}}",
       "benchmarks.disk_fio.params.duration_s: -1 is negative"},
      // A key given twice, anywhere in the document.
      {"duplicate top level", "config_version: 1\nconfig_version: 2\n",
       "line 2: mapping key \"config_version\" already defined at line 1"},
      {"duplicate nested", "backend:\n  url: a\n  url: b\n", "mapping key \"url\" already defined"},
      {"duplicate in params", "benchmarks: {disk_fio: {params: {a: 1, a: 2}}}",
       "mapping key \"a\""},
      {"duplicate in ignored section", "extra:\n  k: 1\n  k: 2\n", "mapping key \"k\""},
      {"duplicate in list item", "extra:\n  - {k: 1, k: 2}\n", "mapping key \"k\""},
      {"duplicate weight", "benchmarks:\n  weights:\n    cpu: 1\n    cpu: 2\n",
       "mapping key \"cpu\""},
      // Top level not a mapping.
      {"sequence", "- a\n- b\n", "the document must be a mapping, not a sequence"},
      {"scalar", "hello\n", "the document must be a mapping, not the text \"hello\""},
      // Syntax errors.
      {"unclosed flow", "runtime: {max_total_runtime_s: 5\n", "yaml-cpp: error at line"},
      {"bad indentation", "backend:\n  url: a\n bad: b\n", "yaml-cpp: error at line"},
      {"unclosed quote", "backend: {url: \"abc}\n", "yaml-cpp: error at line"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decodeConfig(c.yaml);
    // Fatal, because an accepted document has no error to read. It ends the whole test, so the
    // rows after a wrongly accepted one are not run.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// The counterpart of the failures above: documents that look doubtful but must decode, each with a
// check of the values it gives.
TEST(Decode, AcceptedDocuments) {
  const struct {
    const char* name;
    const char* yaml;
    // Each lambda has a type of its own; std::function gives the table one type to hold them all.
    std::function<void(const Config&)> check;
  } kCases[] = {
      {"empty", "", [](const Config& c) { EXPECT_EQ(c.backend.url, ""); }},
      {"comments only", "# nothing\n\n", [](const Config& c) { EXPECT_EQ(c.config_version, 0); }},
      {"null document", "~\n", [](const Config& c) { EXPECT_FALSE(c.raw_info.include); }},
      {"only backend.url", "backend:\n  url: http://h/x\n",
       [](const Config& c) {
         // Nothing is filled in from the embedded default document: what the text leaves out stays
         // zero, false, empty or without a value. Compare the 480 seconds that the default
         // document gives for the runtime.
         EXPECT_EQ(c.backend.url, "http://h/x");
         EXPECT_EQ(c.runtime.max_total_runtime_s, 0);
         EXPECT_FALSE(c.logging.capture_raw_output);
         EXPECT_FALSE(c.benchmarks.weights.has_value());
         EXPECT_FALSE(c.benchmarks.cpu_sysbench.enabled);
         EXPECT_EQ(c.payload.prefix, "");
       }},
      {"unknown keys at every level",
       "zzz: {a: [1, 2]}\nbackend: {url: u, extra: 1, auth: {other: x}}\n"
       "benchmarks: {cpu_sysbench: {enabled: true, foo: [bar]}}\n? [complex, key]\n: 1\n",
       [](const Config& c) {
         // Keys without a field are passed over, even one that is a list and not a scalar, and the
         // known keys beside them still take effect.
         EXPECT_EQ(c.backend.url, "u");
         EXPECT_TRUE(c.benchmarks.cpu_sysbench.enabled);
       }},
      {"keys match exactly", "Backend: {url: u}\nbackend: {URL: v}\n",
       [](const Config& c) { EXPECT_EQ(c.backend.url, ""); }},
      {"integer weights and upper-case keys kept",
       "benchmarks: {weights: {cpu: 1, CPU: 2, memory: 0.5, disk: -1e-1}}",
       [](const Config& c) {
         // Weight names are not checked or folded, so cpu and CPU are two entries. Integers become
         // doubles, and a negative weight is accepted: -1e-1 is -0.1.
         EXPECT_EQ(*c.benchmarks.weights,
                   (std::map<std::string, double>{
                       {"cpu", 1}, {"CPU", 2}, {"memory", 0.5}, {"disk", -0.1}}));
       }},
      {"any scalar as the text written",
       "backend: {url: 8007}\nruntime: {temp_dir: 1.50, locale: true}\n"
       "benchmarks: {network_iperf3: {server: 0x1F}}\nraw_info: {include: [12, ~, \"a b\"]}\n",
       [](const Config& c) {
         // A text field takes the characters as written, without a detour through a number: 1.50
         // keeps its last zero and 0x1F does not become 31. A null in a list becomes an empty text
         // and keeps its place.
         EXPECT_EQ(c.backend.url, "8007");
         EXPECT_EQ(c.runtime.temp_dir, "1.50");
         EXPECT_EQ(c.runtime.locale, "true");
         EXPECT_EQ(c.benchmarks.network_iperf3.server, "0x1F");
         EXPECT_EQ(c.raw_info.include, (std::vector<std::string>{"12", "", "a b"}));
       }},
      {"null values leave zero", "backend:\n  url:\nruntime: {max_total_runtime_s: ~}\nlogging:\n",
       [](const Config& c) {
         // A key without a value, a ~ and an empty section all leave the field at zero; none of
         // them is an error of kind.
         EXPECT_EQ(c.backend.url, "");
         EXPECT_EQ(c.runtime.max_total_runtime_s, 0);
       }},
      {"core integers", "runtime: {max_total_runtime_s: 0o17, command_timeout_s: 0x1E}",
       [](const Config& c) {
         // Octal 0o17 is 8 + 7 = 15, and hexadecimal 0x1E is 16 + 14 = 30.
         EXPECT_EQ(c.runtime.max_total_runtime_s, 15);
         EXPECT_EQ(c.runtime.command_timeout_s, 30);
       }},
      {"range limits themselves",
       "config_version: -1\nruntime: {max_total_runtime_s: -5}\n"
       "benchmarks: {network_iperf3: {port: 65535, params: {duration_s: 0, other: -4}},"
       " disk_fio: {port: 1}}\n",
       [](const Config& c) {
         EXPECT_EQ(c.config_version, -1);               // a version, not a count
         EXPECT_EQ(c.runtime.max_total_runtime_s, -5);  // a deadline already over
         // Both ends of the port range are valid, 65535 here and 1 below. Among the parameters,
         // duration_s may be 0 but not negative, while another name such as other takes -4 without
         // complaint.
         EXPECT_EQ(c.benchmarks.network_iperf3.port, 65535);
         EXPECT_EQ(c.benchmarks.disk_fio.port, 1);
       }},
      {"seconds of backend.http may be fractional; the outbox section",
       "backend:\n  http: {timeout_s: 2.5, retries: 3, retry_backoff_s: 30}\n"
       "  outbox: {enabled: true, max_documents: 5, max_bytes: 1048576, max_age_days: 7}\n",
       [](const Config& c) {
         // These seconds are kept as doubles, so 2.5 is not cut to 2, and a whole number such as
         // 30 fits the same kind of field.
         EXPECT_EQ(c.backend.http.timeout_s, 2.5);
         EXPECT_EQ(c.backend.http.retries, 3);
         EXPECT_EQ(c.backend.http.retry_backoff_s, 30);
         EXPECT_TRUE(c.backend.outbox.enabled);
         EXPECT_EQ(c.backend.outbox.max_documents, 5);
         EXPECT_EQ(c.backend.outbox.max_bytes, 1048576);
         EXPECT_EQ(c.backend.outbox.max_age_days, 7);
       }},
      {"anchors and aliases",
       "base: &b {enabled: true, port: 7}\nbenchmarks: {cpu_sysbench: *b, network_iperf3: *b}\n",
       [](const Config& c) {
         // The anchor sits under a key that no field names. That key is ignored, yet the aliases
         // to it still resolve, and both benchmarks get the full mapping.
         EXPECT_TRUE(c.benchmarks.cpu_sysbench.enabled);
         EXPECT_EQ(c.benchmarks.network_iperf3.port, 7);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decodeConfig(c.yaml);
    // Fatal, so that check is never given the value of a failed decoding.
    ASSERT_TRUE(r.ok()) << r.error();
    c.check(r.value());
  }
}

TEST(Decode, ParamsKeepTheirYamlKind) {
  // Each key names the case it stands for. The parameters have no fixed type, so here the YAML
  // text alone decides the kind, unlike a typed field, which refuses a value of the wrong kind.
  Config c = decodeOK(
      "benchmarks:\n  network_iperf3:\n    params:\n"
      "      i: 10\n      neg: -7\n      hex: 0x1f\n      oct: 0o17\n      f: 1.5\n"
      "      exp: 1e3\n      dot: .5\n      inf: -.inf\n      nan: .NaN\n      t: True\n"
      "      f2: FALSE\n      n: ~\n      empty:\n      s: hello\n      qi: \"10\"\n"
      "      sq: 'true'\n      yes: yes\n      under: 1_000\n      big: 123456789012345678901\n"
      "      list: [1, a, 2.5]\n      map: {z: 1, a: [x]}\n      block: |\n        10\n");
  // The one-line form shows the value after conversion: 0x1f as 31, 0o17 as 15, 1e3 as 1000.
  // Mappings are printed with their keys sorted, so z before a in the document comes out as a
  // before z.
  const struct {
    const char* key;
    Value::Kind kind;
    std::string trace;  // the one-line form of the value
  } kCases[] = {
      {"i", Value::Kind::Int, "10"},
      {"neg", Value::Kind::Int, "-7"},
      {"hex", Value::Kind::Int, "31"},
      {"oct", Value::Kind::Int, "15"},
      {"f", Value::Kind::Float, "1.5"},
      {"exp", Value::Kind::Float, "1000"},
      {"dot", Value::Kind::Float, "0.5"},
      {"inf", Value::Kind::Float, "-Inf"},
      {"nan", Value::Kind::Float, "NaN"},
      {"t", Value::Kind::Bool, "true"},
      {"f2", Value::Kind::Bool, "false"},
      {"n", Value::Kind::Null, "<nil>"},
      {"empty", Value::Kind::Null, "<nil>"},
      {"s", Value::Kind::Text, "hello"},
      {"qi", Value::Kind::Text, "10"},    // quoted: always a text
      {"sq", Value::Kind::Text, "true"},  // quoted: always a text
      {"yes", Value::Kind::Text, "yes"},  // not a core-schema boolean
      {"under", Value::Kind::Text, "1_000"},
      {"big", Value::Kind::Float, ""},  // beyond 64 bits: kept as the nearest double
      {"list", Value::Kind::List, "[1 a 2.5]"},
      {"map", Value::Kind::Map, "map[a:[x] z:1]"},
      {"block", Value::Kind::Text, "10\n"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.key);
    const Value& v = param(c, k.key);
    EXPECT_EQ(v.kind, k.kind);
    // An empty trace means that the form is not checked. Only the big row uses it, and its number
    // is compared after the loop.
    if (!k.trace.empty()) {
      EXPECT_EQ(v.traceText(), k.trace);
    }
  }
  // The number is far above the 64-bit limit of about 9.2e18. An integer field such as
  // config_version refuses one like it as out of range; a parameter keeps it as a double, compared
  // within a few units in the last place.
  EXPECT_DOUBLE_EQ(param(c, "big").number, 123456789012345678901.0);
  // Nested maps keep the document's order.
  const Value& m = param(c, "map");
  // Fatal, as the first entry is read next. That entry is z, as written, although the one-line
  // form above puts a first: sorting belongs to the printing, not to the stored value.
  ASSERT_EQ(m.map.size(), 2u);
  EXPECT_EQ(m.map[0].first, "z");
}

TEST(Decode, ExcessiveAliasingFailsInsteadOfExpanding) {
  // Level 0 holds ten items, and each further level lists the one before ten times: a1 stands for
  // 100 items, a2 for 1000 and a9 for 10 to the power of 10. The text stays short, but writing it
  // out in memory would not be feasible.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // For i = 1 this builds "a1: &a1 [*a0, *a0, ...]" with ten aliases; the first item goes
    // without a comma.
    for (int j = 0; j < 10; ++j) doc += (j ? ", *a" : "*a") + std::to_string(i - 1);
    doc += "]\n";
  }
  // The last level is used inside params, which take a value of any shape. A decoder that followed
  // the aliases without a limit would have to build the whole tree here.
  doc += "benchmarks: {disk_fio: {params: {p: *a9}}}\n";
  auto r = decodeConfig(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("excessive aliasing"), std::string::npos) << r.error();
}

// Keys no field names are ignored, and reported with their path and line; the free maps
// (params, safety, weights) take any key.
TEST(Decode, UnknownKeysAreReported) {
  // An unknown key is given as its full dotted path with the line it stands on, and the list
  // follows the order of the document. The expected vector is compared whole, so a key reported
  // twice or one too many fails as well.
  const struct {
    const char* name;
    std::string yaml;
    std::vector<std::string> unknown;
  } kCases[] = {
      {"embedded default", config::kDefaultConfigYAML, {}},
      {"typo in a section", "backend:\n  urll: http://x\n", {"backend.urll (ligne 2)"}},
      {"unknown section",
       "config_version: 1\nbenchmark:\n  cpu: {enabled: true}\n",
       {"benchmark (ligne 2)"}},
      {"deep, in document order",
       "benchmarks:\n  cpu_sysbench:\n    enable: true\n    params: {anything: 1}\n"
       "  weights: {cpuu: 1}\ncollection:\n  gpu: {enabled: true, on: 1}\nzzz: 0\n",
       {"benchmarks.cpu_sysbench.enable (ligne 3)", "collection.gpu.on (ligne 7)",
        "zzz (ligne 8)"}},
      {"case matters", "Backend: {url: x}\n", {"Backend (ligne 1)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The vector starts with an entry, to show that decoding replaces what the caller's list held
    // and does not append to it. The first row, which expects an empty list, depends on this.
    std::vector<std::string> unknown = {"left over"};
    auto r = decodeConfig(c.yaml, &unknown);
    // Unknown keys are no error: decoding succeeds, and it is up to the caller to tell the user
    // about them.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(unknown, c.unknown);
  }
}

// The packaged defaults (/usr/share/bench-client/config.yaml): every key it holds acts and carries
// a comment; the keys that do nothing are left out. It fails closed: no backend URL, no network
// benchmark until a drop-in names a server, the token from root's file.
TEST(Decode, PackagedConfigurationHoldsOnlyKeysThatAct) {
  const std::string text =
      testsupport::readFile(std::string(BENCH_SOURCE_DIR) + "/packaging/config.yaml");
  std::vector<std::string> unknown;
  auto r = decodeConfig(text, &unknown);
  ASSERT_TRUE(r.ok()) << r.error();
  // An empty list means that each key of the file has a field to go to, a misspelt one being
  // reported here.
  EXPECT_TRUE(unknown.empty());
  const Config& c = r.value();
  // From here to the safety check, the zero, empty and false values are what a key left out of the
  // file gives. The embedded document, by contrast, sets config_version to 1 and the command
  // time-out to 30.
  EXPECT_EQ(c.config_version, 0);
  EXPECT_EQ(c.runtime.command_timeout_s, 0);
  EXPECT_EQ(c.logging.level, "");
  EXPECT_FALSE(c.payload.always_save);
  EXPECT_FALSE(c.benchmarks.enabled);
  EXPECT_FALSE(c.raw_info.enabled);
  EXPECT_FALSE(c.benchmarks.disk_fio.safety.has_value());
  // This also catches an empty text, which would decode without error and satisfy the checks
  // above.
  EXPECT_GT(c.runtime.max_total_runtime_s, 0);
  EXPECT_EQ(c.backend.url, "");
  EXPECT_FALSE(c.benchmarks.network_iperf3.enabled);
  EXPECT_EQ(c.benchmarks.network_iperf3.server, "");
  EXPECT_EQ(c.backend.auth.token_file, "/etc/bench-client/token");
  // The outer braces make the optional, the inner ones a list with one port, so a file without the
  // key fails too.
  EXPECT_EQ(c.benchmarks.network_iperf3.ports, (std::optional<std::vector<std::int64_t>>{{5201}}));
  EXPECT_EQ(c.payload.dir, "/var/lib/bench-client");
  EXPECT_EQ(c.backend.http.retries, 3);
  EXPECT_EQ(c.backend.http.retry_backoff_s, 30);
  EXPECT_TRUE(c.backend.outbox.enabled);
  // Decoding drops comments, so the text is read a second time, line by line.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The blank after the colon tells a key with a value on its line, such as "dir: x", from a
    // section header such as "backend:", which ends at the colon.
    const size_t colon = line.find(": ");
    const size_t first = line.find_first_not_of(' ');
    // The test for npos comes first, because line[first] must not be evaluated on a blank line.
    if (first == std::string::npos || line[first] == '#' || colon == std::string::npos) {
      continue;  // blank lines, comments, sections
    }
    // Searching from the colon on finds a comment after the value; a # without blanks around it,
    // as inside a URL, does not count.
    EXPECT_NE(line.find(" # ", colon), std::string::npos) << "no comment: " << line;
  }
}

}  // namespace

namespace {

using config::decodeLayers;
using config::Layer;

// Each layer over the ones before: mappings merged key by key (free maps too), lists and single
// values replaced, an empty value back to zero; every key's source is the layer that set it last.
TEST(DecodeLayers, LaterLayersOverrideKeyByKey) {
  // The starting point, with one example of each thing a layer can meet: single values, a list, a
  // free map, and a map nested inside params.
  const std::string base =
      "runtime: {max_total_runtime_s: 480, temp_dir: /tmp}\n"
      "raw_info: {include: [lscpu, lsblk], max_size_kb: 10}\n"
      "benchmarks:\n"
      "  weights: {cpu: 0.4, disk: 0.2}\n"
      "  network_iperf3:\n"
      "    server: a\n"
      "    params: {duration_s: 10, extra: {x: 1, y: 2}}\n";
  // Touches one key in each place. The ~ is written on purpose: it sets max_size_kb to zero, where
  // leaving the key out would keep the 10.
  const std::string first =
      "runtime: {temp_dir: /var/tmp}\n"
      "raw_info:\n  include: [dmidecode]\n  max_size_kb: ~\n"
      "benchmarks:\n"
      "  weights: {disk: 0.5}\n"
      "  network_iperf3: {params: {extra: {y: 3}}}\n";
  // Replaces the nested map extra by a plain 7, a change of kind that merging key by key cannot
  // express.
  const std::string second = "benchmarks: {network_iperf3: {server: c, params: {extra: 7}}}\n";
  // The order of the list is the order of precedence, the last layer winning. The sources below
  // give the layer's name in all cases; named is set for the drop-ins, whose names also appear in
  // errors and unknown keys.
  auto r = decodeLayers({{.name = "base.yaml", .text = base},
                         {.name = "d/10-a.yaml", .text = first, .named = true},
                         {.name = "d/20-b.yaml", .text = second, .named = true}});
  ASSERT_TRUE(r.ok()) << r.error();
  const Config& c = r->config;
  EXPECT_EQ(c.runtime.max_total_runtime_s, 480);
  EXPECT_EQ(c.runtime.temp_dir, "/var/tmp");
  // The list is replaced, not extended: lscpu and lsblk from the base are gone.
  EXPECT_EQ(c.raw_info.include, (std::vector<std::string>{"dmidecode"}));
  EXPECT_EQ(c.raw_info.max_size_kb, 0);
  // The map is merged: cpu keeps 0.4 from the base, and disk changes from 0.2 to 0.5.
  EXPECT_EQ(c.benchmarks.weights, (std::map<std::string, double>{{"cpu", 0.4}, {"disk", 0.5}}));
  const auto& net = c.benchmarks.network_iperf3;
  EXPECT_EQ(net.server, "c");
  EXPECT_EQ(net.params->at("duration_s").integer, 10);
  // The value went from {x: 1, y: 2} to {x: 1, y: 3} and then to 7, with nothing left of the map.
  EXPECT_EQ(net.params->at("extra").traceText(), "7");
  // Sources are kept for single values and lists, not for sections, and lines are counted within
  // each layer's own text. A key reset by ~ has a source too, since that layer set it last.
  const std::map<std::string, std::string> sources = {
      {"runtime.max_total_runtime_s", "base.yaml, ligne 1"},
      {"runtime.temp_dir", "d/10-a.yaml, ligne 1"},
      {"raw_info.include", "d/10-a.yaml, ligne 3"},
      {"raw_info.max_size_kb", "d/10-a.yaml, ligne 4"},
      {"benchmarks.weights.cpu", "base.yaml, ligne 4"},
      {"benchmarks.weights.disk", "d/10-a.yaml, ligne 6"},
      {"benchmarks.network_iperf3.server", "d/20-b.yaml, ligne 1"},
      {"benchmarks.network_iperf3.params.duration_s", "base.yaml, ligne 7"},
      // A map replaced by a single value takes its source, and its keys' go.
      {"benchmarks.network_iperf3.params.extra", "d/20-b.yaml, ligne 1"},
  };
  // Comparing the whole map also finds entries that should have gone, such as one for
  // params.extra.x.
  EXPECT_EQ(r->sources, sources);
}

// An empty key resets its value; an empty section changes nothing: a drop-in's `backend:` left
// empty (its lines commented out) keeps the URL and the token file.
TEST(DecodeLayers, AnEmptySectionChangesNothing) {
  // The drop-in holds both kinds of emptiness: backend has nothing but a comment under it, while
  // runtime has a key without a value.
  auto r = decodeLayers({{.name = "base.yaml",
                          .text = "backend: {url: \"https://h/x\", auth: {token_file: "
                                  "/etc/t}}\nruntime: {temp_dir: /tmp}\n"},
                         {.name = "d/50-fleet.yaml",
                          .text = "backend:\n#  url: \"https://other/x\"\nruntime:\n  temp_dir:\n",
                          .named = true}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->config.backend.url, "https://h/x");
  EXPECT_EQ(r->config.backend.auth.token_file, "/etc/t");
  // The empty key does reset its value, so /tmp from the base is not kept.
  EXPECT_EQ(r->config.runtime.temp_dir, "");
}

// A drop-in's errors and unknown keys name it; the base document's stay as they were.
TEST(DecodeLayers, ErrorsAndUnknownKeysNameTheLayer) {
  const struct {
    const char* name;
    std::string dropIn;
    std::string error;  // "" when it decodes
    // The default lets the rows that expect an error leave this member out.
    std::vector<std::string> unknown = {};
  } kCases[] = {
      {"range", "backend:\n  http: {timeout_s: -1}\n",
       "d/x.yaml: yaml: line 2: backend.http.timeout_s: -1 is negative"},
      {"kind", "runtime: {max_total_runtime_s: soon}\n",
       "d/x.yaml: yaml: line 1: runtime.max_total_runtime_s: expected an integer"},
      {"duplicate", "payload:\n  dir: a\n  dir: b\n",
       "d/x.yaml: yaml: line 3: mapping key \"dir\" already defined at line 2"},
      {"syntax", "backend: {url: x\n", "d/x.yaml: yaml-cpp: error at line"},
      {"not a mapping", "- a\n", "d/x.yaml: yaml: line 1: the document must be a mapping"},
      {"port in the list", "benchmarks: {network_iperf3: {ports: [5201, 70000]}}\n",
       "d/x.yaml: yaml: line 1: benchmarks.network_iperf3.ports[1]: 70000 is outside 1-65535"},
      {"unknown key",
       "backend:\n  urll: x\n",
       "",
       {"base (ligne 1)", "backend.urll (d/x.yaml, ligne 2)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = decodeLayers({{.name = "base.yaml", .text = "base: 1\nbackend: {url: u}\n"},
                           {.name = "d/x.yaml", .text = c.dropIn, .named = true}});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      // The error must begin with the layer's name, so a match somewhere in the text, enough for
      // the single-document cases, is not enough here.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      // A failed decoding has no list of unknown keys, so the checks below are left out.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    // The order is part of the comparison: the base's unknown keys come before those of the layer
    // laid over it.
    EXPECT_EQ(r->unknownKeys, c.unknown);
  }
}

}  // namespace
