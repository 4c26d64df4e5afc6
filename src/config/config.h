#pragma once
// The configuration record. A key missing from the chosen document leaves its zero value.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/result.h"

namespace config {

// What a key accepts beyond its type, and how the checks treat it: declared with the field, so
// that the decoder and -check-config read one table instead of knowing keys by name.
struct Rules {
  // Bounds of a number, of each item of a list of numbers, or of the entries of a free map.
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  // A free map: the only entry the bounds apply to (nullptr: every numeric entry).
  const char* entry = nullptr;
  bool inert = false;  // accepted, no effect: -check-config shows it under -all only
  // A section of which only these keys act (space-separated); the others are inert.
  const char* acting = nullptr;
  bool url = false;        // an http or https URL a send uses: checked with libcurl's parser
  bool maskedURL = false;  // another URL (a proxy's): its password hidden wherever it is shown
  // A local secret or a local path: a remote document may not choose it.
  bool local = false;
  // Where the token goes: a remote document may set it only to its own origin.
  bool tokenTarget = false;
  const char* note = nullptr;  // what -check-config says beside the value
};

// One key of a configuration section: its name, the member it fills and its rules.
template <typename C, typename M>
struct Setting {
  const char* key;
  M C::* member;
  Rules rules = {};
};
template <typename C, typename M>
Setting(const char*, M C::*) -> Setting<C, M>;
template <typename C, typename M>
Setting(const char*, M C::*, Rules) -> Setting<C, M>;

constexpr Rules kNonNegative{.min = 0};
constexpr Rules kPort{.min = 1, .max = 65535};
constexpr Rules kInert{.inert = true};

// Value holds a vector of MapEntry and MapEntry holds a Value, so one of them must be declared
// ahead. std::vector accepts an element type that is completed later; a plain MapEntry member
// would not compile here.
struct MapEntry;

// Any YAML value under `params` and `safety`, with the kind its text gives it.
struct Value {
  // Tells which of the members below carries the value. The decoder resets the whole Value before
  // filling it, so the members that do not apply stay at their defaults.
  enum class Kind { Null, Bool, Int, Float, Text, List, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  // Set for an Int as well, to the same value as a double. An integer literal beyond 64 bits, such
  // as 9223372036854775808, becomes a Float held here, with integer left at 0.
  double number = 0;
  // The source text of a scalar of any kind but null: 0x10 gives integer 16 and keeps "0x10" here.
  std::string text;
  std::vector<Value> list;
  std::vector<MapEntry> map;  // document order
  // Renders the value for the debug trace. A Map is copied into a sorted std::map first, so its
  // keys come out in alphabetical order, not in document order.
  std::string traceText() const;
};

// Uses the member names of std::pair, so loops over an entry read like loops over a std::map. Both
// arguments are taken by value and moved into place.
struct MapEntry {
  MapEntry(std::string key, Value value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  Value second;
};
using ValueMap = std::map<std::string, Value>;

struct BenchTool {
  bool enabled = false;
  std::string tool;
  std::string server;
  std::int64_t port = 0;
  // Ports of the same server to try when one is busy (network benchmark only).
  std::optional<std::vector<std::int64_t>> ports;
  std::optional<ValueMap> params;
  std::optional<ValueMap> safety;
  static constexpr auto fields() {
    using T = BenchTool;
    return std::tuple{Setting{"enabled", &T::enabled},
                      Setting{"tool", &T::tool},
                      Setting{"server", &T::server},
                      Setting{"port", &T::port, kPort},
                      Setting{"ports", &T::ports, kPort},
                      Setting{"params", &T::params, {.min = 0, .entry = "duration_s"}},
                      Setting{"safety", &T::safety}};
  }
};

struct Toggle {
  bool enabled = false;
  static constexpr auto fields() { return std::tuple{Setting{"enabled", &Toggle::enabled}}; }
};

struct Auth {
  std::string mode;
  std::string env_var;
  std::string token_file;  // the bearer token, when no variable or credential gives one
  static constexpr auto fields() {
    return std::tuple{Setting{"mode", &Auth::mode, kInert},
                      Setting{"env_var", &Auth::env_var, kInert},
                      Setting{"token_file", &Auth::token_file}};
  }
};

// Seconds may be fractional (0.5); an integer is taken as well.
struct Http {
  double timeout_s = 0;
  std::int64_t retries = 0;
  double retry_backoff_s = 0;
  bool verify = false;
  // The backend's TLS and proxy, for the POST, the queued documents and the remote configuration:
  // PEM CA certificates in place of the system store, the machine's certificate and its key (the
  // effective user's or root's alone), a proxy URL (empty: the environment's).
  std::string ca_file;
  std::string client_cert;
  std::string client_key;
  std::string proxy;
  static constexpr auto fields() {
    using T = Http;
    return std::tuple{
        Setting{"timeout_s", &T::timeout_s, kNonNegative},
        Setting{"retries", &T::retries, kNonNegative},
        Setting{"retry_backoff_s", &T::retry_backoff_s, kNonNegative},
        Setting{"verify",
                &T::verify,
                {.inert = true, .note = "sans effet : les certificats TLS sont toujours vérifiés"}},
        // The machine's trust and route: a remote document may not choose them.
        Setting{"ca_file", &T::ca_file, {.local = true}},
        Setting{"client_cert", &T::client_cert, {.local = true}},
        Setting{"client_key", &T::client_key, {.local = true}},
        Setting{"proxy", &T::proxy, {.maskedURL = true, .local = true}}};
  }
};

// Documents not delivered, kept in <payload dir>/outbox/ for the next runs.
struct Outbox {
  bool enabled = false;
  static constexpr std::int64_t kDefaultMaxDocuments = 20, kDefaultMaxAgeDays = 30,
                                kDefaultMaxBytes = std::int64_t{64} << 20;
  std::int64_t max_documents = 0;  // 0: kDefaultMaxDocuments, and so on
  std::int64_t max_bytes = 0;
  std::int64_t max_age_days = 0;
  static constexpr auto fields() {
    return std::tuple{Setting{"enabled", &Outbox::enabled},
                      Setting{"max_documents", &Outbox::max_documents, kNonNegative},
                      Setting{"max_bytes", &Outbox::max_bytes, kNonNegative},
                      Setting{"max_age_days", &Outbox::max_age_days, kNonNegative}};
  }
};

struct Backend {
  std::string url;
  Auth auth;
  Http http;
  Outbox outbox;
  static constexpr auto fields() {
    using T = Backend;
    return std::tuple{Setting{"url", &T::url, {.url = true, .tokenTarget = true}},
                      Setting{"auth", &T::auth, {.local = true}}, Setting{"http", &T::http},
                      Setting{"outbox", &T::outbox}};
  }
};

struct Runtime {
  std::int64_t max_total_runtime_s = 0;
  std::int64_t command_timeout_s = 0;
  std::string temp_dir;
  std::string locale;
  std::optional<std::vector<std::string>> path_prepend;
  static constexpr auto fields() {
    using T = Runtime;
    return std::tuple{
        Setting{"max_total_runtime_s", &T::max_total_runtime_s},
        Setting{"command_timeout_s", &T::command_timeout_s, {.min = 0, .inert = true}},
        Setting{"temp_dir", &T::temp_dir, {.local = true}}, Setting{"locale", &T::locale, kInert},
        Setting{"path_prepend", &T::path_prepend, {.inert = true, .local = true}}};
  }
};

struct Logging {
  std::string level;
  bool progress = false;
  bool show_command_lines = false;
  bool capture_raw_output = false;
  std::int64_t raw_output_max_kb = 0;
  bool save_payload_to_tmp = false;
  std::string payload_tmp_dir;
  std::string payload_filename_prefix;
  bool interactive_pause_on_debug = false;
  static constexpr auto fields() {
    using T = Logging;
    return std::tuple{
        Setting{"level", &T::level, kInert},
        Setting{"progress", &T::progress, kInert},
        Setting{"show_command_lines", &T::show_command_lines, kInert},
        Setting{"capture_raw_output", &T::capture_raw_output},
        Setting{"raw_output_max_kb", &T::raw_output_max_kb, {.min = 0, .inert = true}},
        Setting{"save_payload_to_tmp", &T::save_payload_to_tmp, kInert},
        Setting{"payload_tmp_dir", &T::payload_tmp_dir, {.inert = true, .local = true}},
        Setting{"payload_filename_prefix", &T::payload_filename_prefix, {.local = true}},
        Setting{"interactive_pause_on_debug", &T::interactive_pause_on_debug, kInert}};
  }
};

struct PayloadSection {
  std::string dir;
  std::string prefix;
  bool always_save = false;
  static constexpr auto fields() {
    using T = PayloadSection;
    return std::tuple{Setting{"dir", &T::dir, {.local = true}},
                      Setting{"prefix", &T::prefix, {.local = true}},
                      Setting{"always_save", &T::always_save, kInert}};
  }
};

struct Benchmarks {
  bool enabled = false;
  std::optional<std::map<std::string, double>> weights;
  BenchTool cpu_sysbench;
  BenchTool memory_sysbench;
  BenchTool disk_fio;
  BenchTool network_iperf3;
  static constexpr auto fields() {
    using T = Benchmarks;
    return std::tuple{
        Setting{"enabled", &T::enabled, kInert},
        Setting{"weights", &T::weights},
        Setting{"cpu_sysbench", &T::cpu_sysbench, {.acting = "enabled"}},
        Setting{"memory_sysbench", &T::memory_sysbench, {.acting = "enabled"}},
        Setting{"disk_fio", &T::disk_fio, {.acting = "enabled"}},
        Setting{
            "network_iperf3", &T::network_iperf3, {.acting = "enabled server port ports params"}}};
  }
};

struct Collection {
  Toggle system, cpu, ram, storage, network, gpu, audio, pci_devices, usb_devices;
  static constexpr auto fields() {
    using T = Collection;
    return std::tuple{Setting{"system", &T::system},
                      Setting{"cpu", &T::cpu},
                      Setting{"ram", &T::ram},
                      Setting{"storage", &T::storage},
                      Setting{"network", &T::network},
                      Setting{"gpu", &T::gpu},
                      Setting{"audio", &T::audio},
                      Setting{"pci_devices", &T::pci_devices},
                      Setting{"usb_devices", &T::usb_devices}};
  }
};

struct RawInfo {
  bool enabled = false;
  std::optional<std::vector<std::string>> include;
  std::int64_t max_size_kb = 0;
  static constexpr auto fields() {
    using T = RawInfo;
    return std::tuple{Setting{"enabled", &T::enabled, kInert}, Setting{"include", &T::include},
                      Setting{"max_size_kb", &T::max_size_kb, kNonNegative}};
  }
};

struct Config {
  std::int64_t config_version = 0;
  Backend backend;
  Runtime runtime;
  Logging logging;
  PayloadSection payload;
  Benchmarks benchmarks;
  Collection collection;
  RawInfo raw_info;
  static constexpr auto fields() {
    using T = Config;
    return std::tuple{Setting{"config_version", &T::config_version, kInert},
                      Setting{"backend", &T::backend},
                      Setting{"runtime", &T::runtime},
                      Setting{"logging", &T::logging},
                      Setting{"payload", &T::payload},
                      Setting{"benchmarks", &T::benchmarks},
                      Setting{"collection", &T::collection, kInert},
                      Setting{"raw_info", &T::raw_info}};
  }
};

// The process-wide configuration, read-only: loadConfig writes it once; leaf functions take the
// section they use, and only the entry points read it here.
extern const Config& cfg;

// The embedded default document (compiled in from default_config.yaml).
extern const char* const kDefaultConfigYAML;

// The machine's configuration, as the service reads it: a package build's default when no
// -config, no usable ./config.yaml and no remote document gives one. Empty in a plain build,
// which falls back to the embedded default instead.
struct MachineDefaults {
  std::string base;       // /usr/share/bench-client/config.yaml
  std::string dropInDir;  // /etc/bench-client/config.d, unless -config-dir names another
};
extern const MachineDefaults kMachineDefaults;

// A drop-in to check before it takes its place (-check-config -drop-in FILE -drop-in-name NAME):
// read as the drop-in `name` of the directory, in place of a file of that name, or last when
// `name` is empty.
struct DropInCandidate {
  std::string path;
  std::string name;
};

struct LoadRequest {
  std::string remoteURL;  // -config-url
  std::string localPath;  // -config: takes the place of ./config.yaml
  std::string dropInDir;  // -config-dir: its *.yaml files, merged over the base document
  // The unknown keys are only handed back (-check-config reports them itself).
  bool quietUnknownKeys = false;
  // -config-url-file: the remote URL read from this file when -config-url gives none; without
  // either, the variable BENCH_CONFIG_URL gives it.
  std::string remoteURLFile = {};
  DropInCandidate candidate = {};
  MachineDefaults machine = kMachineDefaults;
};

// Where the loaded configuration came from.
struct Provenance {
  std::string base;  // the base document: its path, the remote URL (redacted), or the embedded one
  std::string dropInDir;
  std::vector<std::string> dropIns;  // the drop-ins read, in order
  // The document and line of each key's value ("backend.url" -> "<path>, ligne 2").
  std::map<std::string, std::string> sources;
  // The first few unknown keys, then a line that counts the rest; unknownCount counts them all.
  std::vector<std::string> unknownKeys;
  std::size_t unknownCount = 0;
  // Where an operator writes a missing setting: the drop-in directory when there is one, else
  // the base document.
  std::string fileToWrite() const { return dropInDir.empty() ? base : dropInDir; }
};

// Fills cfg from local config.yaml, the remote URL, the machine's configuration (package build)
// or the embedded default, then merges the drop-ins of `dropInDir` over it in byte order of their
// names (a missing directory has none). Fails when a document cannot be decoded, when a remote
// one sets what only the machine may (Rules::local, Rules::tokenTarget), or when a drop-in, the
// directory, the -config-url-file or a level of their paths cannot be trusted. A non-empty
// `localPath` (an explicit choice) takes the place of ./config.yaml, and a file there that cannot
// be used is a failure, not a fallback. `provenance`, when given, is filled on success.
exec::Status loadConfig(const LoadRequest& request, Provenance* provenance = nullptr);

}  // namespace config
