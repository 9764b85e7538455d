// The sign-in sessions: the counters over a table of hand-overs, the
// refusals and their wipe, renewed tokens taken once and only under the
// revision they were answered in, and waits that wake on the right change.
#include "commands/sessions/sessions.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace ridod::sessions {
namespace {

SessionStamp stamp_of(std::optional<std::string> login, std::uint64_t generation) {
  return SessionStamp{std::move(login), generation};
}

Session session_of(std::uint64_t account, std::string token) { return Session{account, std::move(token)}; }

// The two steps are what the second hand-over adds to the counters, which both stand at 1 after
// the first.
struct HandOverCase {
  const char* name;
  std::optional<Session> second;
  SessionStamp second_stamp;
  std::uint64_t revision_step;
  std::uint64_t generation_step;
};

// The table separates the two counters. Any difference in session or stamp moves the revision,
// even a new token generation with the same token. The generation moves when the sign-in itself is
// another one: a different account, a changed or dropped login instance, or signing out. So a new
// token under L1 gives revision 2 and generation 1, while L2 gives 2 and 2.
TEST(SessionsTest, CountersFollowTheKindOfChange) {
  const HandOverCase cases[] = {
      {"same session again", session_of(7, "tok-a"), stamp_of("L1", 1), 0, 0},
      {"new token, same login", session_of(7, "tok-b"), stamp_of("L1", 1), 1, 0},
      {"new token generation alone", session_of(7, "tok-a"), stamp_of("L1", 2), 1, 0},
      {"new login instance", session_of(7, "tok-a"), stamp_of("L2", 1), 1, 1},
      {"login instance dropped", session_of(7, "tok-a"), stamp_of(std::nullopt, 1), 1, 1},
      {"another account", session_of(8, "tok-a"), stamp_of("L1", 1), 1, 1},
      {"signing out", std::nullopt, stamp_of(std::nullopt, 1), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each row, so both counters start from 0 and the first hand-over brings
    // them to 1.
    Sessions sessions;
    auto first = sessions.set_session(session_of(7, "tok-a"), stamp_of("L1", 1));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->revision, 1u);
    EXPECT_EQ(first->change, SessionChange::changed);
    const auto before = sessions.identity();
    EXPECT_TRUE(before.signed_in);
    EXPECT_EQ(before.generation, 1u);
    auto second = sessions.set_session(c.second, c.second_stamp);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->revision, 1u + c.revision_step);
    EXPECT_EQ(second->change, c.revision_step ? SessionChange::changed : SessionChange::unchanged);
    EXPECT_EQ(sessions.identity().generation, 1u + c.generation_step);
    EXPECT_EQ(sessions.stamp(), c.second_stamp);
    // Stays at 1 even in the rows where the current generation has gone on to 2.
    EXPECT_EQ(sessions.first_generation(), 1u);
  }
}

// With nobody signed in, signing out is no change, so both counters stay at 0 and nothing is
// reported as changed. The stamp is still taken over, here with token generation 4.
TEST(SessionsTest, SigningOutWhileSignedOutKeepsTheCountersAndTakesTheStamp) {
  Sessions sessions;
  auto out = sessions.set_session(std::nullopt, stamp_of(std::nullopt, 4));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->revision, 0u);
  EXPECT_EQ(out->change, SessionChange::unchanged);
  EXPECT_EQ(sessions.identity(), (SessionIdentity{false, 0, 0}));
  EXPECT_EQ(sessions.stamp(), stamp_of(std::nullopt, 4));
  EXPECT_FALSE(sessions.first_generation().has_value());
}

