#pragma once
// One field of a record: its key and the member it reads. A record lists its fields once, in a
// static `fields()` function; the JSON writer and the one-line trace both walk that list.
#include <tuple>

namespace payload {

template <typename C, typename M>
struct Field {
  const char* key;
  M C::* member;
  bool omitEmpty = false;  // left out of the JSON document when absent or empty
};
template <typename C, typename M>
Field(const char*, M C::*) -> Field<C, M>;
template <typename C, typename M>
Field(const char*, M C::*, bool) -> Field<C, M>;

template <typename T>
concept Record = requires { T::fields(); };

}  // namespace payload
