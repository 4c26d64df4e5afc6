#pragma once
// The configuration record. A key missing from the chosen document leaves its zero value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/result.h"
#include "payload/field.h"

namespace config {

struct MapEntry;

// Any YAML value under `params` and `safety`, with the kind its text gives it.
struct Value {
  enum class Kind { Null, Bool, Int, Float, Text, List, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;
  std::vector<Value> list;
  std::vector<MapEntry> map;  // document order
  std::string traceText() const;
};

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
    return std::tuple{payload::Field{"enabled", &T::enabled}, payload::Field{"tool", &T::tool},
                      payload::Field{"server", &T::server},   payload::Field{"port", &T::port},
                      payload::Field{"ports", &T::ports},     payload::Field{"params", &T::params},
                      payload::Field{"safety", &T::safety}};
  }
};

struct Toggle {
  bool enabled = false;
  static constexpr auto fields() { return std::tuple{payload::Field{"enabled", &Toggle::enabled}}; }
};

struct Auth {
  std::string mode;
  std::string env_var;
  std::string token_file;  // the bearer token, when no variable or credential gives one
  static constexpr auto fields() {
    return std::tuple{payload::Field{"mode", &Auth::mode},
                      payload::Field{"env_var", &Auth::env_var},
                      payload::Field{"token_file", &Auth::token_file}};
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
    return std::tuple{payload::Field{"timeout_s", &T::timeout_s},
                      payload::Field{"retries", &T::retries},
                      payload::Field{"retry_backoff_s", &T::retry_backoff_s},
                      payload::Field{"verify", &T::verify},
                      payload::Field{"ca_file", &T::ca_file},
                      payload::Field{"client_cert", &T::client_cert},
                      payload::Field{"client_key", &T::client_key},
                      payload::Field{"proxy", &T::proxy}};
  }
};

// Documents not delivered, kept in <payload dir>/outbox/ for the next runs.
struct Outbox {
  bool enabled = false;
  std::int64_t max_documents = 0;  // 0: 20
  std::int64_t max_bytes = 0;      // 0: 64 MiB
  std::int64_t max_age_days = 0;   // 0: 30
  static constexpr auto fields() {
    return std::tuple{payload::Field{"enabled", &Outbox::enabled},
                      payload::Field{"max_documents", &Outbox::max_documents},
                      payload::Field{"max_bytes", &Outbox::max_bytes},
                      payload::Field{"max_age_days", &Outbox::max_age_days}};
  }
};

struct Backend {
  std::string url;
  Auth auth;
  Http http;
  Outbox outbox;
  static constexpr auto fields() {
    using T = Backend;
    return std::tuple{payload::Field{"url", &T::url}, payload::Field{"auth", &T::auth},
                      payload::Field{"http", &T::http}, payload::Field{"outbox", &T::outbox}};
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
    return std::tuple{payload::Field{"max_total_runtime_s", &T::max_total_runtime_s},
                      payload::Field{"command_timeout_s", &T::command_timeout_s},
                      payload::Field{"temp_dir", &T::temp_dir},
                      payload::Field{"locale", &T::locale},
                      payload::Field{"path_prepend", &T::path_prepend}};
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
    return std::tuple{payload::Field{"level", &T::level},
                      payload::Field{"progress", &T::progress},
                      payload::Field{"show_command_lines", &T::show_command_lines},
                      payload::Field{"capture_raw_output", &T::capture_raw_output},
                      payload::Field{"raw_output_max_kb", &T::raw_output_max_kb},
                      payload::Field{"save_payload_to_tmp", &T::save_payload_to_tmp},
                      payload::Field{"payload_tmp_dir", &T::payload_tmp_dir},
                      payload::Field{"payload_filename_prefix", &T::payload_filename_prefix},
                      payload::Field{"interactive_pause_on_debug", &T::interactive_pause_on_debug}};
  }
};

