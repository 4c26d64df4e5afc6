#pragma once
// The two process-wide switches, written only by the option parser.
namespace exec {
inline bool debug = false;
inline bool dryRun = false;
}  // namespace exec
