/*
 * Checks error values that can wrap a cause, and the result type that holds either a value or such
 * an error. Wrapping puts text around the cause's message but keeps the cause itself, so callers
 * can still test for it by identity or by error code.
 */
#include "support/error.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Error, DefaultIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.Ok());
  EXPECT_EQ(none.message(), "");
  // Wrapping no error gives no error, so the prefix alone never makes a failure.
  EXPECT_FALSE(Error::Wrap("dial: ", none));
}

TEST(Error, WrapKeepsTheCauseForCallersToTest) {
  const Error denied = Error::FromCode(std::make_error_code(std::errc::permission_denied));
  const Error wrapped = Error::Wrap("read /etc/hosts: ", denied, " (try running with sudo)");
  EXPECT_EQ(wrapped.message(), "read /etc/hosts: " + denied.message() + " (try running with sudo)");
  EXPECT_TRUE(wrapped.Is(denied));
  EXPECT_TRUE(wrapped.Has(std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(wrapped.Code(), std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(wrapped.Cause().message(), denied.message());

  // Both the inner wrapper and the original cause must be found through a second layer.
  const Error twice = Error::Wrap("cert: ", wrapped);
  EXPECT_TRUE(twice.Is(denied));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_FALSE(twice.Has(std::make_error_code(std::errc::timed_out)));
}

TEST(Error, SentinelsCompareByIdentityNotByText) {
  const Error a("closed");
  const Error b("closed");
  EXPECT_TRUE(Error::Wrap("x: ", a).Is(a));
  EXPECT_FALSE(Error::Wrap("x: ", a).Is(b));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace support
