/*
 * Exercises base::Result, which holds either a value or an error with a kind, a text and an errno
 * number. The cases go from a move-only value through failures made from a text alone and errors
 * built from errno to an error type derived from Error. The tests share no state and use only the
 * public calls.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <variant>

namespace {

using base::Error;
using base::ErrorKind;
using base::Result;

Result<std::unique_ptr<int>> make(bool good) {
  if (!good) return Error{.kind = ErrorKind::Invalid, .text = "parse x: not a number"};
  return std::make_unique<int>(7);
}

TEST(Result, CarriesAMoveOnlyValueOrTheWholeError) {
  auto good = make(true);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.error().empty());
  EXPECT_FALSE(good.failedWith(ErrorKind::Other));
  // value() is called on an rvalue so that the unique_ptr is moved out; copying it would not
  // compile.
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 7);

  auto bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "parse x: not a number");
  EXPECT_EQ(bad.fault().kind, ErrorKind::Invalid);
  EXPECT_EQ(bad.fault().errnum, 0);
  EXPECT_TRUE(bad.failedWith(ErrorKind::Invalid));
  // A value read from a failure is a caught fault, never a read of nothing.
  EXPECT_THROW((void)bad.value(), std::bad_variant_access);
}

TEST(Result, TextOnlyFailureAndStatus) {
  // Only a text is given here, so the kind falls back to Other.
  const auto r = Result<std::string>::failure("open /x: refused");
  EXPECT_EQ(r.fault().kind, ErrorKind::Other);
  EXPECT_EQ(r.error(), "open /x: refused");
  EXPECT_EQ(r.value_or("fallback"), "fallback");
  EXPECT_TRUE(base::okStatus().ok());
}

TEST(Result, ErrnoGivesTheKind) {
  const struct {
    int err;
    ErrorKind kind;
  } kCases[] = {
      {ENOENT, ErrorKind::NotFound},   {ENOTDIR, ErrorKind::NotFound},
      {EEXIST, ErrorKind::Exists},     {EISDIR, ErrorKind::IsDirectory},
      {EACCES, ErrorKind::Denied},     {EPERM, ErrorKind::Denied},
      {EROFS, ErrorKind::Denied},      {ELOOP, ErrorKind::Refused},
      {EINTR, ErrorKind::Interrupted}, {ETIMEDOUT, ErrorKind::Deadline},
      {EIO, ErrorKind::Other},         {ENOSPC, ErrorKind::Other},
  };
  for (const auto& c : kCases) {
    // Names the row that failed, as all rows run through the same two checks.
    SCOPED_TRACE(c.err);
    const Error e = base::errnoError(c.err, "step");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.errnum, c.err);
  }
}

// A failure with details of its own keeps them, and still answers as an Error.
struct ToolError : Error {
  int code = 0;
};

TEST(Result, DerivedErrorTypeKeepsItsFields) {
  // The inner braces fill the Error base and the 3 after them fills code.
  Result<std::string, ToolError> r =
      ToolError{{.kind = ErrorKind::ExitStatus, .text = "exit 3"}, 3};
  EXPECT_EQ(r.fault().code, 3);
  EXPECT_EQ(r.error(), "exit 3");
  EXPECT_TRUE(r.failedWith(ErrorKind::ExitStatus));
  // failure() takes no code, so the field keeps the 0 of its initializer.
  const auto plain = Result<std::string, ToolError>::failure("no start");
  EXPECT_EQ(plain.fault().code, 0);
}

}  // namespace
