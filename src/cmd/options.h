#pragma once
// The command line: -config, -config-dir, -config-url, -config-url-file, -check-config (with -all,
// -drop-in and -drop-in-name), -debug, -dry-run, -json, -strict, -send-queued, -list-queued,
// -status, -version (-V) and -h (-help).
#include <string>
#include <vector>

#include "config/config.h"

namespace cmd {

struct Options {
  std::string configPath;  // the local configuration file instead of ./config.yaml
  std::string configDir;   // drop-ins merged over the base configuration
  std::string configURL;
  std::string configURLFile;  // the remote URL from a file: no password on the command line
  bool checkConfig = false;   // load and show the configuration, then stop
  bool all = false;           // -check-config: every key, the inert ones too
  std::string dropIn;         // -check-config: a candidate drop-in read with the others
  std::string dropInName;     // the name it will take in the drop-in directory
  bool debug = false;
  bool dryRun = false;
  bool json = false;        // the document alone on standard output, every other line on stderr
  bool strict = false;      // exit statuses 3 and 4 for a refused send and a missing figure
  bool version = false;     // print the version and stop
  bool sendQueued = false;  // send what the outbox holds, nothing else
  bool listQueued = false;  // list what the outbox holds, nothing else
  bool status = false;      // show the delivery state, nothing else
};

struct ParseOutcome {
  Options options;
  // -1 to go on with the run; otherwise the exit status (0 for help, 2 for a bad command line).
  int exitStatus = -1;
  // What a bad command line did wrong, without a line end ("flag provided but not defined:
  // -x"): it quotes the argument as typed, so it is printed as a value (escaped).
  std::string error;
  // The usage: after the error line on standard error for status 2, alone on standard output
  // for help (status 0).
  std::string diagnostics;
};

// Parses the arguments after the program name. One or two leading dashes; a text option takes
// "-x=v" or "-x v"; a switch "-x", "-x=true" or "-x=false"; "--" ends the options. Any word that
// is not an option (after "--" too) is a bad command line: the client takes no operand.
ParseOutcome parseOptions(const std::vector<std::string>& args);

std::string usageText();

// What the configuration options ask the loader for.
config::LoadRequest loadRequest(const Options& opts);

}  // namespace cmd
