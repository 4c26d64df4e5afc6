#pragma once
// A value or the text of the error that prevented it. Error texts name the step that failed.
#include <optional>
#include <string>
#include <utility>

namespace exec {

template <typename T>
class [[nodiscard]] Result {
 public:
  static Result success(T value) { return Result(std::move(value), {}); }
  static Result failure(std::string error) { return Result(std::nullopt, std::move(error)); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  Result(std::optional<T> v, std::string e) : value_(std::move(v)), error_(std::move(e)) {}
  std::optional<T> value_;
  std::string error_;
};

// For operations that give nothing but may fail.
struct Unit {};
using Status = Result<Unit>;
inline Status okStatus() { return Status::success(Unit{}); }

}  // namespace exec
