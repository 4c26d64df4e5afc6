/*
 * Collects hardware readings through libsensors and completes the temperatures from the kernel's
 * thermal zones. enumerateChips copies the library's data into ordered maps, collectSensors then
 * sorts temperatures into CPU and disk by chip type and label, and fillThermalFallback runs last
 * whether or not the library could be set up. The setup outcome is shared by the whole process,
 * and chips may be enumerated only after ensureSensorsInitialized has succeeded.
 */
#include "inventory/sensors.h"

#include <sensors/sensors.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "exec/debug_log.h"
#include "exec/text.h"
#include "exec/values.h"

namespace inventory {

namespace {

constexpr const char* kThermalDir = "/sys/class/thermal";

std::once_flag sensorInitOnce;
// Written only inside call_once, which also makes the write visible to every caller that returns
// from it, so later reads need no lock.
std::optional<std::string> sensorInitErr;

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// One feature's unit and value; the input subfeature gives the value of voltages, fans and
// temperatures, every other kind reads 0.
struct FeatureValue {
  const char* unit = "";
  double value = 0;
};

// A missing subfeature and a failed read both give 0, so the caller cannot tell them from a true
// reading of 0.
double readSubfeature(const sensors_chip_name* chip, const sensors_feature* feature,
                      sensors_subfeature_type type) {
  const sensors_subfeature* sub = sensors_get_subfeature(chip, feature, type);
  double v = 0;
  if (!sub || sensors_get_value(chip, sub->number, &v) < 0) return 0;
  return v;
}

FeatureValue readFeature(const sensors_chip_name* chip, const sensors_feature* feature) {
  switch (feature->type) {
    case SENSORS_FEATURE_IN:
      return {.unit = "V", .value = readSubfeature(chip, feature, SENSORS_SUBFEATURE_IN_INPUT)};
    case SENSORS_FEATURE_FAN:
      return {.unit = "/min", .value = readSubfeature(chip, feature, SENSORS_SUBFEATURE_FAN_INPUT)};
    case SENSORS_FEATURE_TEMP: {
      double v = readSubfeature(chip, feature, SENSORS_SUBFEATURE_TEMP_INPUT);
      // The sensor kind (thermistor, diode, ...) is read but not reported.
      (void)readSubfeature(chip, feature, SENSORS_SUBFEATURE_TEMP_TYPE);
      return {.unit = "°C", .value = v};
    }
    // Power, current, humidity and other kinds still reach the sensor list, with their type text
    // but an empty unit and value 0.
    default:
      return {};
  }
}

// Chip name -> label -> reading: a later chip or feature with the same key replaces the earlier.
using ChipReadings = std::map<std::string, std::map<std::string, payload::SensorReading>>;

ChipReadings enumerateChips() {
  ChipReadings chips;
  int chipNr = 0;
  // chipNr is the library's cursor: it must start at 0, each call moves it on, and null ends the
  // walk. The null first argument matches every chip. featureNr works the same way within one
  // chip.
  while (const sensors_chip_name* chip = sensors_get_detected_chips(nullptr, &chipNr)) {
    char buf[200];
    if (sensors_snprintf_chip_name(buf, sizeof buf, chip) < 0) continue;
    std::string chipName = buf;
    std::map<std::string, payload::SensorReading> features;
    int featureNr = 0;
    while (const sensors_feature* feature = sensors_get_features(chip, &featureNr)) {
      char* rawLabel = sensors_get_label(chip, feature);
      if (!rawLabel) continue;
      std::string label = rawLabel;
      // libsensors allocates the label and leaves freeing it to the caller, so the copy has to be
      // taken first.
      std::free(rawLabel);
      FeatureValue fv = readFeature(chip, feature);
      features[label] = payload::SensorReading{
          .chip = chipName,
          .name = label,
          .type = sensorTypeText(feature->type),
          .value = fv.value,
          .unit = fv.unit,
          .alarm = false,
      };
    }
    chips[chipName] = std::move(features);
  }
  return chips;
}

}  // namespace

// collectSensors compares against the text "temperature", so changing that word here would stop it
// from picking CPU and disk temperatures.
std::string sensorTypeText(int featureType) {
  switch (featureType) {
    case SENSORS_FEATURE_IN:
      return "voltage";
    case SENSORS_FEATURE_FAN:
      return "fan";
    case SENSORS_FEATURE_TEMP:
      return "temperature";
    case SENSORS_FEATURE_POWER:
      return "power";
    case SENSORS_FEATURE_ENERGY:
      return "energy";
    case SENSORS_FEATURE_CURR:
      return "current";
    case SENSORS_FEATURE_HUMIDITY:
      return "humidity";
    case SENSORS_FEATURE_VID:
      return "vid";
    case SENSORS_FEATURE_INTRUSION:
      return "intrusion";
    case SENSORS_FEATURE_BEEP_ENABLE:
      return "beepenable";
    case SENSORS_FEATURE_UNKNOWN:
      return "unhandled";
    default:
      return "sensortype(" + std::to_string(featureType) + ")";
  }
}

// For chip "coretemp-isa-0000" the type is "coretemp", so every label on it counts as CPU, "Core
// 0" included.
bool isCpuSensor(std::string_view chipType, std::string_view label) {
  std::string l = exec::lowerASCII(label);
  return contains(l, "cpu") || contains(l, "package") || contains(chipType, "core") ||
         contains(chipType, "cpu");
}

// The chip type alone is enough: a "Composite" label on an "nvme" chip counts as a disk.
bool isDiskSensor(std::string_view chipType, std::string_view label) {
  std::string l = exec::lowerASCII(label);
  return contains(l, "nvme") || contains(l, "disk") || contains(l, "ssd") ||
         contains(chipType, "nvme") || contains(chipType, "sata");
}

exec::Status ensureSensorsInitialized() {
  std::call_once(sensorInitOnce, [] {
    // No configuration file: libsensors' default configuration applies.
    if (sensors_init(nullptr) != 0) sensorInitErr = "Can't configure libsensors";
  });
  if (sensorInitErr) return exec::Status::failure(*sensorInitErr);
  return exec::okStatus();
}

// A CPU temperature already present is kept, so libsensors takes precedence when this runs after
// it. Disk entries are keyed by zone type, and of two zones with the same type the later one
// listed wins.
void fillThermalFallback(payload::SensorInfo& info, const platform::Root& root) {
  for (const std::string& entry : root.listDir(kThermalDir)) {
    std::string dir = std::string(kThermalDir) + "/" + entry;
    auto type = root.readFile(dir + "/type");
    if (!type) continue;
    auto temp = root.readFile(dir + "/temp");
    if (!temp) continue;
    std::int64_t milli = exec::atoi(exec::trimSpace(*temp));
    if (milli == 0) continue;
    // The kernel reports thousandths of a degree: 45500 becomes 45.5.
    double celsius = static_cast<double>(milli) / 1000.0;
    std::string_view kind = exec::trimSpace(*type);
    std::string k = exec::lowerASCII(kind);
    if (!info.cpu_temp_c && (contains(k, "package") || contains(k, "cpu"))) {
      info.cpu_temp_c = celsius;
    }
    if (contains(k, "nvme") || contains(k, "disk") || contains(k, "ssd")) {
      // Matching used the lower-case copy, but the key keeps the zone type's own letter case.
      info.disk_temps_c[std::string(kind)] = celsius;
    }
  }
}

payload::SensorInfo collectSensors(const exec::Context& ctx) {
  (void)ctx;  // libsensors reads sysfs directly; nothing here waits on the deadline
  payload::SensorInfo info;
  if (auto st = ensureSensorsInitialized(); !st) {
    exec::debugf("Capteurs : échec de l'initialisation de libsensors : {}", st.error());
  } else {
    for (auto& [chipName, features] : enumerateChips()) {
      // The type is the part before the first dash: "nvme-pci-0100" gives "nvme". Without a dash,
      // find gives npos and the whole name is kept.
      std::string chipType =
          exec::lowerASCII(std::string_view(chipName).substr(0, chipName.find('-')));
      for (auto& [label, reading] : features) {
        if (reading.type == "temperature") {
          // The first match wins in map order, not detection order: on one chip "Core 0" sorts
          // before "Package id 0" and is the one taken.
          if (!info.cpu_temp_c && isCpuSensor(chipType, label)) info.cpu_temp_c = reading.value;
          if (isDiskSensor(chipType, label)) {
            // The chip name in the key keeps equal labels on two drives apart, as in
            // "nvme-pci-0100:Composite".
            info.disk_temps_c[chipName + ":" + label] = reading.value;
          }
        }
        // The move must stay last, because the tests above still read the type and value.
        info.sensors.push_back(std::move(reading));
      }
    }
  }
  fillThermalFallback(info);
  return info;
}

}  // namespace inventory
