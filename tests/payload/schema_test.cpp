// The published payload schema accepts what the writer produces and rejects broken documents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "payload/json_writer.h"
#include "payload/records.h"
#include "support/helpers.h"

namespace {

// Fills in enough for the nested parts to appear: a CPU flag, a storage device and an entry in
// each raw_info. The top-level raw_info must not be empty, as the writer would leave it out and
// the key order test looks for it. Parsing into ordered_json keeps the writer's key order, which
// plain nlohmann::json would replace by a sorted one.
nlohmann::ordered_json validDocument() {
  payload::FinalPayload p;
  p.bench_script_version = "1.6.6";
  p.bench_client_version = "1.0.2";
  p.hardware.cpu.flags = std::vector<std::string>{"fpu"};
  p.hardware.storage.devices = std::vector<payload::StorageDevice>{{.name = "/dev/vda"}};
  p.hardware.raw_info = payload::TextMap{{"lscpu", "x"}};
  p.raw_info = {{"debug", "active"}};
  p.machine_id = "959a55e4-eb65-4784-88ea-b26042659b30";
  p.collected_at = "2027-01-02T07:40:00Z";
  return nlohmann::ordered_json::parse(*payload::JsonWriter::write(p));
}

// The machine id and the time of measurement come after every key a backend already reads.
TEST(PayloadSchema, MachineIdThenCollectedAtAreTheLastKeys) {
  const auto doc = validDocument();
  EXPECT_EQ(std::prev(doc.end()).key(), "collected_at");
  EXPECT_EQ(std::prev(doc.end(), 2).key(), "machine_id");
  EXPECT_EQ(std::prev(doc.end(), 3).key(), "raw_info");
}

// Each case takes a fresh valid document and changes at most one thing, so a rejection can be put
// down to that change. The unchanged first case is the control: if it failed, the rejections
// expected of the others would prove nothing.
TEST(PayloadSchema, AcceptsWriterOutputAndRejectsBrokenDocuments) {
  testsupport::TempDir dir;
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert.
    void (*mutate)(nlohmann::ordered_json&);
    bool valid;
  } kCases[] = {
      {"as written", [](nlohmann::ordered_json&) {}, true},
      {"top-level raw_info left out", [](nlohmann::ordered_json& j) { j.erase("raw_info"); }, true},
      {"missing key", [](nlohmann::ordered_json& j) { j["hardware"]["cpu"].erase("cores"); },
       false},
      {"extra key", [](nlohmann::ordered_json& j) { j["results"]["disk"]["extra"] = 1; }, false},
      {"wrong type", [](nlohmann::ordered_json& j) { j["hardware"]["ram"]["total_mb"] = "1"; },
       false},
      {"fraction in an integer",
       [](nlohmann::ordered_json& j) { j["hardware"]["cpu"]["threads"] = 1.5; }, false},
      {"null where [] is due",
       [](nlohmann::ordered_json& j) { j["hardware"]["pci_devices"] = nullptr; }, false},
      {"null sensors list",
       [](nlohmann::ordered_json& j) { j["hardware"]["sensors"]["sensors"] = nullptr; }, false},
      {"gpu score filled", [](nlohmann::ordered_json& j) { j["results"]["gpu"]["score"] = 1; },
       false},
      {"empty top-level raw_info", [](nlohmann::ordered_json& j) { j["raw_info"] = {}; }, false},
      // A document queued by the earlier version reaches the backend without it.
      {"collected_at left out", [](nlohmann::ordered_json& j) { j.erase("collected_at"); }, true},
      {"collected_at with an offset",
       [](nlohmann::ordered_json& j) { j["collected_at"] = "2027-01-02T08:40:00+01:00"; }, false},
      // Documents of the earlier version have no machine id; a machine without one sends "".
      {"machine_id left out", [](nlohmann::ordered_json& j) { j.erase("machine_id"); }, true},
      {"machine_id empty", [](nlohmann::ordered_json& j) { j["machine_id"] = ""; }, true},
      {"machine_id the raw machine id",
       [](nlohmann::ordered_json& j) { j["machine_id"] = "0123456789abcdef0123456789abcdef"; },
       false},
      {"machine_id in upper case",
       [](nlohmann::ordered_json& j) { j["machine_id"] = "959A55E4-EB65-4784-88EA-B26042659B30"; },
       false},
      {"collected_at with fractions",
       [](nlohmann::ordered_json& j) { j["collected_at"] = "2027-01-02T07:40:00.5Z"; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto doc = validDocument();
    c.mutate(doc);
    // The schema check takes file paths, so the document goes to disk first, under one name that
    // each round overwrites.
    std::string path = dir / "doc.json";
    testsupport::writeFile(path, doc.dump(2));
    std::string errors = testsupport::schemaErrors({path});
    // An empty error text is the verdict "accepted". A document accepted by mistake therefore
    // fails with an empty message, and the case name from SCOPED_TRACE is what identifies it.
    EXPECT_EQ(errors.empty(), c.valid) << errors;
  }
}

}  // namespace
