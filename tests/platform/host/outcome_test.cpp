// The host's result type: a failure passed up keeps the error the client is
// told and its message; nothing turns a failure into a success on the way.
#include "outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace halvern::host {
namespace {

// A Win32 error number returned where a value is due must not compile into a
// good outcome (an Outcome<bool> of "true", an Outcome<> at all).
static_assert(!std::is_constructible_v<Outcome<bool>, uint32_t>);
static_assert(!std::is_constructible_v<Outcome<bool>, int>);
static_assert(!std::is_constructible_v<Outcome<uint32_t>, int>);
static_assert(!std::is_constructible_v<Outcome<>, uint32_t>);
// Outcomes of different types convert only through failure().
static_assert(!std::is_constructible_v<Outcome<std::string>, Outcome<>>);
static_assert(!std::is_constructible_v<Outcome<>, Outcome<std::string>>);

Outcome<> Attach() {
  return Outcome<>::Fail(kErrorIoDevice, "cannot attach a loop device to dev/Halvern0");
}

Outcome<std::string> Mount() {
  Outcome<> attached = Attach();
  if (!attached.ok()) return attached.failure();
  return std::string("drives/X");
}

Outcome<bool> Format() {
  TRY(Mount());
  return true;
}

// TRY takes the value of a good outcome and goes on; a failure returns at once.
Outcome<int> Steps(Outcome<int> first, Outcome<> second, int* taken) {
  int value = TRY(std::move(first));
  ++*taken;
  TRY(std::move(second));
  ++*taken;
  return value + 1;
}

TEST(Outcome, FailurePassedUpKeepsErrorAndMessage) {
  Outcome<bool> formatted = Format();
  ASSERT_FALSE(formatted.ok());
  EXPECT_EQ(formatted.error(), kErrorIoDevice);
  EXPECT_EQ(formatted.message(), "cannot attach a loop device to dev/Halvern0");
}

TEST(Outcome, TryGoesOnWithTheValueOrPassesTheFailureUp) {
  int taken = 0;
  Outcome<int> done = Steps(41, Outcome<>::Ok(), &taken);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value(), 42);
  EXPECT_EQ(taken, 2);

  taken = 0;
  Outcome<int> first =
      Steps(Outcome<int>::Fail(kErrorNotReady, "cannot enter drive X:"), Outcome<>::Ok(), &taken);
  EXPECT_EQ(first.error(), kErrorNotReady);
  EXPECT_EQ(first.message(), "cannot enter drive X:");
  EXPECT_EQ(taken, 0);

  taken = 0;
  Outcome<int> second = Steps(1, Outcome<>::Fail(kErrorBusy, "drive X: is in use"), &taken);
  EXPECT_EQ(second.error(), kErrorBusy);
  EXPECT_EQ(second.message(), "drive X: is in use");
  EXPECT_EQ(taken, 1);
}

TEST(Outcome, FailureWithoutAnErrorIsStillAFailure) {
  Outcome<std::string> withValue = Outcome<std::string>::Fail(0, "cannot enter drive X:");
  Outcome<> without = Outcome<>::Fail(0, "cannot lock Halvern0");
  EXPECT_FALSE(withValue.ok());
  EXPECT_FALSE(without.ok());
  EXPECT_EQ(withValue.error(), kErrorGenFailure);
  EXPECT_EQ(without.error(), kErrorGenFailure);
  // Passed up, it stays one.
  Outcome<bool> passed = withValue.failure();
  EXPECT_FALSE(passed.ok());
  EXPECT_EQ(passed.error(), kErrorGenFailure);
}

TEST(Outcome, GoodOutcomeTellsNoError) {
  Outcome<std::string> entered = std::string("drives/X");
  ASSERT_TRUE(entered.ok());
  EXPECT_EQ(entered.error(), 0u);
  EXPECT_EQ(entered.message(), "");
  EXPECT_EQ(entered.value(), "drives/X");
  Outcome<bool> notMade = false;  // a value of false is still a good outcome
  EXPECT_TRUE(notMade.ok());
  EXPECT_FALSE(notMade.value());
}

using OutcomeDeathTest = ::testing::Test;

TEST_F(OutcomeDeathTest, ValueOfAFailureEndsTheHost) {
  Outcome<std::string> failed = Outcome<std::string>::Fail(kErrorNotReady, "cannot enter drive X:");
  EXPECT_DEATH((void)failed.value(), "the value of a failed outcome: cannot enter drive X:");
  Outcome<bool> notFormatted = Outcome<bool>::Fail(kErrorAccessDenied, "cannot format Halvern0");
  EXPECT_DEATH((void)notFormatted.value(), "the value of a failed outcome");
}

TEST_F(OutcomeDeathTest, FailureOfAGoodOutcomeEndsTheHost) {
  Outcome<uint32_t> opened = uint32_t{7};
  EXPECT_DEATH((void)opened.failure(), "the failure of a good outcome");
  Outcome<> locked = Outcome<>::Ok();
  EXPECT_DEATH((void)locked.failure(), "the failure of a good outcome");
}

}  // namespace
}  // namespace halvern::host
