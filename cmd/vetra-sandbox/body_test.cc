/*
 * Pins down what ParseBody and CheckQueryValue refuse, with the exact error texts, and how the
 * getters of Body read what was accepted. All the body tests share one rule list, in which "name"
 * is the only required field. The refusal cases therefore carry a valid name unless the name
 * itself is being tested, so that the error comes from the member under test.
 */
#include "cmd/vetra-sandbox/body.h"

#include <gtest/gtest.h>

namespace vetra::sandbox {
namespace {

constexpr Rule kRules[] = {
    {.name = "name", .type = Type::kString, .required = true, .maxLength = 5},
    {.name = "kind", .type = Type::kString, .choices = "a|b"},
    {.name = "count", .type = Type::kInt, .min = 1, .max = 3},
    {.name = "days", .type = Type::kInt, .nullable = true},
    {.name = "on", .type = Type::kBool},
    {.name = "amount", .type = Type::kNumber},
    {.name = "list", .type = Type::kArray},
    {.name = "obj", .type = Type::kObject},
};

TEST(ParseBodyTest, RefusesWhatTheRulesDoNotAllow) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The empty body and {"kind":"a"} give the same error, as a blank body counts as {}. The row
  // with "NAME" shows that field names are matched with their case, and "toolong" has seven
  // characters where five are allowed.
  std::vector<Case> cases = {
      {"{", "JSON parse error - unexpected end of JSON input"},
      {"[]", "body must be a JSON object"},
      {"null", "body must be a JSON object"},
      {"", "name: this field is required"},
      {R"({"kind":"a"})", "name: this field is required"},
      {R"({"name":null})", "name: this field may not be null"},
      {R"({"name":"x","extra":1})", "unknown field \"extra\""},
      {R"({"name":"x","NAME":"y"})", "unknown field \"NAME\""},
      {R"({"name":1})", "name: expected a string"},
      {R"({"name":"toolong"})", "name: at most 5 characters"},
      {R"({"name":"x","kind":"c"})", "kind: must be one of a, b"},
      {R"({"name":"x","count":4})", "count: must be between 1 and 3"},
      {R"({"name":"x","count":1.5})", "count: expected an integer"},
      {R"({"name":"x","count":"2"})", "count: expected an integer"},
      {R"({"name":"x","count":null})", "count: expected an integer"},
      {R"({"name":"x","on":"true"})", "on: expected a boolean"},
      {R"({"name":"x","amount":"5"})", "amount: expected a number"},
      {R"({"name":"x","list":{}})", "list: expected an array"},
      {R"({"name":"x","obj":[]})", "obj: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto b = ParseBody(c.body, kRules);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(), c.error);
  }
}

TEST(ParseBodyTest, ReadsCheckedMembersLastOneWinning) {
  // One body covers several rules at once: blanks around the object, a repeated name, a null and
  // spaces inside nested values.
  auto b = ParseBody(R"( {"name":"x","name":"yz","count":3,"days":null,"on":true,"amount":12.5,
                         "list":[1, 2],"obj":{"k": "<v>"}} )",
                     kRules);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(b->text("name"), "yz");
  EXPECT_EQ(b->integer("count"), 3);
  EXPECT_TRUE(b->present("days"));
  EXPECT_FALSE(b->has("days"));
  // A null member is present but has no value, so the caller's fallback of 7 is returned.
  EXPECT_EQ(b->integer("days", 7), 7);
  EXPECT_TRUE(b->flag("on"));
  EXPECT_DOUBLE_EQ(b->number("amount"), 12.5);
  EXPECT_EQ(b->raw("list"), "[1,2]");
  EXPECT_EQ(b->raw("obj"), R"({"k":"\u003cv\u003e"})");
  EXPECT_EQ(b->text("kind", "a"), "a");
}

TEST(CheckQueryValueTest, ParsesIntegersAndChecksChoices) {
  const Rule limit{.name = "limit", .type = Type::kInt, .min = 1, .max = 200};
  const Rule status{.name = "status", .type = Type::kString, .choices = "Approved|In Review"};
  // 200 is the upper end itself and passes; 201 is the first value refused.
  EXPECT_TRUE(CheckQueryValue(limit, "200").has_value());
  EXPECT_EQ(CheckQueryValue(limit, "201").error().text(), "limit: must be between 1 and 200");
  EXPECT_EQ(CheckQueryValue(limit, "ten").error().text(), "limit: expected an integer");
  EXPECT_TRUE(CheckQueryValue(status, "In Review").has_value());
  // Choices are compared with their case, and the bar of the rule is shown as a comma.
  EXPECT_EQ(CheckQueryValue(status, "in review").error().text(), "status: must be one of Approved, In Review");
}

}  // namespace
}  // namespace vetra::sandbox
