/*
 * Holds the payload as plain aggregates, each with a static fields() tuple that binds a JSON key
 * to a member pointer. The JSON writer and the trace line both walk that tuple with std::apply, so
 * its order, not that of the declarations, decides the output, and a member left out of it appears
 * in neither. Records nest by value up to FinalPayload, so the inner ones are declared first. An
 * unset std::optional becomes null in JSON and <nil> in a trace, while plain members show their
 * zero or empty defaults. Doubles must be finite: one NaN or infinity makes JsonWriter::write fail
 * for the whole document.
 */
#pragma once
// Every record of the payload document, with its keys in document order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "payload/field.h"
#include "payload/shared_text.h"

namespace payload {

// Raw tool outputs by tool name; the texts are shared, not copied, between the maps that hold them.
using TextMap = std::map<std::string, SharedText>;
using NumberMap = std::map<std::string, double>;

// Integers here are std::int64_t, not int, because the JSON writer overloads value() for
// std::int64_t, double and bool: an int converts equally well to all three, and the call would not
// compile.
struct CPUDetails {
  std::string vendor;
  std::string model;
  // The initialisers matter: without them a default-made record would hold indeterminate numbers,
  // and these would be written out. A count that was not filled in therefore reads as 0.
  std::int64_t cores = 0;
  std::int64_t threads = 0;
  double base_freq_ghz = 0;
  double max_freq_ghz = 0;
  std::int64_t cache_l1_kb = 0;
  std::int64_t cache_l2_kb = 0;
  std::int64_t cache_l3_kb = 0;
  // Three states reach the JSON: null while unset, [] when set but empty, and otherwise an array
  // with one element per line.
  std::optional<std::vector<std::string>> flags;
  std::string microarchitecture;
  // Unset gives null, which a reader can tell from 0; the plain doubles above cannot make that
  // distinction.
  std::optional<double> tdp_w;
  // Static because the walkers call T::fields() on the type and then read rec.*(f.member) from the
  // instance. A new key needs both a member and a Field here: a member without a Field compiles,
  // but is silently missing from the output.
  static constexpr auto fields() {
    using T = CPUDetails;
    // A tuple rather than an array, since the member pointers differ in type. The key is a
    // separate string, so renaming a member leaves the document as it was, while changing a key
    // changes the document without a compile error.
    return std::tuple{Field{"vendor", &T::vendor},
                      Field{"model", &T::model},
                      Field{"cores", &T::cores},
                      Field{"threads", &T::threads},
                      Field{"base_freq_ghz", &T::base_freq_ghz},
                      Field{"max_freq_ghz", &T::max_freq_ghz},
                      Field{"cache_l1_kb", &T::cache_l1_kb},
                      Field{"cache_l2_kb", &T::cache_l2_kb},
                      Field{"cache_l3_kb", &T::cache_l3_kb},
                      Field{"flags", &T::flags},
                      Field{"microarchitecture", &T::microarchitecture},
                      Field{"tdp_w", &T::tdp_w}};
  }
};

// An element of RAMDetails::layout. With no optional members and no omit flag, an unfilled module
// still writes all ten keys, as empty strings and zeros.
struct MemoryModule {
  std::string slot;
  std::int64_t size_mb = 0;
  std::string type;
  std::int64_t speed_mhz = 0;
  std::int64_t configured_speed_mhz = 0;
  std::string form_factor;
  std::string type_detail;
  // Text, so it is quoted in the document; turning it into an integer would change the JSON type
  // that readers get.
  std::string rank;
  std::string manufacturer;
  std::string part_number;
  static constexpr auto fields() {
    using T = MemoryModule;
    return std::tuple{Field{"slot", &T::slot},
                      Field{"size_mb", &T::size_mb},
                      Field{"type", &T::type},
                      Field{"speed_mhz", &T::speed_mhz},
                      Field{"configured_speed_mhz", &T::configured_speed_mhz},
                      Field{"form_factor", &T::form_factor},
                      Field{"type_detail", &T::type_detail},
                      Field{"rank", &T::rank},
                      Field{"manufacturer", &T::manufacturer},
                      Field{"part_number", &T::part_number}};
  }
};

// The numbers are independent: nothing here checks that used_mb and free_mb fit within total_mb,
// or slots_used within slots_total, so any consistency comes from the code that fills the record.
struct RAMDetails {
  std::int64_t total_mb = 0;
  std::int64_t used_mb = 0;
  std::int64_t free_mb = 0;
  std::int64_t shared_mb = 0;
  std::int64_t slots_total = 0;
  std::int64_t slots_used = 0;
  std::int64_t max_capacity_mb = 0;
  // An untouched record says false, the same as one where false was found.
  bool ecc = false;
  // Unset writes null; two modules write an array of two objects, indented one level deeper than
  // the "layout" key.
  std::optional<std::vector<MemoryModule>> layout;
  static constexpr auto fields() {
    using T = RAMDetails;
    return std::tuple{Field{"total_mb", &T::total_mb},
                      Field{"used_mb", &T::used_mb},
                      Field{"free_mb", &T::free_mb},
                      Field{"shared_mb", &T::shared_mb},
                      Field{"slots_total", &T::slots_total},
                      Field{"slots_used", &T::slots_used},
                      Field{"max_capacity_mb", &T::max_capacity_mb},
                      Field{"ecc", &T::ecc},
                      Field{"layout", &T::layout}};
  }
};

// Hardware holds one of these by value, not a list, so the document has room for a single GPU
// description.
struct GPUDetails {
  std::string vendor;
  std::string model;
  std::string driver_version;
  // Optional, like memory_shared_mb, so that an amount not known (null) stays apart from an amount
  // of 0.
  std::optional<std::int64_t> memory_dedicated_mb;
  std::optional<std::int64_t> memory_shared_mb;
  std::optional<std::vector<std::string>> api_support;
  static constexpr auto fields() {
    using T = GPUDetails;
    return std::tuple{Field{"vendor", &T::vendor},
                      Field{"model", &T::model},
                      Field{"driver_version", &T::driver_version},
                      Field{"memory_dedicated_mb", &T::memory_dedicated_mb},
                      Field{"memory_shared_mb", &T::memory_shared_mb},
                      Field{"api_support", &T::api_support}};
  }
};

struct StorageDevice {
  std::string name;
  std::string type;
  std::string interface;
  // A double, so a fraction survives: 931.5 is written as 931.5, and a whole 1000 as 1000 with no
  // decimal point.
  double capacity_gb = 0;
  std::string vendor;
  std::string model;
  std::string serial;
  std::string smart_health;
  // A plain integer: left unset it writes 0, the same text as a reading of 0, unlike
  // SensorInfo::cpu_temp_c, which can be null.
  std::int64_t temperature_c = 0;
  static constexpr auto fields() {
    using T = StorageDevice;
    return std::tuple{Field{"name", &T::name},
                      Field{"type", &T::type},
                      Field{"interface", &T::interface},
                      Field{"capacity_gb", &T::capacity_gb},
                      Field{"vendor", &T::vendor},
                      Field{"model", &T::model},
                      Field{"serial", &T::serial},
                      Field{"smart_health", &T::smart_health},
                      Field{"temperature_c", &T::temperature_c}};
  }
};

struct PartitionInfo {
  std::string name;
  std::string mount_point;
  std::string fs_type;
  double total_gb = 0;
  // Usage is optional while the total is not: a partition with no usage set writes its total_gb
  // followed by null for used_gb and free_gb.
  std::optional<double> used_gb;
  std::optional<double> free_gb;
  static constexpr auto fields() {
    using T = PartitionInfo;
    return std::tuple{Field{"name", &T::name},       Field{"mount_point", &T::mount_point},
                      Field{"fs_type", &T::fs_type}, Field{"total_gb", &T::total_gb},
                      Field{"used_gb", &T::used_gb}, Field{"free_gb", &T::free_gb}};
  }
};

// The two lists can be null independently of each other. Apart from the names, no member relates a
// partition to its device.
struct StorageDetails {
  std::optional<std::vector<StorageDevice>> devices;
  std::optional<std::vector<PartitionInfo>> partitions;
  static constexpr auto fields() {
    using T = StorageDetails;
    return std::tuple{Field{"devices", &T::devices}, Field{"partitions", &T::partitions}};
  }
};

struct PCIInfo {
  std::string slot;
  // The underscore is there because class is a C++ keyword; the key in the document is plain
  // "class".
  std::string class_;
  std::string vendor;
  std::string device;
  static constexpr auto fields() {
    using T = PCIInfo;
    return std::tuple{Field{"slot", &T::slot}, Field{"class", &T::class_},
                      Field{"vendor", &T::vendor}, Field{"device", &T::device}};
  }
};

struct USBInfo {
  std::string bus;
  // Text keeps the digits as given.
  std::string device;
  // A string, as is product_id, because an id such as "0a1b" has a leading zero and hex letters
  // that a JSON number cannot carry.
  std::string vendor_id;
  std::string product_id;
  std::string name;
  static constexpr auto fields() {
    using T = USBInfo;
    return std::tuple{Field{"bus", &T::bus}, Field{"device", &T::device},
                      Field{"vendor_id", &T::vendor_id}, Field{"product_id", &T::product_id},
                      Field{"name", &T::name}};
  }
};

struct NetworkShare {
  std::string protocol;
  std::string source;
  std::string mount_point;
  std::string fs_type;
  std::string options;
  // All three sizes are optional here, whereas PartitionInfo has a plain total, so a share can be
  // listed with null for total, used and free.
  std::optional<double> total_gb;
  std::optional<double> used_gb;
  std::optional<double> free_gb;
  static constexpr auto fields() {
    using T = NetworkShare;
    return std::tuple{Field{"protocol", &T::protocol},       Field{"source", &T::source},
                      Field{"mount_point", &T::mount_point}, Field{"fs_type", &T::fs_type},
                      Field{"options", &T::options},         Field{"total_gb", &T::total_gb},
                      Field{"used_gb", &T::used_gb},         Field{"free_gb", &T::free_gb}};
  }
};

struct NetworkInterface {
  std::string name;
  std::string type;
  std::string mac;
  std::string ip;
  std::optional<std::int64_t> speed_mbps;
  std::string driver;
  // An interface without one writes an empty string; the key stays, since no Field in this record
  // sets the omit flag.
  std::string ssid;
  bool wake_on_lan = false;
  static constexpr auto fields() {
    using T = NetworkInterface;
    return std::tuple{Field{"name", &T::name},
                      Field{"type", &T::type},
                      Field{"mac", &T::mac},
                      Field{"ip", &T::ip},
                      Field{"speed_mbps", &T::speed_mbps},
                      Field{"driver", &T::driver},
                      Field{"ssid", &T::ssid},
                      Field{"wake_on_lan", &T::wake_on_lan}};
  }
};

// Wraps one list in an object, so its path in the document is hardware.network.interfaces, and
// more network keys can be added beside it without moving that path.
struct NetworkDetails {
  std::optional<std::vector<NetworkInterface>> interfaces;
  static constexpr auto fields() {
    return std::tuple{Field{"interfaces", &NetworkDetails::interfaces}};
  }
};

struct MotherboardInfo {
  std::string vendor;
  std::string model;
  std::string bios_vendor;
  std::string bios_version;
  // The type imposes no date form on this text; parseUtcSeconds is applied to collected_at, not to
  // this member.
  std::string bios_date;
  static constexpr auto fields() {
    using T = MotherboardInfo;
    return std::tuple{Field{"vendor", &T::vendor}, Field{"model", &T::model},
                      Field{"bios_vendor", &T::bios_vendor},
                      Field{"bios_version", &T::bios_version}, Field{"bios_date", &T::bios_date}};
  }
};

struct OSInfo {
  std::string name;
  std::string version;
  std::string kernel_version;
  std::string architecture;
  std::string session_type;
  std::string display_server;
  std::string screen_resolution;
  std::string last_boot_time;
  // Shortest digits apply here too: 86400 has no fraction in the output, and 86400.25 keeps its
  // own.
  double uptime_seconds = 0;
  // null keeps a machine with no percentage apart from one at 0. The two battery strings below
  // have no such state and are just empty.
  std::optional<std::int64_t> battery_percentage;
  std::string battery_status;
  std::string battery_health;
  std::string hostname;
  std::string virtualization_type;
  std::string desktop_environment;
  static constexpr auto fields() {
    using T = OSInfo;
    return std::tuple{Field{"name", &T::name},
                      Field{"version", &T::version},
                      Field{"kernel_version", &T::kernel_version},
                      Field{"architecture", &T::architecture},
                      Field{"session_type", &T::session_type},
                      Field{"display_server", &T::display_server},
                      Field{"screen_resolution", &T::screen_resolution},
                      Field{"last_boot_time", &T::last_boot_time},
                      Field{"uptime_seconds", &T::uptime_seconds},
                      Field{"battery_percentage", &T::battery_percentage},
                      Field{"battery_status", &T::battery_status},
                      Field{"battery_health", &T::battery_health},
                      Field{"hostname", &T::hostname},
                      Field{"virtualization_type", &T::virtualization_type},
                      Field{"desktop_environment", &T::desktop_environment}};
  }
};

struct SensorReading {
  std::string chip;
  std::string name;
  std::string type;
  // One double serves readings of different kinds, so it has meaning only together with type and
  // unit. A reading of NaN must be dropped or replaced before it gets here, or no document is
  // produced at all.
  double value = 0;
  std::string unit;
  bool alarm = false;
  static constexpr auto fields() {
    using T = SensorReading;
    return std::tuple{Field{"chip", &T::chip}, Field{"name", &T::name},
                      Field{"type", &T::type}, Field{"value", &T::value},
                      Field{"unit", &T::unit}, Field{"alarm", &T::alarm}};
  }
};

struct SensorInfo {
  std::optional<double> cpu_temp_c;
  // std::map sorts by the bytes of the name whatever the insertion order, so "nvme0n1" comes
  // before "sda" and equal readings give equal documents. A name holds one temperature; no disks
  // gives {}.
  NumberMap disk_temps_c;
  // Not optional, so a machine without readings writes [] and not null.
  std::vector<SensorReading> sensors;
  static constexpr auto fields() {
    using T = SensorInfo;
    return std::tuple{Field{"cpu_temp_c", &T::cpu_temp_c}, Field{"disk_temps_c", &T::disk_temps_c},
                      Field{"sensors", &T::sensors}};
  }
};

struct AudioHardware {
  std::optional<std::vector<std::string>> pci_audio_devices;
  // May span lines: JSON escapes a line break inside the string, but the trace form appends the
  // text as it is, which would break its single line.
  std::string alsa_playback;
  std::string alsa_capture;
  std::optional<std::vector<std::string>> pcm_devices;
  static constexpr auto fields() {
    using T = AudioHardware;
    return std::tuple{Field{"pci_audio_devices", &T::pci_audio_devices},
                      Field{"alsa_playback", &T::alsa_playback},
                      Field{"alsa_capture", &T::alsa_capture},
                      Field{"pcm_devices", &T::pcm_devices}};
  }
};

struct AudioSoftware {
  std::string backend;
  std::string server_name;
  std::string server_version;
  // An optional string has three states: null while unset, an empty string, and a name. In a trace
  // the first is <nil> and the second leaves nothing after the colon.
  std::optional<std::string> default_sink;
  std::optional<std::string> default_source;
  std::optional<std::vector<std::string>> sinks;
  std::optional<std::vector<std::string>> sources;
  static constexpr auto fields() {
    using T = AudioSoftware;
    return std::tuple{Field{"backend", &T::backend},
                      Field{"server_name", &T::server_name},
                      Field{"server_version", &T::server_version},
                      Field{"default_sink", &T::default_sink},
                      Field{"default_source", &T::default_source},
                      Field{"sinks", &T::sinks},
                      Field{"sources", &T::sources}};
  }
};

// Both parts are held by value, so their objects and keys are written even if neither was filled
// in.
struct AudioInfo {
  AudioHardware hardware;
  AudioSoftware software;
  static constexpr auto fields() {
    return std::tuple{Field{"hardware", &AudioInfo::hardware},
                      Field{"software", &AudioInfo::software}};
  }
};

struct Hardware {
  CPUDetails cpu;
  RAMDetails ram;
  GPUDetails gpu;
  StorageDetails storage;
  // A plain vector, so no devices means [], whereas usb_devices below can also be null. Making one
  // like the other changes what a reader sees when there is nothing to list.
  std::vector<PCIInfo> pci_devices;
  std::optional<std::vector<USBInfo>> usb_devices;
  std::vector<NetworkShare> network_shares;
  NetworkDetails network;
  MotherboardInfo motherboard;
  OSInfo os;
  SensorInfo sensors;
  AudioInfo audio;
  // The optional adds a null state to the empty map's {}. This key has no omit flag, so it is
  // present even when unset, unlike FinalPayload::raw_info.
  std::optional<TextMap> raw_info;
  static constexpr auto fields() {
    using T = Hardware;
    return std::tuple{Field{"cpu", &T::cpu},
                      Field{"ram", &T::ram},
                      Field{"gpu", &T::gpu},
                      Field{"storage", &T::storage},
                      Field{"pci_devices", &T::pci_devices},
                      Field{"usb_devices", &T::usb_devices},
                      Field{"network_shares", &T::network_shares},
                      Field{"network", &T::network},
                      Field{"motherboard", &T::motherboard},
                      Field{"os", &T::os},
                      Field{"sensors", &T::sensors},
                      Field{"audio", &T::audio},
                      Field{"raw_info", &T::raw_info}};
  }
};

// The combined, single and multi figures are stored side by side and none is derived from another
// here: code that changes one must set the related ones itself. A figure left unset is 0.
struct CPUResult {
  double events_per_sec = 0;
  double events_per_sec_single = 0;
  double events_per_sec_multi = 0;
  double duration_s = 0;
  double score = 0;
  double score_single = 0;
  double score_multi = 0;
  static constexpr auto fields() {
    using T = CPUResult;
    return std::tuple{Field{"events_per_sec", &T::events_per_sec},
                      Field{"events_per_sec_single", &T::events_per_sec_single},
                      Field{"events_per_sec_multi", &T::events_per_sec_multi},
                      Field{"duration_s", &T::duration_s},
                      Field{"score", &T::score},
                      Field{"score_single", &T::score_single},
                      Field{"score_multi", &T::score_multi}};
  }
};

struct MemResult {
  double throughput_mib_s = 0;
  double score = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"throughput_mib_s", &MemResult::throughput_mib_s},
                      Field{"score", &MemResult::score}};
  }
};

