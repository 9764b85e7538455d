/*
 * Sends whole command calls through the dispatcher and whole answers through the resolver, then
 * checks what the caller would see. A call carries a resolver that writes into an Answer owned by
 * the test, so the outcome is read from that object after the dispatch. The fixture registers a
 * few commands and collects the work the dispatcher hands to its spawn function; that work runs
 * only when a test calls it. The asynchronous test uses real threads in place of the list, and the
 * resolver tests need no dispatcher.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <list>
#include <thread>

#include "shell/core/dispatcher.hpp"
#include "shell/core/lifecycle.hpp"

namespace ridod::shell {
namespace {

// A rejected call and one that was never answered both leave ok false; answered tells them apart.
struct Answer {
  bool answered = false;
  bool ok = false;
  json::Value value;
};

// The resolver keeps a reference to answer, so the Answer must outlive the call, including a copy
// of it held by work that has not run yet.
CommandCall make_call(std::string name, std::optional<json::Value> payload, Answer& answer) {
  return CommandCall{std::move(name), std::move(payload), CallerInfo{"main", "ridod://localhost"},
                     Resolver([&answer](bool ok, json::Value v) {
                       answer.answered = true;
                       answer.ok = ok;
                       answer.value = std::move(v);
                     })};
}

// object({}) gives an empty object, which the commands treat differently from a call with no
// payload at all.
json::Value object(std::initializer_list<json::Object::Member> members) { return json::Value(json::Object(members)); }

class DispatcherTest : public ::testing::Test {
protected:
  DispatcherTest() {
    EXPECT_TRUE(dispatcher.register_command("quit_app", [this](const CommandCall&) -> CommandAnswer {
      ++quit_calls;
      return json::Value();
    }));
    EXPECT_TRUE(dispatcher.register_command("lifecycle_watch", [this](const CommandCall& call) -> CommandAnswer {
      auto installs = command_argument<std::vector<Install>>(call, "installs");
      // The returned error becomes the rejection the caller sees, and watched keeps its old value.
      if (!installs) return fail(installs.error());
      watched = installs->size();
      return json::Value();
    }));
    EXPECT_TRUE(dispatcher.register_command("find_localization_record_by_path", [](const CommandCall&) -> CommandAnswer {
      return json::Value(true);
    }));
  }
  std::vector<std::function<void()>> spawned;
  // Declared after spawned, so the list exists before the dispatcher and is destroyed after it.
  Dispatcher dispatcher{[this](std::function<void()> work) { spawned.push_back(std::move(work)); }};
  int quit_calls = 0;
  std::size_t watched = 0;
};

TEST_F(DispatcherTest, MatchesOnlyWholeExactNames) {
  struct Case {
    std::string name;
    bool handled;
  };
  // The near misses differ from quit_app by case, a trailing space, one character less or one
  // more. The 33 byte name is one byte longer than the 32 byte one that must match.
  const Case cases[] = {
      {"quit_app", true},       {"Quit_app", false},  {"quit_app ", false}, {"quit_ap", false},
      {"quit_appx", false},     {"abcdefg", false},   {std::string(33, 'a'), false},
      {"find_localization_record_by_path", true},  // 32 bytes
  };
  std::list<Answer> answers;  // outlive the tasks run below
  for (const Case& c : cases) {
    // A list never moves its elements, so this reference stays valid while later cases are added;
    // a growing vector would leave the resolvers with dangling references.
    Answer& answer = answers.emplace_back();
    EXPECT_EQ(dispatcher.dispatch_command(make_call(c.name, object({}), answer)), c.handled) << c.name;
    if (!c.handled) {
      // For a name that matches nothing, the false return is the only sign; the resolver is left
      // alone.
      EXPECT_FALSE(answer.answered) << c.name;
    }
  }
  for (auto& work : spawned) work();
  // One case spells quit_app exactly, so a near miss that reached the body would raise the count
  // above 1.
  EXPECT_EQ(quit_calls, 1);
}

TEST_F(DispatcherTest, OnlyCommandsOfTheTableCanBeRegistered) {
  // A programming error: a debug build stops at once, any other answers false.
  const CommandBody body = [](const CommandCall&) -> CommandAnswer { return json::Value(); };
  // A debug build runs the statement in a child process, so nothing it does reaches this
  // dispatcher. With NDEBUG it runs right here and the inner EXPECT_FALSE does the checking.
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(dispatcher.register_command("not_a_command", body)), "command table");
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(dispatcher.register_command("quit_app", body)), "registered twice");
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(dispatcher.register_command("autostart_get", CommandBody())), "without a body");
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(dispatcher.register_deferred_command("quit_app", [](CommandCall) {})),
                     "outside the task commands");
  EXPECT_FALSE(dispatcher.has_command("not_a_command"));
  // Refusing the empty body must not leave an entry behind under that name.
  EXPECT_FALSE(dispatcher.has_command("autostart_get"));
}

TEST_F(DispatcherTest, ArgumentFailuresNameTheCommandAndKey) {
  Answer missing;
  // True says only that a command took the call, not that it succeeded. The answer is read without
  // running spawned, so this command has to run inside the dispatch.
  ASSERT_TRUE(dispatcher.dispatch_command(make_call("lifecycle_watch", object({}), missing)));
  ASSERT_TRUE(missing.answered);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            json::Value("invalid args `installs` for command `lifecycle_watch`: command lifecycle_watch missing "
                        "required key installs"));

  Answer bytes;
  // A call without a payload is reported as a bytes payload, not as a missing key.
  ASSERT_TRUE(dispatcher.dispatch_command(make_call("lifecycle_watch", std::nullopt, bytes)));
  EXPECT_EQ(bytes.value, json::Value("invalid args `installs` for command `lifecycle_watch`: command lifecycle_watch "
                                     "expected a value for key installs but the IPC call used a bytes payload"));

  Answer shape;
  ASSERT_TRUE(dispatcher.dispatch_command(make_call("lifecycle_watch", object({{"installs", json::Value("x")}}), shape)));
  EXPECT_FALSE(shape.ok);
  EXPECT_NE(shape.value.as_string().find("invalid args `installs` for command `lifecycle_watch`: invalid type"),
            std::string::npos)
      << shape.value.as_string();
  // All three failures ended at the argument check, before the body stores the count.
  EXPECT_EQ(watched, 0u);

  Answer good;
  json::Array installs;
  installs.push_back(object({{"game", json::Value("poe1")}, {"installRoot", json::Value("/games/poe")}}));
  // A record may also come as an array in field order: game, region, install root.
  installs.push_back(json::Value(json::Array{json::Value("poe2"), json::Value(), json::Value("/games/poe2")}));
  // A key the record does not list is skipped, a null region is none.
  installs.push_back(object({{"game", json::Value("pbz")},
                             {"region", json::Value()},
                             {"installRoot", json::Value("/games/pbz")},
                             {"label", json::Value("extra")}}));
  ASSERT_TRUE(dispatcher.dispatch_command(make_call("lifecycle_watch", object({{"installs", json::Value(installs)}}), good)));
  EXPECT_TRUE(good.ok) << good.value.is_string();
  EXPECT_EQ(watched, 3u);
}

TEST(DispatcherAsyncTest, AsynchronousCommandsAnswerLaterAndIndependently) {
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::thread> threads;
  // Were the body run inside dispatch_command, the first call would wait for a second one that
  // could never be made, and the test would hang.
  Dispatcher dispatcher([&](std::function<void()> work) { threads.emplace_back(std::move(work)); });
  EXPECT_TRUE(dispatcher.register_command("driver_status", [&](const CommandCall& call) -> CommandAnswer {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    // Both tasks run at the same time: each waits for the other to start.
    cv.wait(lock, [&] { return started == 2; });
    return json::Value(call.payload->as_object().find("n")->as_unsigned());
  }));
  Answer a, b;
  EXPECT_TRUE(dispatcher.dispatch_command(make_call("driver_status", object({{"n", json::Value(1)}}), a)));
  EXPECT_TRUE(dispatcher.dispatch_command(make_call("driver_status", object({{"n", json::Value(2)}}), b)));
  // The workers write a and b without a lock; joining first makes those writes visible here.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.value, json::Value(1));
  EXPECT_EQ(b.value, json::Value(2));
}

TEST(ResolverTest, AnswersOnce) {
  int calls = 0;
  Resolver r([&](bool, json::Value) { ++calls; });
  // Copies share one answered state, so the late reject through the copy is dropped.
  Resolver copy = r;
  r.resolve(json::Value(1));
  copy.reject(json::Value("late"));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(copy.answered());
}

TEST(ResolverTest, AWrittenAnswerKeepsItsKeyOrderOrIsReadBack) {
  // z stands before a, and y before b, so text parsed and written again in sorted order would not
  // compare equal.
  const std::string written = R"({"z":true,"a":[1,{"y":null,"b":"x"}]})";
  // A caller that sends text gets the text unchanged, once.
  std::vector<std::string> texts;
  int values = 0;
  Resolver to_text([&](bool, json::Value) { ++values; }, [&](bool ok, std::string text) {
    EXPECT_TRUE(ok);
    texts.push_back(std::move(text));
  });
  to_text.resolve_written(written);
  // Both later answers are dropped, whether they come as text or as a value.
  to_text.resolve_written("{}");
  to_text.resolve(json::Value(1));
  EXPECT_EQ(texts, std::vector<std::string>{written});
  EXPECT_EQ(values, 0);

  // Any other caller gets the same value read back.
  std::optional<std::pair<bool, json::Value>> seen;
  Resolver to_value([&](bool ok, json::Value value) { seen.emplace(ok, std::move(value)); });
  to_value.resolve_written(written);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->first);
  EXPECT_EQ(seen->second, json::from_text<json::Value>(written).value());
  // Text that is no JSON value rejects rather than resolving with nothing.
  seen.reset();
  Resolver broken([&](bool ok, json::Value value) { seen.emplace(ok, std::move(value)); });
  broken.resolve_written("{\"a\":");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->first);
  EXPECT_TRUE(seen->second.as_string().starts_with("answer not readable: ")) << json::to_text(seen->second);
}

}  // namespace
}  // namespace ridod::shell
