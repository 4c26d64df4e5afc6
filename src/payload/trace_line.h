/*
 * Builds one string through overloads: trace() starts it empty, and traceAppend calls itself for
 * elements, map entries and fields until it reaches a text, bool or number. Strings go in unquoted
 * and unescaped, so the result is for reading, not for parsing back.
 */
#pragma once
// The one-line form of a record used in trace lines: {key:value key:value}, lists as [a b],
// maps as map[k:v], absent values as <nil>.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "payload/field.h"
#include "payload/shared_text.h"

namespace payload {

// A double as the trace shows it: shortest digits, exponent form for large or tiny values.
std::string traceNumber(double value);

inline void traceAppend(std::string& out, const std::string& s) { out += s; }
// Without this overload a const char* would convert to bool in preference to std::string, and
// print as true.
inline void traceAppend(std::string& out, const char* s) { out += s; }
inline void traceAppend(std::string& out, const SharedText& s) { out += s.str(); }
inline void traceAppend(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void traceAppend(std::string& out, std::int64_t i) { out += std::to_string(i); }
// Without this one an int would be ambiguous between bool, std::int64_t and double.
inline void traceAppend(std::string& out, int i) { out += std::to_string(i); }
inline void traceAppend(std::string& out, double d) { out += traceNumber(d); }

template <typename T>
  requires requires(const T& t) { t.traceText(); }
void traceAppend(std::string& out, const T& v) {
  out += v.traceText();
}
// Declared before the definitions so that nested forms, such as an optional vector, find each
// other: for types from std, argument-dependent lookup does not search this namespace.
template <typename T>
void traceAppend(std::string& out, const std::optional<T>& o);
template <typename T>
void traceAppend(std::string& out, const std::vector<T>& v);
template <typename K, typename V>
void traceAppend(std::string& out, const std::map<K, V>& m);
template <Record T>
void traceAppend(std::string& out, const T& rec);

template <typename T>
void traceAppend(std::string& out, const std::optional<T>& o) {
  if (o)
    traceAppend(out, *o);
  else
    out += "<nil>";
}

template <typename T>
void traceAppend(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    traceAppend(out, v[i]);
  }
  out += ']';
}

template <typename K, typename V>
void traceAppend(std::string& out, const std::map<K, V>& m) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    traceAppend(out, k);
    out += ':';
    traceAppend(out, v);
  }
  out += ']';
}

template <Record T>
void traceAppend(std::string& out, const T& rec) {
  out += '{';
  bool first = true;
  // The comma fold visits the fields from left to right. The omit flag is not tested, so an empty
  // field still shows its key.
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!first) out += ' ';
              first = false;
              out += f.key;
              out += ':';
              traceAppend(out, rec.*(f.member));
            }(),
            ...);
      },
      T::fields());
  out += '}';
}

template <typename T>
std::string trace(const T& value) {
  std::string out;
  traceAppend(out, value);
  return out;
}

}  // namespace payload