struct DiskResult {
  double read_mb_s = 0;
  double write_mb_s = 0;
  double iops_read = 0;
  double iops_write = 0;
  // Small values change form in a trace: 0.00005 shows as 5e-05, because traceNumber uses an
  // exponent below 1e-4.
  double latency_ms = 0;
  double score = 0;
  static constexpr auto fields() {
    using T = DiskResult;
    return std::tuple{Field{"read_mb_s", &T::read_mb_s},   Field{"write_mb_s", &T::write_mb_s},
                      Field{"iops_read", &T::iops_read},   Field{"iops_write", &T::iops_write},
                      Field{"latency_ms", &T::latency_ms}, Field{"score", &T::score}};
  }
};

struct NetResult {
  double upload_mbps = 0;
  double download_mbps = 0;
  double ping_ms = 0;
  // Jitter and packet loss can be null, which matters most for the loss: 0 is a real and good
  // result, not a sign that nothing was measured.
  std::optional<double> jitter_ms;
  std::optional<double> packet_loss_percent;
  double score = 0;
  static constexpr auto fields() {
    using T = NetResult;
    return std::tuple{Field{"upload_mbps", &T::upload_mbps},
                      Field{"download_mbps", &T::download_mbps},
                      Field{"ping_ms", &T::ping_ms},
                      Field{"jitter_ms", &T::jitter_ms},
                      Field{"packet_loss_percent", &T::packet_loss_percent},
                      Field{"score", &T::score}};
  }
};

