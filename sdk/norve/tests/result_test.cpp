// Misusing a Result (reading the value of an error, or the error of a value) stops the program
// with one line naming the misuse, in every build type.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "norve/result.hpp"
#include "norve/signer.hpp"

namespace {

// Not just a death: the abort signal, whatever the build type's assertions do.
#define EXPECT_ABORT(statement, regex) \
  EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGABRT), regex)

TEST(ResultDeathTest, MisuseAbortsWithOneLineNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const norve::Result<std::shared_ptr<const norve::Signer>> bad = norve::SignerFromSeed("nothex");
  ASSERT_FALSE(bad);
  const norve::Result<int> good = 7;
  const norve::Result<void> failed = norve::Error::Plain("norve: lost\nits way");
  const norve::Result<void> fine;
  const std::string why = "of an error result: norve: invalid seed: must be 64 hex characters";

  EXPECT_ABORT((void)(*bad)->PublicKey(), "norve::Result: operator\\* " + why);
  EXPECT_ABORT((void)bad->get(), "norve::Result: operator-> " + why);
  EXPECT_ABORT((void)bad.value(), "norve::Result: value\\(\\) " + why);
  EXPECT_ABORT((void)norve::Result<int>(norve::Error::Plain("x")).value(),
               "norve::Result: value\\(\\) of an error result: x");
  EXPECT_ABORT((void)good.error(), "norve::Result: error\\(\\) of a value result");
  EXPECT_ABORT(failed.value(),
               "norve::Result: value\\(\\) of an error result: norve: lost its way");
  EXPECT_ABORT(*failed, "norve::Result: operator\\* of an error result");
  EXPECT_ABORT((void)fine.error(), "norve::Result: error\\(\\) of a value result");

  // Proper use is untouched.
  EXPECT_EQ(*good, 7);
  EXPECT_EQ(bad.value_or(nullptr), nullptr);
  fine.value();
}

}  // namespace
