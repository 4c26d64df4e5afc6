#include "config/decode.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "net/url.h"
#include "payload/field.h"

namespace config {
namespace {

// Upper bound on what one document may expand to, in bytes: every node walked costs kNodeCost
// plus its text, each time it is reached. An alias costs what it stands for, so a small text of
// anchors and aliases cannot ask for gigabytes; a real configuration spends a few KiB.
constexpr std::size_t kMaxExpandedBytes = 16u << 20;
constexpr std::size_t kNodeCost = 32;
// Unknown keys kept with their text; the rest are only counted.
constexpr std::size_t kKeptUnknownKeys = 5;

// The full form of the "!!str" shorthand, so "!!str 12" is a text and not an integer.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// What a scalar stands for under the YAML 1.2 core schema.
struct Scalar {
  Value::Kind kind = Value::Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  bool outOfRange = false;  // an integer literal beyond 64 bits
  double number = 0;
  std::string text;
};

// Serves bases 8, 10 and 16. An empty text is refused, which keeps a bare "0x" or "-" from passing
// as an integer. The cast matters because isxdigit is undefined for a negative char.
bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : c >= '0' && c < static_cast<char>('0' + base);
    if (!ok) return false;
  }
  return true;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool parseInt(std::string_view s, Scalar& out) {
  // A sign goes with decimal digits alone: for "-0x10" the digits are "0x10", which fails the base
  // 10 test, and the scalar ends up a text. A leading zero does not mean octal: 010 is 10.
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (s.starts_with("0o")) {
    base = 8;
    digits = s.substr(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    digits = s.substr(1);
  }
  // Nothing has been written to out yet, so after this refusal parseFloat starts from a clean
  // Scalar.
  if (!allDigits(digits, base)) return false;
  out.kind = Value::Kind::Int;
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The magnitude is read unsigned because the smallest 64-bit integer has one more than the
  // largest: up to 9223372036854775807 is allowed without a minus sign, up to 9223372036854775808
  // with one.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  // The kind stays Int, so an integer field can report "out of range" instead of a wrong kind. A
  // double field uses number instead, and a free Value turns into a Float.
  if (r.ec != std::errc() || magnitude > limit) {
    out.outOfRange = true;
    out.number = std::strtod(std::string(s).c_str(), nullptr);
    return true;
  }
  // The negation is done unsigned, where wrapping is well defined: for 5, 0 - 5 wraps to 2^64 - 5,
  // which converts to -5. Negating a signed value would overflow for the smallest integer.
  out.integer =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  out.number = static_cast<double>(out.integer);
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool parseFloat(std::string_view s, Scalar& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out.kind = Value::Kind::Float;
    out.number = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Compared with the unstripped text, because the schema gives .nan no sign: "-.nan" is left as a
  // text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out.kind = Value::Kind::Float;
    out.number = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // The grammar is checked by hand because from_chars alone is looser: it accepts "inf" and "nan"
  // and stops quietly at trailing characters. Here "1." and ".5e3" pass, while "." has no digit
  // and "1e" has no exponent digits, so both are refused.
  std::size_t i = 0;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // Anything left over makes the scalar a text: "1.2.3" stops at the second dot, "10s" at the s.
  if (i != body.size()) return false;
  double v = 0;
  // from_chars does not depend on the process locale, so 0.5 reads the same where the decimal sign
  // is a comma. It refuses a leading plus, hence the unsigned body and the sign applied at the
  // end.
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // Out of range: strtod gives infinity for too large and zero for too small, as a literal should.
  if (r.ec == std::errc::result_out_of_range) v = std::strtod(std::string(body).c_str(), nullptr);
  out.kind = Value::Kind::Float;
  out.number = negative ? -v : v;
  return true;
}

// Expects a scalar or null node; callers sort out mappings and sequences first. A null returns the
// default Scalar, whose kind is Null.
Scalar resolve(const YAML::Node& node) {
  Scalar s;
  if (node.IsNull()) return s;
  s.text = node.Scalar();
  const std::string& tag = node.Tag();
  // Quoted and block scalars carry the non-specific tag "!": they are always texts.
  if (tag == "!" || tag == kStrTag) {
    s.kind = Value::Kind::Text;
    return s;
  }
  const std::string& t = s.text;
  // yes, no, on and off are not booleans in this schema: they become texts, and a boolean field
  // refuses them.
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    s.kind = Value::Kind::Bool;
    s.boolean = t[0] == 't' || t[0] == 'T';
    return s;
  }
  // Integers are tried first because a decimal integer also fits the float grammar. In the other
  // order 12 would be a Float and integer fields would refuse it.
  if (parseInt(t, s) || parseFloat(t, s)) return s;
  s.kind = Value::Kind::Text;
  return s;
}

// Names the kind along with the source text, so a quoted port reads as: expected an integer, got
// the text "80".
std::string describe(const YAML::Node& node) {
  if (node.IsMap()) return "a mapping";
  if (node.IsSequence()) return "a sequence";
  Scalar s = resolve(node);
  switch (s.kind) {
    case Value::Kind::Bool:
      return fmt::format("the boolean {}", s.text);
    case Value::Kind::Int:
      return fmt::format("the integer {}", s.text);
    case Value::Kind::Float:
      return fmt::format("the number {}", s.text);
    case Value::Kind::Text:
      return fmt::format("the text \"{}\"", s.text);
    default:
      return "null";
  }
}

// yaml-cpp counts lines from 0, editors from 1.
int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

class Decoder {
 public:
  Decoder(const Layer& layer, std::map<std::string, std::string>* sources)
      : layer_(layer), sources_(sources) {}

  // Keys no field of the record names: "<path> (ligne <n>)", in document order, the first
  // kKeptUnknownKeys of them; unknownCount counts them all.
  std::vector<std::string> unknownKeys;
  std::size_t unknownCount = 0;

  exec::Status decodeDocument(const YAML::Node& root, Config& out) {
    if (root.IsNull()) return exec::okStatus();
    if (!root.IsMap()) {
      return exec::Status::failure(named(fmt::format(
          "yaml: line {}: the document must be a mapping, not {}", lineOf(root), describe(root))));
    }
    if (!checkDuplicates(root) || !decode(root, out, Rules{})) return exec::Status::failure(error_);
    return exec::okStatus();
  }

  // `what` prefixed with the layer's name when it is to be named.
  std::string named(const std::string& what) const {
    return layer_.named ? layer_.name + ": " + what : what;
  }

 private:
  const Layer& layer_;
  std::map<std::string, std::string>* sources_;
  int listDepth_ = 0;  // items of a list belong to the list's source
  std::vector<std::string> path_;
  std::string error_;
  std::size_t budget_ = kMaxExpandedBytes;
  // Collections already checked, by position, type and size (aliases repeat all three).
  std::set<std::tuple<int, int, std::size_t>> checkedCollections_;

  // An index is attached without a dot: runtime, path_prepend and [1] give
  // "runtime.path_prepend[1]".
  std::string pathText() const {
    std::string out;
    for (const auto& p : path_) {
      if (!out.empty() && !p.starts_with('[')) out += '.';
      out += p;
    }
    return out;
  }

  bool fail(const YAML::Node& node, const std::string& what) {
    error_ =
        named(path_.empty() ? fmt::format("yaml: line {}: {}", lineOf(node), what)
                            : fmt::format("yaml: line {}: {}: {}", lineOf(node), pathText(), what));
    return false;
  }

  void noteUnknown(const std::string& key, const YAML::Node& keyNode) {
    if (++unknownCount > kKeptUnknownKeys) return;
    path_.push_back(key);
    unknownKeys.push_back(
        layer_.named ? fmt::format("{} ({}, ligne {})", pathText(), layer_.name, lineOf(keyNode))
                     : fmt::format("{} (ligne {})", pathText(), lineOf(keyNode)));
    path_.pop_back();
  }

  // This key now holds the value of `node`: its source replaces the one of any earlier value,
  // of the key and of what stood below it.
  void noteSource(const YAML::Node& node) {
    if (sources_ == nullptr || listDepth_ > 0) return;
    const std::string key = pathText();
    forgetBelow(key);
    (*sources_)[key] = fmt::format("{}, ligne {}", layer_.name, lineOf(node));
  }

  void forgetBelow(const std::string& key) {
    if (sources_ == nullptr) return;
    for (auto it = sources_->lower_bound(key);
         it != sources_->end() && it->first.starts_with(key);) {
      const char next = it->first.size() > key.size() ? it->first[key.size()] : '\0';
      it = next == '.' || next == '[' ? sources_->erase(it) : std::next(it);
    }
  }

  bool wrongKind(const YAML::Node& node, const char* expected) {
    return fail(node, fmt::format("expected {}, got {}", expected, describe(node)));
  }

  bool spend(const YAML::Node& node) {
    const std::size_t cost = kNodeCost + (node.IsScalar() ? node.Scalar().size() : 0);
    if (cost > budget_) {
      budget_ = 0;
      return fail(node, fmt::format("document expands beyond {} MiB (excessive aliasing?)",
                                    kMaxExpandedBytes >> 20));
    }
    budget_ -= cost;
    return true;
  }

  template <typename T>
  bool enter(const std::string& key, const YAML::Node& node, T& out, const Rules& rules) {
    if (!spend(node)) return false;
    path_.push_back(key);
    bool ok = decode(node, out, rules);
    path_.pop_back();
    return ok;
  }

  // Every mapping of the document, ignored sections included, must hold distinct keys. An
  // aliased collection is the same node as its anchor and is checked once.
  // This walk reads each collection once and copies only keys: it spends on those, the decoder
  // on everything it builds.
  bool checkDuplicates(const YAML::Node& node) {
    if (!node.IsMap() && !node.IsSequence()) return true;
    if (!checkedCollections_.emplace(node.Mark().pos, static_cast<int>(node.Type()), node.size())
             .second) {
      return true;
    }
    if (!spend(node)) return false;
    if (node.IsSequence()) {
      for (const auto& item : node) {
        if (!checkDuplicates(item)) return false;
      }
      return true;
    }
    std::map<std::string, int> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node key = it->first;  // a copy: `it->` yields a temporary
      if (key.IsScalar() || key.IsNull()) {
        if (!spend(key)) return false;
        auto [pos, fresh] = seen.emplace(key.Scalar(), lineOf(key));
        if (!fresh) {
          return fail(key, fmt::format("mapping key \"{}\" already defined at line {}",
                                       key.Scalar(), pos->second));
        }
      }
      if (!checkDuplicates(key) || !checkDuplicates(it->second)) return false;
    }
    return true;
  }

  // A null value (an empty entry, "~") gives the zero value, whatever the expected kind: in a
  // drop-in it sets the key back to zero.
  template <typename T>
  bool reset(const YAML::Node& node, T& out) {
    out = T{};
    noteSource(node);
    return true;
  }

  bool decode(const YAML::Node& node, bool& out, const Rules&) {
    if (node.IsNull()) return reset(node, out);
    Scalar s = node.IsScalar() ? resolve(node) : Scalar{};
    if (!node.IsScalar() || s.kind != Value::Kind::Bool) return wrongKind(node, "a boolean");
    out = s.boolean;
    noteSource(node);
    return true;
  }

  bool decode(const YAML::Node& node, std::int64_t& out, const Rules& rules) {
    if (node.IsNull()) return reset(node, out);
    Scalar s = node.IsScalar() ? resolve(node) : Scalar{};
    if (!node.IsScalar() || s.kind != Value::Kind::Int) return wrongKind(node, "an integer");
    if (s.outOfRange) return fail(node, fmt::format("integer {} out of range", s.text));
    out = s.integer;
    noteSource(node);
    return checkRange(node, static_cast<double>(out), rules);
  }

  // A value outside the bounds its field declares (a port outside 1-65535, a negative size,
  // duration or count) is a slip in the document; taken as it stands it would surface much later
  // as an odd failure of a tool.
  bool checkRange(const YAML::Node& node, double v, const Rules& rules) {
    if (!(v < rules.min) && !(v > rules.max)) return true;  // NaN, where taken, is no slip
    if (rules.min == 0 && std::isinf(rules.max))
      return fail(node, fmt::format("{} is negative", node.Scalar()));
    return fail(node, fmt::format("{} is outside {}-{}", node.Scalar(), rules.min, rules.max));
  }

  bool decode(const YAML::Node& node, double& out, const Rules& rules) {
    if (node.IsNull()) return reset(node, out);
    Scalar s = node.IsScalar() ? resolve(node) : Scalar{};
    if (!node.IsScalar() || (s.kind != Value::Kind::Int && s.kind != Value::Kind::Float)) {
      return wrongKind(node, "a number");
    }
    // .nan, .inf or 1e400 would reach the score and lose the whole document at serialisation.
    if (!std::isfinite(s.number))
      return fail(node, fmt::format("{} is not a finite number", s.text));
    out = s.number;
    noteSource(node);
    return checkRange(node, out, rules);
  }

  // Any single value is taken as the text written in the document.
  bool decode(const YAML::Node& node, std::string& out, const Rules&) {
    if (node.IsNull()) return reset(node, out);
    if (!node.IsScalar()) return wrongKind(node, "a text");
    out = node.Scalar();
    noteSource(node);
    return true;
  }

  // A list replaces the earlier one as a whole.
  template <typename T>
  bool decode(const YAML::Node& node, std::optional<std::vector<T>>& out, const Rules& rules) {
    if (node.IsNull()) return reset(node, out);
    if (!node.IsSequence()) return wrongKind(node, "a sequence");
    out.emplace();
    noteSource(node);
    ++listDepth_;
    bool ok = true;
    for (std::size_t i = 0; ok && i < node.size(); ++i) {
      ok = enter(fmt::format("[{}]", i), node[i], out->emplace_back(), rules);
    }
    --listDepth_;
    return ok;
  }

  // A free map (weights, params) is merged key by key into the earlier one.
  // The rules of a free map hold for its entries (or the one they name).
  static const Rules& entryRules(const Rules& rules, const std::string& key) {
    static constexpr Rules kFree{};
    return rules.entry == nullptr || key == rules.entry ? rules : kFree;
  }

  template <typename T>
  bool decode(const YAML::Node& node, std::optional<std::map<std::string, T>>& out,
              const Rules& rules) {
    if (node.IsNull()) return reset(node, out);
    if (!node.IsMap()) return wrongKind(node, "a mapping");
    if (!out) out.emplace();
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar() && !it->first.IsNull()) return wrongKind(it->first, "a text key");
      if (!spend(it->first)) return false;
      const std::string key = it->first.Scalar();
      if (!enter(key, it->second, (*out)[key], entryRules(rules, key))) return false;
    }
    return true;
  }

  bool decode(const YAML::Node& node, Value& out, const Rules& rules) {
    if (node.IsNull()) return reset(node, out);
    if (node.IsMap()) return decodeValueMap(node, out);
    out = Value{};
    noteSource(node);
    if (node.IsScalar()) {
      Scalar s = resolve(node);
      out.kind = s.kind;
      out.boolean = s.boolean;
      out.integer = s.integer;
      out.number = s.number;
      out.text = s.text;
      // Beyond 64 bits an integer literal is kept as the nearest number.
      if (s.outOfRange) out.kind = Value::Kind::Float;
      if (out.kind == Value::Kind::Int || out.kind == Value::Kind::Float) {
        return checkRange(
            node, out.kind == Value::Kind::Int ? static_cast<double>(out.integer) : out.number,
            rules);
      }
      return true;
    }
    out.kind = Value::Kind::List;
    ++listDepth_;
    bool ok = true;
    for (std::size_t i = 0; ok && i < node.size(); ++i) {
      ok = enter(fmt::format("[{}]", i), node[i], out.list.emplace_back(), Rules{});
    }
    --listDepth_;
    return ok;
  }

  // Merged key by key into an earlier map; anything else it replaces.
  bool decodeValueMap(const YAML::Node& node, Value& out) {
    if (out.kind != Value::Kind::Map) {
      out = Value{.kind = Value::Kind::Map};
      forgetBelow(pathText());
      if (sources_ != nullptr) sources_->erase(pathText());
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar() && !it->first.IsNull()) return wrongKind(it->first, "a text key");
      if (!spend(it->first)) return false;
      const std::string key = it->first.Scalar();
      auto entry = std::find_if(out.map.begin(), out.map.end(),
                                [&](const MapEntry& e) { return e.first == key; });
      if (entry == out.map.end()) entry = out.map.insert(out.map.end(), MapEntry(key, Value{}));
      if (!enter(key, it->second, entry->second, Rules{})) return false;
    }
    return true;
  }

  // What a remote document may not choose: a local secret or path, or a destination for the
  // token other than the server the document came from.
  bool remoteMaySet(const YAML::Node& node, const std::string& key, const Rules& rules) {
    if (layer_.remoteURL.empty() || node.IsNull()) return true;
    auto refuse = [&](const char* why) {
      path_.push_back(key);
      fail(node, fmt::format("a remote configuration may not set this key ({})", why));
      path_.pop_back();
      return false;
    };
    if (rules.local) return refuse("local settings come from the machine's files");
    if (rules.tokenTarget && node.IsScalar() && !node.Scalar().empty() &&
        !net::sameOrigin(node.Scalar(), layer_.remoteURL)) {
      return refuse("the token goes to the configuration's own server only");
    }
    return true;
  }

  // An empty section (a null value) changes nothing, unlike an empty key, which resets its
  // value: a drop-in's `backend:` left empty cannot wipe the URL or the token file.
  template <payload::Record T>
  bool decode(const YAML::Node& node, T& record, const Rules& = {}) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) return wrongKind(node, "a mapping");
    for (auto it = node.begin(); it != node.end(); ++it) {
      // A key that is not a single value can name no field: ignored like any unknown key.
      if (!it->first.IsScalar()) continue;
      if (!spend(it->first)) return false;
      const std::string key = it->first.Scalar();
      const YAML::Node value = it->second;
      bool ok = true, known = false;
      std::apply(
          [&](const auto&... field) {
            ((known = known || key == field.key,
              ok = ok &&
                   (key != field.key || (remoteMaySet(value, key, field.rules) &&
                                         enter(key, value, record.*(field.member), field.rules)))),
             ...);
          },
          T::fields());
      if (!ok) return false;
      if (!known) noteUnknown(key, it->first);
    }
    return true;
  }
};