// With both members unset this writes an object holding two nulls, not null in place of the
// object.
struct GPUResult {
  std::optional<double> glmark2_score;
  std::optional<double> score;
  static constexpr auto fields() {
    return std::tuple{Field{"glmark2_score", &GPUResult::glmark2_score},
                      Field{"score", &GPUResult::score}};
  }
};

struct Results {
  CPUResult cpu;
  MemResult memory;
  DiskResult disk;
  NetResult network;
  GPUResult gpu;
  // Stored as given, not computed here from the section scores. GPUResult::score can be unset, so
  // code that combines the scores must test it before reading it.
  double global_score = 0;
  static constexpr auto fields() {
    using T = Results;
    return std::tuple{Field{"cpu", &T::cpu},   Field{"memory", &T::memory},
                      Field{"disk", &T::disk}, Field{"network", &T::network},
                      Field{"gpu", &T::gpu},   Field{"global_score", &T::global_score}};
  }
};

// The outermost record, whose keys form the top level of the document. Names can recur further
// down: raw_info is also a key inside hardware.
struct FinalPayload {
  std::string device_identifier;
  std::string bench_script_version;
  std::string bench_client_version;
  Hardware hardware;
  Results results;
  // Fill this from the same SharedText objects as hardware.raw_info. For texts of 4096 bytes or
  // more, LongTexts then finds the same address and copies the literal already written; separately
  // built strings would be escaped again.
  TextMap raw_info;
  // The machine's id for this client (a UUID derived from /etc/machine-id), or empty.
  std::string machine_id;
  // collectedAtOf looks this up by its exact key at the top level and accepts just the form that
  // utcSeconds gives, so the empty default is refused there.
  std::string collected_at;  // when stage 2 started, RFC 3339 UTC to the second
  // The third argument on raw_info sets the omit flag: with an empty map the JSON has no such key.
  // The trace does not test the flag and shows raw_info:map[].
  static constexpr auto fields() {
    using T = FinalPayload;
    return std::tuple{Field{"device_identifier", &T::device_identifier},
                      Field{"bench_script_version", &T::bench_script_version},
                      Field{"bench_client_version", &T::bench_client_version},
                      Field{"hardware", &T::hardware}, Field{"results", &T::results},
                      Field{"raw_info", &T::raw_info, true},
                      // Last, so that nothing a backend already reads moves.
                      Field{"machine_id", &T::machine_id}, Field{"collected_at", &T::collected_at}};
  }
};

}  // namespace payload
