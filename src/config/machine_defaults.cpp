#include "config/config.h"

namespace config {

// A package build (BENCH_PACKAGE_BUILD) names the machine's files; a plain build none.
#if defined(BENCH_MACHINE_CONFIG) && defined(BENCH_MACHINE_CONFIG_DIR)
const MachineDefaults kMachineDefaults{.base = BENCH_MACHINE_CONFIG,
                                       .dropInDir = BENCH_MACHINE_CONFIG_DIR};
#else
const MachineDefaults kMachineDefaults{};
#endif

}  // namespace config
