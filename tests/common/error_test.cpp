/*
 * Checks that an empty error means success, that wrapping puts context in front and keeps the
 * cause, and that Is searches the chain of causes. Result holds either a value or such an error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kiv {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  // Wrapping success gives success, so a caller can wrap a returned error without testing it
  // first.
  EXPECT_FALSE(Error::Wrap(e, "outer"));
}

TEST(Error, WrapReadsOutsideInAndKeepsTheSystemCause) {
  Error inner = Error::FromErrno(ENOENT, "open /x/pairing.json");
  Error mid = Error::Wrap(inner, "read pairing");
  Error outer = Error::Wrap(mid, "frame");
  EXPECT_EQ(outer.message(), "frame: read pairing: open /x/pairing.json: no such file or directory");
  EXPECT_TRUE(outer.Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(outer.Is(std::errc::permission_denied));
  // cause() goes one layer in, while root() goes to the innermost error.
  EXPECT_EQ(outer.cause().message(), mid.message());
  EXPECT_EQ(outer.root().message(), inner.message());
}

TEST(Error, SentinelsAreFoundThroughTheChain) {
  // A sentinel is matched by identity, so it has to be one shared object.
  static const Error kSentinel = Error::New("camera not connected");
  Error other = Error::New("camera not connected");
  Error wrapped = Error::Wrap(kSentinel, "capture");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_FALSE(wrapped.Is(other));  // same text, different error
}

TEST(Error, WithCauseKeepsTheCauseButNotItsText) {
  Error inner = Error::FromErrno(ECONNREFUSED);
  Error e = Error::WithCause("dial failed", inner);
  EXPECT_EQ(e.message(), "dial failed");
  EXPECT_TRUE(e.Is(std::errc::connection_refused));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 42;
  Result<int> bad = Error::New("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  EXPECT_FALSE(good.error());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace kiv
