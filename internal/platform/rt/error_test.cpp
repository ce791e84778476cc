/*
 * Checks the error tree through its public functions: the text of each node kind, the identity
 * search of Is, the typed search of As, and the passage of failures through Result and the
 * early-return macro. CodeError is a typed error that exposes a cause, which shows that both text
 * and searches pass through a typed node.
 */
#include "internal/platform/rt/error.hpp"

#include <gtest/gtest.h>

namespace tw::rt {
namespace {

const Sentinel ErrNotFound{"not found"};
const Sentinel ErrOther{"other"};

struct CodeError : ErrorValue {
  CodeError(int c, Error e) : code(c), cause(std::move(e)) {}
  int code;
  Error cause;
  std::string Message() const override { return fmt::format("code {}: {}", code, cause.Message()); }
  // Without this override the inherited version returns no children, and Is would stop at the
  // typed node.
  std::vector<Error> Unwrap() const override { return {cause}; }
};

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(Wrap("load config", ok));
  EXPECT_FALSE(Join(Error{}, Error{}));
}

TEST(ErrorTest, TextsOfWrapAndJoin) {
  struct Case {
    Error err;
    std::string text;
  };
  std::vector<Case> cases = {
      {New("boom"), "boom"},
      {Wrap("load config", New("boom")), "load config: boom"},
      {Wrap("build wallet", Wrap("open keystore", ErrNotFound)), "build wallet: open keystore: not found"},
      {Join(ErrNotFound, New("disk full")), "not found\ndisk full"},
      {Join(Error{}, New("only")), "only"},
      {Errorf("bad value {}", 7), "bad value 7"},
      {MakeError<CodeError>(3, ErrOther), "code 3: other"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

TEST(ErrorTest, IsSeesThroughWrapsJoinsAndTypedErrors) {
  EXPECT_TRUE(Is(ErrNotFound, ErrNotFound));
  EXPECT_TRUE(Is(Wrap("a", Wrap("b", ErrNotFound)), ErrNotFound));
  EXPECT_TRUE(Is(Join(ErrOther, Wrap("x", ErrNotFound)), ErrNotFound));
  EXPECT_TRUE(Is(MakeError<CodeError>(1, Wrap("y", ErrNotFound)), ErrNotFound));
  EXPECT_FALSE(Is(Wrap("a", ErrOther), ErrNotFound));
  // Identity, not text: a new error with the sentinel's text is not the sentinel.
  EXPECT_FALSE(Is(New("not found"), ErrNotFound));
}

TEST(ErrorTest, AsFindsTypedErrorAnywhere) {
  // As tries the wrap, the join and ErrOther without a match, then reaches the CodeError. The
  // pointer it returns points into this tree, so err must outlive ce.
  Error err = Wrap("outer", Join(ErrOther, MakeError<CodeError>(42, ErrNotFound)));
  const auto* ce = As<CodeError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 42);
  EXPECT_EQ(As<CodeError>(Wrap("x", ErrOther)), nullptr);
}

// Both returns convert implicitly: the Error through Result's own constructor, the 5 through the
// one inherited from std::expected.
Result<int> Parse(bool ok) {
  if (!ok) return Wrap("parse", ErrNotFound);
  return 5;
}

Error Chain(bool ok) {
  // Err() is empty when a value is held, so Chain(true) falls through to the success below.
  TW_RETURN_IF_ERROR(Parse(ok).Err());
  return {};
}

TEST(ErrorTest, ResultBuildsFromErrors) {
  auto good = Parse(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(good.Err());
  auto bad = Parse(false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrNotFound));
  EXPECT_TRUE(Is(Chain(false), ErrNotFound));
  EXPECT_FALSE(Chain(true));
}

}  // namespace
}  // namespace tw::rt