struct PayloadSection {
  std::string dir;
  std::string prefix;
  bool always_save = false;
  static constexpr auto fields() {
    using T = PayloadSection;
    return std::tuple{payload::Field{"dir", &T::dir}, payload::Field{"prefix", &T::prefix},
                      payload::Field{"always_save", &T::always_save}};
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
    return std::tuple{payload::Field{"enabled", &T::enabled},
                      payload::Field{"weights", &T::weights},
                      payload::Field{"cpu_sysbench", &T::cpu_sysbench},
                      payload::Field{"memory_sysbench", &T::memory_sysbench},
                      payload::Field{"disk_fio", &T::disk_fio},
                      payload::Field{"network_iperf3", &T::network_iperf3}};
  }
};

struct Collection {
  Toggle system, cpu, ram, storage, network, gpu, audio, pci_devices, usb_devices;
  static constexpr auto fields() {
    using T = Collection;
    return std::tuple{payload::Field{"system", &T::system},
                      payload::Field{"cpu", &T::cpu},
                      payload::Field{"ram", &T::ram},
                      payload::Field{"storage", &T::storage},
                      payload::Field{"network", &T::network},
                      payload::Field{"gpu", &T::gpu},
                      payload::Field{"audio", &T::audio},
                      payload::Field{"pci_devices", &T::pci_devices},
                      payload::Field{"usb_devices", &T::usb_devices}};
  }
};

struct RawInfo {
  bool enabled = false;
  std::optional<std::vector<std::string>> include;
  std::int64_t max_size_kb = 0;
  static constexpr auto fields() {
    using T = RawInfo;
    return std::tuple{payload::Field{"enabled", &T::enabled},
                      payload::Field{"include", &T::include},
                      payload::Field{"max_size_kb", &T::max_size_kb}};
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
    return std::tuple{payload::Field{"config_version", &T::config_version},
                      payload::Field{"backend", &T::backend},
                      payload::Field{"runtime", &T::runtime},
                      payload::Field{"logging", &T::logging},
                      payload::Field{"payload", &T::payload},
                      payload::Field{"benchmarks", &T::benchmarks},
                      payload::Field{"collection", &T::collection},
                      payload::Field{"raw_info", &T::raw_info}};
  }
};

// The process-wide configuration, read-only: loadConfig writes it once; leaf functions take the
// section they use, and only the entry points read it here.
extern const Config& cfg;

// The embedded default document (compiled in from default_config.yaml).
extern const char* const kDefaultConfigYAML;

struct LoadRequest {
  std::string remoteURL;  // -config-url
  std::string localPath;  // -config: takes the place of ./config.yaml
  std::string dropInDir;  // -config-dir: its *.yaml files, merged over the base document
  // The unknown keys are only handed back (-check-config reports them itself).
  bool quietUnknownKeys = false;
};

// Where the loaded configuration came from.
struct Provenance {
  std::string base;  // the base document: its path, the remote URL (redacted), or the embedded one
  std::string dropInDir;
  std::vector<std::string> dropIns;  // the drop-ins read, in order
  // The document and line of each key's value ("backend.url" -> "<path>, ligne 2").
  std::map<std::string, std::string> sources;
  std::vector<std::string> unknownKeys;
  // Where an operator writes a missing setting: the drop-in directory when there is one, else
  // the base document.
  std::string fileToWrite() const { return dropInDir.empty() ? base : dropInDir; }
};

// Fills cfg from local config.yaml, the remote URL or the embedded default, then merges the
// drop-ins of `dropInDir` over it in byte order of their names (a missing directory has none).
// Fails when a document cannot be decoded, or when a drop-in (or the directory) cannot be used.
// A non-empty `localPath` (an explicit choice) takes the place of ./config.yaml, and a file there
// that cannot be used is a failure, not a fallback. `provenance`, when given, is filled on success.
exec::Status loadConfig(const LoadRequest& request, Provenance* provenance = nullptr);

}  // namespace config
