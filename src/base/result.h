#pragma once
// Errors as values, in one shape for every layer: a function that may fail returns Result<T>, a
// value or an Error{kind, errnum, text}. The kind is what callers branch on, errnum the errno of
// the system call that failed (0 when none did), the text is for people and names the step that
// failed. Nothing beside the result carries an error: no out-parameter, no errno read afterwards.
//
//   base::Result<Fd> openLog(const std::string& path) {
//     const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
//     if (fd < 0) return base::errnoError(errno, "open " + path);  // kind from the errno
//     return Fd(fd);
//   }
//   auto fd = openLog(path);
//   if (!fd) {
//     if (fd.fault().kind == base::ErrorKind::NotFound) return fallback;
//     log(fd.error());  // the text
//   }
//
// A failure that needs more than the three fields derives its error type from Error and names it
// as the second parameter: Result<std::string, RunFailure>.
#include <cerrno>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

enum class ErrorKind {
  Other,        // none of the kinds below: only the text tells
  NotFound,     // nothing at that name: a file, a directory on the way, a program
  Exists,       // something already stands at a name that was to be created
  IsDirectory,  // a directory stands where a file was expected
  Denied,       // the system refused the access (EACCES, EPERM, a read-only file system)
  Refused,      // we refused it: a link, a FIFO, another user's file, a wrong mode, too large
  Invalid,      // input that does not parse or lies outside its bounds
  ExitStatus,   // a tool exited with a non-zero status
  Signal,       // a signal ended a tool
  Deadline,     // the run's deadline passed before or during the step
  Interrupted,  // the run was interrupted (a signal, a cancelled context)
  NoAnswer,     // a peer gave no answer: name resolution, connection, TLS, a time-out
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  int errnum = 0;  // the errno of the failed system call, 0 when the failure is not one
  std::string text;
};

// The kind that an errno stands for (Other for those no caller tells apart).
constexpr ErrorKind kindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:  // a file on the way where a directory was expected
      return ErrorKind::NotFound;
    case EEXIST:
      return ErrorKind::Exists;
    case EISDIR:
      return ErrorKind::IsDirectory;
    case EPERM:
    case EACCES:
    case EROFS:
      return ErrorKind::Denied;
    case ELOOP:  // O_NOFOLLOW met a link
      return ErrorKind::Refused;
    case EINTR:
      return ErrorKind::Interrupted;
    case ETIMEDOUT:
      return ErrorKind::Deadline;
    default:
      return ErrorKind::Other;
  }
}

// An Error for a failed system call: its kind from `err`, `text` as given (say which call on
// which path, as exec::sysError does).
inline Error errnoError(int err, std::string text) {
  return Error{.kind = kindOfErrno(err), .errnum = err, .text = std::move(text)};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
  static_assert(std::is_base_of_v<Error, E>, "a result's error type derives from base::Error");
  static_assert(!std::is_base_of_v<Error, T>, "a value and an error must be told apart");

 public:
  // Implicit both ways, as std::expected: `return value;` and `return Error{...};`.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  static Result success(T value) { return Result(std::move(value)); }
  // A failure of kind Other with `text`.
  static Result failure(std::string text) {
    E e{};
    e.text = std::move(text);
    return Result(std::move(e));
  }
  static Result failure(E error) { return Result(std::move(error)); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; reading it from a failure throws std::bad_variant_access.
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // The value, or `fallback` on a failure.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // The whole error; on a success an empty one (kind Other, no text).
  const E& fault() const& {
    static const E kNone{};
    return ok() ? kNone : std::get<1>(state_);
  }
  E&& fault() && { return std::get<1>(std::move(state_)); }
  // The error's text, empty on a success.
  const std::string& error() const { return fault().text; }
  // True on a failure of kind `kind`.
  bool failedWith(ErrorKind kind) const { return !ok() && fault().kind == kind; }

 private:
  std::variant<T, E> state_;
};

// For operations that give nothing but may fail.
struct Unit {};
using Status = Result<Unit>;
inline Status okStatus() { return Status::success(Unit{}); }

}  // namespace base
