#include "core/base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ridod {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') {
    return fail(std::string("not a digit"));
  }
  return c - '0';
}

Result<void, std::string> check_all(std::string_view text) {
  for (char c : text) {
    RIDOD_TRY_VOID(parse_digit(c));
  }
  return ok;
}

TEST(Result, CarriesValueOrError) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, SameTypeForValueAndErrorStaysApart) {
  Result<std::string, std::string> value = std::string("v");
  Result<std::string, std::string> error = fail(std::string("e"));
  EXPECT_TRUE(value.has_value());
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), "e");
}

TEST(Result, VoidResultPropagatesFirstError) {
  EXPECT_TRUE(check_all("123"));
  auto r = check_all("12a3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a digit");
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
  ASSERT_TRUE(r);
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 5);
}

Result<int, std::string> sum_of_two_digits(char a, char b) {
  int first = RIDOD_TRY(parse_digit(a));
  int second = RIDOD_TRY(parse_digit(b));
  return first + second;
}

TEST(Result, TryYieldsTheValueOrReturnsTheFirstError) {
  EXPECT_EQ(sum_of_two_digits('3', '4').value(), 7);
  auto first_bad = sum_of_two_digits('x', '4');
  ASSERT_FALSE(first_bad);
  EXPECT_EQ(first_bad.error(), "not a digit");
  auto second_bad = sum_of_two_digits('3', 'y');
  ASSERT_FALSE(second_bad);
  EXPECT_EQ(second_bad.error(), "not a digit");
}

Result<std::unique_ptr<int>, std::string> boxed(int v) { return std::make_unique<int>(v); }

Result<int, std::string> unbox() {
  std::unique_ptr<int> taken = RIDOD_TRY(boxed(9));
  return *taken;
}

TEST(Result, TryMovesMoveOnlyValuesOut) { EXPECT_EQ(unbox().value(), 9); }

}  // namespace
}  // namespace ridod
