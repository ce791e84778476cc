#include "internal/platform/jsonraw/jsonraw.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tw::jsonraw {
namespace {

// Members cut out of texts whose strings hide quotes, backslashes and brackets: each value must
// come out whole, as written, and the keys decoded.
TEST(JsonRawTest, MembersComeOutWholeWhateverTheirStringsHold) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"a":"plain","b":1})", {{"a", R"("plain")"}, {"b", "1"}}},
      {R"({"a":"say \"hi\"","b":2})", {{"a", R"("say \"hi\"")"}, {"b", "2"}}},
      {R"({"a":"ends in a backslash \\","b":3})", {{"a", R"("ends in a backslash \\")"}, {"b", "3"}}},
      {R"({"a":"\\\"","b":4})", {{"a", R"("\\\"")"}, {"b", "4"}}},
      {R"({"a":{"s":"} ] { [","t":["\"}"]},"b":5})", {{"a", R"({"s":"} ] { [","t":["\"}"]})"}, {"b", "5"}}},
      {R"({"k\"ey":"\u0041","b":[1,{"c":"x"}]})", {{"k\"ey", R"("\u0041")"}, {"b", R"([1,{"c":"x"}])"}}},
      {R"({ "a" : "" , "b" : "\\\\" })", {{"a", R"("")"}, {"b", R"("\\\\")"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(Validate(c.text));
    std::map<std::string, std::string> got;
    ASSERT_TRUE(ForEachMember(c.text, [&](std::string_view key, std::string_view value) { got[std::string(key)] = value; }));
    EXPECT_EQ(got, c.want);
    for (const auto& [key, value] : c.want) EXPECT_EQ(Member(c.text, key), value);
  }
}

}  // namespace
}  // namespace tw::jsonraw