TEST(SessionsTest, RefusedSessionsWipeTheSignIn) {
  struct Refused {
    const char* name;
    Session session;
  };
  // Blank and control characters are judged as code points, not as bytes: C2 A0 is U+00A0, E3 80
  // 80 is U+3000 and C2 85 is U+0085. A check for ASCII blanks alone would let these three
  // through.
  const Refused cases[] = {
      {"account 0", session_of(0, "tok")},
      {"empty token", session_of(7, "")},
      {"16385 bytes", session_of(7, std::string(16385, 'a'))},
      {"space", session_of(7, "to k")},
      {"tab", session_of(7, "to\tk")},
      {"non-breaking space", session_of(7, "to\xC2\xA0k")},
      {"ideographic space", session_of(7, "to\xE3\x80\x80k")},
      {"C1 control", session_of(7, "to\xC2\x85k")},
      {"delete", session_of(7, "to\x7Fk")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions sessions;
    ASSERT_TRUE(sessions.set_session(session_of(7, "good"), stamp_of("L", 1)).has_value());
    // Uses the same stamp as the good session, so the refusal can only come from the session
    // itself.
    auto refused = sessions.set_session(c.session, stamp_of("L", 1));
    ASSERT_FALSE(refused.has_value());
    // The error carries the revision after the wipe: 1 from the good session, 2 from the refusal.
    // A caller can thus follow the counter even when the hand-over fails.
    EXPECT_EQ(refused.error().revision, 2u);
    EXPECT_EQ(sessions.identity(), (SessionIdentity{false, 0, 2}));
    EXPECT_FALSE(sessions.snapshot().access_token.has_value());
    EXPECT_FALSE(sessions.stamp().has_value());
  }
  // A refusal counts even when nobody was signed in.
  Sessions empty;
  // Unlike an ordinary sign-out while signed out, which leaves both counters at 0, a refusal takes
  // both from 0 to 1.
  auto refused = empty.set_session(session_of(0, "x"), stamp_of(std::nullopt, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().revision, 1u);
  EXPECT_EQ(empty.identity().generation, 1u);
}

TEST(SessionsTest, LongestTokenIsAccepted) {
  Sessions sessions;
  auto set = sessions.set_session(session_of(3, std::string(max_token_bytes, 'z')), stamp_of(std::nullopt, 0));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(sessions.snapshot().access_token->size(), max_token_bytes);
  // The literal is split because a hex escape takes in as many hex digits as follow, and c and d
  // are hex digits; joined, the last escape would swallow them.
  EXPECT_TRUE(is_acceptable_token("ab\xE4\xB8\xAD" "cd"));  // letters beyond ASCII are fine
  EXPECT_FALSE(is_acceptable_token("\xFF\xFE"));         // broken UTF-8 is not
}

TEST(SessionsTest, RenewedTokenIsTakenOnceByTheMainWindow) {
  Sessions sessions;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> notified;
  // The notifier is given the revision and the account but not the token; the window fetches that
  // through take_rotation.
  sessions.set_rotation_notifier([&](std::uint64_t r, std::uint64_t a) { notified.emplace_back(r, a); });
  ASSERT_TRUE(sessions.set_session(session_of(9, "old"), stamp_of("L", 1)).has_value());
  sessions.accept_rotated_token(1, 9, ApiAnswerFacts{200, "new/1700000000"});
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0], std::make_pair(std::uint64_t{1}, std::uint64_t{9}));
  // This call and the next two each have one thing wrong: the caller, the revision or the account.
  // They must return nothing and also leave the token in place, since the fourth call still has to
  // get it.
  EXPECT_EQ(sessions.take_rotation(1, 9, RotationCaller::other_window), std::nullopt);
  EXPECT_EQ(sessions.take_rotation(2, 9, RotationCaller::main_window), std::nullopt);
  EXPECT_EQ(sessions.take_rotation(1, 8, RotationCaller::main_window), std::nullopt);
  EXPECT_EQ(sessions.take_rotation(1, 9, RotationCaller::main_window), "new/1700000000");
  // Taking the token removes it, so a repeated request gets nothing.
  EXPECT_EQ(sessions.take_rotation(1, 9, RotationCaller::main_window), std::nullopt);
}

