/*
 * Exercises Result, which holds either a value or an error, and the macros that hand an error on
 * to the caller. Small helper functions use the macros as ordinary code would, returning early on
 * the first failure. The later tests turn to lifetime: assignment that switches between value and
 * error, members counted as they are made and ended, a copy that throws, and which copies and
 * moves the types allow.
 */
#include "core/base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace ridod {
namespace {

// A plain value converts to a success, while an error has to be wrapped in fail(). '7' - '0' gives
// 7.
Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') {
    return fail(std::string("not a digit"));
  }
  return c - '0';
}

// Leaves at the first character that is not a digit, with that character's error: for "12a3" it
// stops at 'a' and '3' is not looked at. The parsed digits are dropped, and an empty text
// succeeds.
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

// With one type on both sides the type cannot tell success from failure, so the fail() wrapper
// alone decides.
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
  // value() is called on an rvalue so that the pointer can be moved out, as it cannot be copied.
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 5);
}

// RIDOD_TRY is used as an expression here: it yields the digit, or returns from this function with
// the error. If `a` is bad, `b` is not parsed.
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
  // Compiles only if the macro moves the value out of the temporary result.
  std::unique_ptr<int> taken = RIDOD_TRY(boxed(9));
  return *taken;
}

TEST(Result, TryMovesMoveOnlyValuesOut) { EXPECT_EQ(unbox().value(), 9); }

// Assignment between every pair of states, copied and moved: the result
// holds what was assigned, and the one moved from still holds its state.
TEST(Result, AssignmentTakesTheOtherStateInEveryPairing) {
  using Text = Result<std::string, std::string>;
  const std::string long_value(64, 'v');  // beyond the short-string buffer
  const std::string long_error(48, 'e');
  struct Case {
    bool target_has_value;
    bool source_has_value;
  };
  const Case cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "target value " << c.target_has_value << ", source value "
                                    << c.source_has_value);
    // The return type is spelled out because the two returns have different types. The suffix
    // tells old content from new, so an assignment that changed nothing would be seen even when
    // both sides hold the same state.
    auto make = [&](bool has_value, const std::string& suffix) -> Text {
      if (has_value) return long_value + suffix;
      return fail(long_error + suffix);
    };
    Text copied = make(c.target_has_value, "old");
    const Text source = make(c.source_has_value, "new");
    copied = source;
    ASSERT_EQ(copied.has_value(), c.source_has_value);
    EXPECT_EQ(c.source_has_value ? *copied : copied.error(), (c.source_has_value ? long_value : long_error) + "new");
    ASSERT_EQ(source.has_value(), c.source_has_value);
    EXPECT_EQ(c.source_has_value ? *source : source.error(), (c.source_has_value ? long_value : long_error) + "new");

    Text moved = make(c.target_has_value, "old");
    Text moved_from = make(c.source_has_value, "new");
    moved = std::move(moved_from);
    ASSERT_EQ(moved.has_value(), c.source_has_value);
    EXPECT_EQ(c.source_has_value ? *moved : moved.error(), (c.source_has_value ? long_value : long_error) + "new");
    EXPECT_EQ(moved_from.has_value(), c.source_has_value);
  }
}

// Counts its live objects, so that a member never made, made twice or never
// ended shows as a wrong count; its copy can be made to throw.
struct Counted {
  // Shared by the tests that use this type, so each of them sets it to zero before it makes any
  // object.
  static inline int live = 0;
  static inline bool copy_throws = false;
  int id = 0;
  explicit Counted(int i) : id(i) { ++live; }
  // Throws before counting: an object whose constructor throws gets no destructor call, so
  // counting it first would leave the count one too high.
  Counted(const Counted& other) : id(other.id) {
    if (copy_throws) throw std::runtime_error("copy refused");
    ++live;
  }
  // Counts like the other constructors, because the object moved from still exists and its
  // destructor will count down as well.
  Counted(Counted&& other) noexcept : id(other.id) { ++live; }
  // Leaves the count alone, as assignment makes no new object.
  Counted& operator=(const Counted& other) {
    if (copy_throws) throw std::runtime_error("copy refused");
    id = other.id;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
};

TEST(Result, EveryMemberMadeIsEndedOnce) {
  Counted::live = 0;
  {
    std::vector<Result<Counted, Counted>> results;
    for (int i = 0; i < 40; ++i) {
      // Indexes divisible by 3 hold errors and the others values, so 0 and 3 are errors while 1,
      // 2, 4 and 5 are values. Growing the vector moves the results about, and the count must
      // still come to 40.
      if (i % 3 == 0) results.push_back(fail(Counted(i)));
      else results.push_back(Counted(i));
    }
    EXPECT_EQ(Counted::live, 40);
    results[0] = results[1];             // error := value, copied
    results[2] = std::move(results[3]);  // value := error, moved
    results[4] = results[5];             // value := value
    // Still 40: a switch ends one member and makes another, and results[3], moved from, still
    // holds a live one.
    EXPECT_EQ(Counted::live, 40);
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->id, 1);
    ASSERT_FALSE(results[2]);
    EXPECT_EQ(results[2].error().id, 3);
    auto copy = results;
    EXPECT_EQ(Counted::live, 80);
  }
  EXPECT_EQ(Counted::live, 0);
}

// Switching from error to value needs a new Counted, whose copy throws. The old error must survive
// that, so it may not be given up before the copy has succeeded.
TEST(Result, AThrowingCopyLeavesTheTargetAsItWas) {
  Counted::live = 0;
  {
    Result<Counted, std::string> target = fail(std::string("kept error"));
    const Result<Counted, std::string> source = Counted(7);
    Counted::copy_throws = true;
    EXPECT_THROW(target = source, std::runtime_error);
    // Cleared before the ASSERT below, which would leave the test on failure with the flag still
    // set for whatever runs next.
    Counted::copy_throws = false;
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), "kept error");
    // The one live object is the value in `source`; the failed copy adds none.
    EXPECT_EQ(Counted::live, 1);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(Result, CopiesAndMovesAsItsMembersAllow) {
  using MoveOnly = Result<std::unique_ptr<int>, std::string>;
  static_assert(!std::is_copy_constructible_v<MoveOnly>);
  static_assert(!std::is_copy_assignable_v<MoveOnly>);
  static_assert(std::is_nothrow_move_constructible_v<MoveOnly>);
  static_assert(std::is_nothrow_move_assignable_v<MoveOnly>);
  // A const member allows copy construction but not assignment, and Result must report the same
  // for itself.
  struct Fixed {
    const int value;
  };
  static_assert(std::is_copy_constructible_v<Result<Fixed, std::string>>);
  static_assert(!std::is_copy_assignable_v<Result<Fixed, std::string>>);
  MoveOnly first = std::make_unique<int>(1);
  MoveOnly second = fail(std::string("none"));
  second = std::move(first);
  ASSERT_TRUE(second);
  // The first star reaches the pointer inside the result, the second the int it owns.
  EXPECT_EQ(**second, 1);
}

}  // namespace
}  // namespace ridod
