/*
 * Turns the command line into an Options value, or into an exit status with the text to print.
 * parseOptions reads the arguments from left to right, finds the field behind each name through
 * switchFor or textFor, and writes to it directly. Combinations are judged once the whole line has
 * been read, so the order of options does not matter to them. loadRequest then passes the
 * configuration-related options on to the loader.
 */
#include "cmd/options.h"

#include <array>
#include <optional>
#include <string_view>

namespace cmd {
namespace {

// Matches these exact spellings; "yes", "tRUE" or an empty text give nullopt, which setSwitch
// turns into an error.
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (v == t) return true;
  for (auto f : kFalse)
    if (v == f) return false;
  return std::nullopt;
}

// Escapes quotes and backslashes so that the value's limits stay clear in an error line: a"b is
// shown as "a\"b".
std::string quoted(std::string_view v) {
  std::string q = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// Gives a pointer into `o`, through which the parser sets the field, or null if the name is no
// switch. A name found here takes a value only through "=".
bool* switchFor(Options& o, std::string_view name) {
  if (name == "check-config") return &o.checkConfig;
  if (name == "all") return &o.all;
  if (name == "debug") return &o.debug;
  if (name == "dry-run") return &o.dryRun;
  if (name == "json") return &o.json;
  if (name == "strict") return &o.strict;
  if (name == "send-queued") return &o.sendQueued;
  if (name == "list-queued") return &o.listQueued;
  if (name == "status") return &o.status;
  if (name == "version" || name == "V") return &o.version;
  return nullptr;
}

// The counterpart for options that need a text. Null here as well leaves just the help names
// before the option is refused as unknown.
std::string* textFor(Options& o, std::string_view name) {
  if (name == "config") return &o.configPath;
  if (name == "config-dir") return &o.configDir;
  if (name == "config-url") return &o.configURL;
  if (name == "config-url-file") return &o.configURLFile;
  if (name == "drop-in") return &o.dropIn;
  if (name == "drop-in-name") return &o.dropInName;
  return nullptr;
}

}  // namespace

// Written by hand and not linked to switchFor and textFor: a new option has to be added in both
// places.
std::string usageText() {
  return "Usage of bench-client:\n"
         "  -config string\n"
         "    \tFichier de configuration local (au lieu de ./config.yaml)\n"
         "  -config-dir string\n"
         "    \tDossier de fichiers *.yaml ajoutés à la configuration, dans l'ordre de leurs noms\n"
         "  -config-url string\n"
         "    \tURL de la config distante\n"
         "  -config-url-file string\n"
         "    \tFichier (0600) contenant l'URL de la config distante (ou BENCH_CONFIG_URL)\n"
         "  -check-config\n"
         "    \tVérifie la configuration et affiche les clés qui agissent, sans rien collecter ni "
         "envoyer\n"
         "  -all\n"
         "    \tAvec -check-config : toutes les clés, y compris celles sans effet\n"
         "  -drop-in string\n"
         "    \tAvec -check-config : fichier candidat lu comme un fichier de -config-dir\n"
         "  -drop-in-name string\n"
         "    \tNom que prendra le fichier candidat dans -config-dir (sinon lu en dernier)\n"
         "  -debug\n"
         "    \tMode debug\n"
         "  -dry-run\n"
         "    \tSimulation d'exécution\n"
         "  -json\n"
         "    \tDocument JSON seul sur la sortie standard, le reste sur la sortie d'erreur\n"
         "  -list-queued\n"
         "    \tListe les payloads en attente d'envoi, sans exécution\n"
         "  -send-queued\n"
         "    \tEnvoie les payloads en attente, sans exécution\n"
         "  -status\n"
         "    \tÉtat de livraison : dernière exécution, dernier envoi, payloads en attente\n"
         "  -strict\n"
         "    \tStatut 3 si l'envoi échoue, 4 si un benchmark ne donne aucun chiffre\n"
         "  -h, -help\n"
         "    \tAffiche cette aide\n"
         "  -version, -V\n"
         "    \tAffiche la version\n";
}

namespace {

// The line that refuses a combination of options, or nothing.
std::optional<std::string> combinationError(const Options& o) {
  // The first rule broken is the one reported. Text options count as given when they are not
  // empty, so "-config-url=" does not clash with -config-url-file.
  if (o.sendQueued && o.listQueued) return "-send-queued and -list-queued cannot be combined";
  if (!o.configURL.empty() && !o.configURLFile.empty()) {
    return "-config-url and -config-url-file cannot be combined";
  }
  if (!o.checkConfig && (o.all || !o.dropIn.empty() || !o.dropInName.empty())) {
    return "-all, -drop-in and -drop-in-name go with -check-config";
  }
  // By this point -check-config is known to be set if a drop-in name was given, so only the
  // missing candidate file is left to test.
  if (!o.dropInName.empty() && o.dropIn.empty()) return "-drop-in-name needs -drop-in";
  if (o.status && (o.sendQueued || o.listQueued)) {
    return "-status cannot be combined with -send-queued or -list-queued";
  }
  return std::nullopt;
}

// A switch is on when named alone, else takes its "=value"; the refusal's line otherwise.
std::optional<std::string> setSwitch(bool& flag, const std::string& name,
                                     const std::optional<std::string>& value) {
  // "-debug" sets the flag and "-debug=false" clears it. "-debug false" is refused, because
  // "false" is then read as a stray argument.
  if (!value) {
    flag = true;
    return std::nullopt;
  }
  auto b = parseBool(*value);
  if (!b) return "invalid boolean value " + quoted(*value) + " for -" + name + ": parse error";
  flag = *b;
  return std::nullopt;
}

}  // namespace

// When an option is repeated the last one wins, since each assignment overwrites the field.
ParseOutcome parseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  // Usage errors end with status 2, the reason and the full usage text. The options read so far
  // stay in the returned outcome.
  auto fail = [&](const std::string& line) {
    out.exitStatus = 2;
    out.error = line;
    out.diagnostics = usageText();
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // The client takes no operand: a stray word is a mistake, not something to skip and then
    // run a full benchmark and post anyway.
    if (s.size() < 2 || s[0] != '-') return fail("unexpected argument: " + s);
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Since there are no operands, "--" is accepted only as the last argument.
        if (i + 1 < args.size()) return fail("unexpected argument: " + args[i + 1]);
        break;  // "--" ends the options
      }
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    // One or two dashes are equivalent; "---x" leaves the name "-x" and "-=x" leaves "=x", both
    // refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    // The split is at the first "=", so "-config=a=b" gives the name config and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (bool* flag = switchFor(out.options, name)) {
      if (auto why = setSwitch(*flag, name, value)) return fail(*why);
    } else if (std::string* text = textFor(out.options, name)) {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // Advancing i consumes the value, so the loop does not read it as an option. It is taken
        // as it stands, even when it begins with a dash.
        value = args[++i];
      }
      *text = *value;
    } else if (name == "h" || name == "help") {
      // Help ends the parsing at once with status 0: later arguments are not looked at and
      // combinations are not checked, but an error earlier on the line has already been returned.
      out.exitStatus = 0;
      out.diagnostics = usageText();
      return out;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  if (auto why = combinationError(out.options)) return fail(*why);
  return out;
}

// Under -check-config quietUnknownKeys is set, as checkConfig prints the unknown keys itself and
// counts them as errors.
config::LoadRequest loadRequest(const Options& opts) {
  return {.remoteURL = opts.configURL,
          .localPath = opts.configPath,
          .dropInDir = opts.configDir,
          .quietUnknownKeys = opts.checkConfig,
          .remoteURLFile = opts.configURLFile,
          .candidate = {.path = opts.dropIn, .name = opts.dropInName}};
}

}  // namespace cmd