TEST(SessionsTest, RenewedTokensThatDoNotBelongAreDropped) {
  struct Drop {
    const char* name;
    std::uint64_t revision;
    std::uint64_t account;
    ApiAnswerFacts answer;
  };
  // Each row departs in one point from an answer that would be taken: revision 1, account 9, a 2xx
  // status and a header of printable ASCII. 199 and 300 sit just outside the two ends of the
  // accepted range.
  const Drop cases[] = {
      {"older revision", 0, 9, {200, "t/1"}},
      {"other account", 1, 8, {200, "t/1"}},
      {"status 401", 1, 9, {401, "t/1"}},
      {"status 199", 1, 9, {199, "t/1"}},
      {"status 300", 1, 9, {300, "t/1"}},
      {"no header", 1, 9, {200, std::nullopt}},
      {"byte outside ASCII", 1, 9, {200, "t\xC3\xA9/1"}},
      {"line break", 1, 9, {200, "t\n/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions sessions;
    int notified = 0;
    sessions.set_rotation_notifier([&](std::uint64_t, std::uint64_t) { ++notified; });
    ASSERT_TRUE(sessions.set_session(session_of(9, "old"), stamp_of("L", 1)).has_value());
    sessions.accept_rotated_token(c.revision, c.account, c.answer);
    // A dropped token must not be announced either, or the main window would ask for something
    // that is not there.
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(sessions.take_rotation(1, 9, RotationCaller::main_window), std::nullopt);
  }
}

TEST(SessionsTest, RenewedTokenIsLostWhenTheRevisionMovesOn) {
  Sessions sessions;
  ASSERT_TRUE(sessions.set_session(session_of(9, "t1"), stamp_of("L", 1)).has_value());
  sessions.accept_rotated_token(1, 9, ApiAnswerFacts{204, "t2/1\t"});
  // Token and login stay the same and just the token generation goes from 1 to 2. That moves the
  // revision to 2, which is enough to discard the token waiting under revision 1.
  ASSERT_TRUE(sessions.set_session(session_of(9, "t1"), stamp_of("L", 2)).has_value());
  EXPECT_EQ(sessions.take_rotation(2, 9, RotationCaller::main_window), std::nullopt);
  // Asking under the old revision must not bring it back.
  EXPECT_EQ(sessions.take_rotation(1, 9, RotationCaller::main_window), std::nullopt);
}

// The argument is the generation from identity(), not the revision and not the token generation in
// the stamp. 2 is refused twice for different reasons: at first that generation has not been
// reached, and after the sign-out it is the current one but holds no token.
TEST(SessionsTest, TokenForGenerationOnlyWhileThatSignInHolds) {
  Sessions sessions;
  ASSERT_TRUE(sessions.set_session(session_of(9, "t1"), stamp_of("L", 1)).has_value());
  auto same = sessions.token_for_generation(1);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->access_token, "t1");
  EXPECT_EQ(same->account_id, 9u);
  EXPECT_FALSE(sessions.token_for_generation(2).has_value());
  ASSERT_TRUE(sessions.set_session(std::nullopt, stamp_of(std::nullopt, 1)).has_value());
  EXPECT_FALSE(sessions.token_for_generation(2).has_value());
}

TEST(SessionsTest, WaitsWakeOnTheirChangeOnly) {
  asio::io_context io;
  Sessions sessions;
  ASSERT_TRUE(sessions.set_session(session_of(9, "t1"), stamp_of("L", 1)).has_value());
  bool change_seen = false;
  bool end_seen = false;
  // Both waits are given 1, yet they watch different counters: the first ends when the revision
  // leaves 1, the second when the generation does.
  asio::co_spawn(io, sessions.wait_session_change(1), [&](std::exception_ptr) { change_seen = true; });
  asio::co_spawn(io, sessions.wait_session_end(1), [&](std::exception_ptr) { end_seen = true; });
  // Starts the two coroutines, so that they are already waiting when the next hand-over comes.
  // poll runs what is ready and returns without blocking.
  io.poll();
  // The same session again wakes the waiters, who find nothing changed.
  ASSERT_TRUE(sessions.set_session(session_of(9, "t1"), stamp_of("L", 1)).has_value());
  io.poll();
  EXPECT_FALSE(change_seen);
  EXPECT_FALSE(end_seen);
  // A new token: a change, but the same identity.
  ASSERT_TRUE(sessions.set_session(session_of(9, "t2"), stamp_of("L", 1)).has_value());
  io.poll();
  EXPECT_TRUE(change_seen);
  EXPECT_FALSE(end_seen);
  // Signing out moves the generation to 2, which is what the second wait is for.
  ASSERT_TRUE(sessions.set_session(std::nullopt, stamp_of(std::nullopt, 1)).has_value());
  io.poll();
  EXPECT_TRUE(end_seen);
}

TEST(SessionsTest, ArgumentsRefuseUnknownKeysAndTakeTheArrayForm) {
  auto by_key = json::from_text<Session>(R"({"accountId":5,"accessToken":"t"})");
  ASSERT_TRUE(by_key.has_value());
  EXPECT_EQ(*by_key, session_of(5, "t"));
  // Positions follow the order of the fields: null is the login instance and 3 the token
  // generation.
  auto by_position = json::from_text<SessionStamp>(R"([null, 3])");
  ASSERT_TRUE(by_position.has_value());
  EXPECT_EQ(*by_position, stamp_of(std::nullopt, 3));
  // The login instance may be left out and then reads as absent; the last check below shows that
  // the token generation may not.
  auto missing_login = json::from_text<SessionStamp>(R"({"tokenGeneration":2})");
  ASSERT_TRUE(missing_login.has_value());
  EXPECT_FALSE(missing_login->login_instance.has_value());
  // Unknown keys are an error here, in contrast to session.json, where they are ignored. A
  // negative or fractional account id is refused rather than converted.
  EXPECT_FALSE(json::from_text<Session>(R"({"accountId":5,"accessToken":"t","x":1})").has_value());
  EXPECT_FALSE(json::from_text<Session>(R"({"accountId":-5,"accessToken":"t"})").has_value());
  EXPECT_FALSE(json::from_text<Session>(R"({"accountId":5.5,"accessToken":"t"})").has_value());
  EXPECT_FALSE(json::from_text<SessionStamp>(R"({"loginInstance":"a"})").has_value());
}

}  // namespace
}  // namespace ridod::sessions
