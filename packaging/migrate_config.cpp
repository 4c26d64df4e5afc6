// migrate-config EDITED: the settings an operator changed in a 1.0.x /etc/bench-client/config.yaml,
// as a drop-in. Prints on standard output, as YAML, every key of EDITED whose value differs from
// the file 1.0.x shipped (compiled in), so that the packaged defaults of later versions keep acting
// for the rest. Exit 0 with the drop-in; 1, with a line on standard error, when EDITED cannot be
// read or is not a YAML mapping (the maintainer script then keeps the whole file).
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <exception>
#include <string>

namespace {

// The file 1.0.x installed as /etc/bench-client/config.yaml, with the build's backend URL.
#include "config_1_0_x.inc"

bool sameValue(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      // Quoting aside: "480" and 480 are the same setting to whoever reads it.
      return a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameValue(a[i], b[i])) return false;
      }
      return true;
    case YAML::NodeType::Map:
      if (a.size() != b.size()) return false;
      for (const auto& entry : a) {
        const YAML::Node other = b[entry.first.Scalar()];
        if (!other || !sameValue(entry.second, other)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The keys of a mapping whose values differ from the reference's, maps compared key by key (a
// drop-in merges them so), anything else replaced whole. A section with an `enabled` switch that
// has any key changed is kept as the operator wrote it: an iperf3 port changed under 1.0.x's
// network benchmark, on by default then and aimed at 127.0.0.1, must not land under a later
// default that has it off or names no server.
YAML::Node changedKeys(const YAML::Node& edited, const YAML::Node& shipped) {
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& entry : edited) {
    const std::string key = entry.first.Scalar();
    const YAML::Node reference = shipped.IsMap() ? shipped[key] : YAML::Node();
    if (entry.second.IsMap() && reference && reference.IsMap()) {
      const YAML::Node inner = changedKeys(entry.second, reference);
      if (inner.size() > 0) out[key] = entry.second["enabled"] ? entry.second : inner;
    } else if (!reference || !sameValue(entry.second, reference)) {
      out[key] = entry.second;
    }
  }
  return out;
}

bool plainSafe(const std::string& text) {
  if (text.empty() || text.front() == '-' || text.front() == ':') return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '/' || c == '+' || c == '-' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string scalarText(const YAML::Node& node) {
  if (node.IsNull()) return "null";
  const std::string& text = node.Scalar();
  // A quoted scalar stays quoted (a string, whatever it spells); a plain one stays plain where its
  // characters allow, so that 480 stays a number and true a switch.
  if (node.Tag() != "!" && plainSafe(text)) return text;
  std::string quoted = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

bool allScalars(const YAML::Node& seq) {
  for (const auto& item : seq) {
    if (!item.IsScalar() && !item.IsNull()) return false;
  }
  return true;
}

void emit(const YAML::Node& node, int indent, std::string& out);

// The value after "key:" or "- ": on the same line for a scalar, a flow list of scalars or an
// empty collection, on the lines below otherwise.
void emitValue(const YAML::Node& value, int indent, std::string& out) {
  if ((value.IsMap() || value.IsSequence()) && value.size() == 0) {
    out += value.IsMap() ? " {}\n" : " []\n";
  } else if (value.IsSequence() && allScalars(value)) {
    std::string items;
    for (const auto& item : value) items += (items.empty() ? "" : ", ") + scalarText(item);
    out += " [" + items + "]\n";
  } else if (value.IsMap() || value.IsSequence()) {
    out += "\n";
    emit(value, indent + 2, out);
  } else {
    out += " " + scalarText(value) + "\n";
  }
}

void emit(const YAML::Node& node, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (node.IsMap()) {
    for (const auto& entry : node) {
      out += pad + scalarText(entry.first) + ":";
      emitValue(entry.second, indent, out);
    }
  } else {
    for (const auto& item : node) {
      out += pad + "-";
      emitValue(item, indent, out);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s EDITED_CONFIG\n", argv[0]);
    return 2;
  }
  try {
    const YAML::Node edited = YAML::LoadFile(argv[1]);
    if (!edited.IsMap()) {
      std::fprintf(stderr, "%s: not a YAML mapping\n", argv[1]);
      return 1;
    }
    const YAML::Node changed = changedKeys(edited, YAML::Load(kShippedConfigYAML));
    std::string out;
    if (changed.size() == 0) {
      out = "{}\n";
    } else {
      emit(changed, 0, out);
    }
    std::fputs(out.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
}
