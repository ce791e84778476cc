/*
 * Takes request bodies through binding from the Content-Type check to conversion, using a
 * one-field struct and a validator that looks only for presence, and then checks a written answer.
 * The table holds the status expected from each request.
 */
#include "internal/platform/http/json.hpp"

#include <gtest/gtest.h>

namespace tw::http {
namespace {

struct Stop {
  uint64_t blockNumber = 0;
  static constexpr FieldRule kRules[] = {{"blockNumber", "required"}};
};

// value_to finds this by argument-dependent lookup. A missing field or a value that is not a
// number throws, which BindJSON answers with 400.
Stop tag_invoke(boost::json::value_to_tag<Stop>, const boost::json::value& v) {
  return Stop{boost::json::value_to<uint64_t>(v.at("blockNumber"))};
}

// Requires the listed fields to be present.
class PresenceValidator final : public Validator {
 public:
  // Stops at the first missing field and does not look at the tag. The error is a plain one, so
  // the 400 comes from http::Validate.
  rt::Error Validate(const boost::json::value& body, std::span<const FieldRule> rules) const override {
    for (const auto& r : rules) {
      if (!body.is_object() || !body.as_object().contains(r.field)) return rt::Errorf("{} is required", r.field);
    }
    return {};
  }
};

// No case expects 0 from a failure, so an error without a status fails the comparison.
int Code(const rt::Error& err) {
  const auto* he = rt::As<HTTPError>(err);
  return he ? he->Code() : 0;
}

TEST(JSONTest, BindValidatesAndConverts) {
  auto validator = std::make_shared<PresenceValidator>();
  struct Case {
    std::string contentType, body;
    bool withValidator;
    int code;  // 0: bound
  };
  // The failures stop at successive steps: 415 at the type, then 400 at the parser, at the missing
  // field and at conversion ("seven" is present, so it passes the validator). The last body is
  // valid and gets 500 for want of a validator.
  std::vector<Case> cases = {
      {"application/json", R"({"blockNumber": 7})", true, 0},
      {"application/json; charset=utf-8", R"({"blockNumber": 7})", true, 0},
      {"", R"({"blockNumber": 7})", true, 0},
      {"text/plain", R"({"blockNumber": 7})", true, 415},
      {"application/json", R"({"blockNumber": )", true, 400},
      {"application/json", R"({})", true, 400},
      {"application/json", R"({"blockNumber": "seven"})", true, 400},
      {"application/json", R"({"blockNumber": 7})", false, 500},
  };
  for (const auto& c : cases) {
    Request req;
    // The case with an empty type sends no such header, which binding accepts.
    if (!c.contentType.empty()) req.headers.Add("Content-Type", c.contentType);
    req.body = c.body;
    if (c.withValidator) req.validator = validator;
    auto got = BindJSON<Stop>(req);
    if (c.code == 0) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().Message();
      EXPECT_EQ(got->blockNumber, 7u);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(Code(got.error()), c.code) << c.contentType << " " << c.body;
    }
  }
}

TEST(JSONTest, WriteJSONAnswers) {
  Response res;
  WriteJSON(res, 201, boost::json::object{{"ok", true}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace tw::http
