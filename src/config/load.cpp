#include "exec/debug_log.h"
#include "config/config.h"
#include "payload/trace_line.h"

namespace config {

std::string Value::traceText() const {
  switch (kind) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return boolean ? "true" : "false";
    case Kind::Int: return std::to_string(integer);
    case Kind::Float: return payload::traceNumber(number);
    case Kind::Text: return text;
    case Kind::List: return payload::trace(list);
    case Kind::Map: {
      std::map<std::string, Value> sorted(map.begin(), map.end());
      return payload::trace(sorted);
    }
  }
  return {};
}

// Placeholder until the loader lands: the configuration stays all zero.
exec::Status loadConfig(const std::string&) { return exec::okStatus(); }

}  // namespace config