// Decodes one layer over `out`, its unknown keys appended to `unknownKeys` (the first few) and
// counted in `unknownCount`.
exec::Status decodeLayer(const Layer& layer, Config& out, std::vector<std::string>& unknownKeys,
                         std::size_t& unknownCount, std::map<std::string, std::string>* sources) {
  Decoder decoder(layer, sources);
  try {
    const YAML::Node root = YAML::Load(std::string(layer.text));
    if (auto st = decoder.decodeDocument(root, out); !st) return st;
  } catch (const YAML::Exception& e) {
    return exec::Status::failure(decoder.named(e.what()));
  }
  for (auto& key : decoder.unknownKeys) {
    if (unknownKeys.size() < kKeptUnknownKeys) unknownKeys.push_back(std::move(key));
  }
  unknownCount += decoder.unknownCount;
  return exec::okStatus();
}

}  // namespace

exec::Result<Config> decodeConfig(std::string_view text, std::vector<std::string>* unknownKeys) {
  Config out;
  std::vector<std::string> unknown;
  std::size_t count = 0;
  if (auto st = decodeLayer({.name = {}, .text = text}, out, unknown, count, nullptr); !st) {
    return exec::Result<Config>::failure(st.error());
  }
  if (unknownKeys != nullptr) *unknownKeys = std::move(unknown);
  return exec::Result<Config>::success(std::move(out));
}

exec::Result<Decoded> decodeLayers(const std::vector<Layer>& layers) {
  Decoded out;
  for (const Layer& layer : layers) {
    if (auto st = decodeLayer(layer, out.config, out.unknownKeys, out.unknownCount, &out.sources);
        !st) {
      return exec::Result<Decoded>::failure(st.error());
    }
  }
  return exec::Result<Decoded>::success(std::move(out));
}

}  // namespace config
