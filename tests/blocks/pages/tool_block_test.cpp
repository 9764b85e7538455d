// The tool block: its request forms as a table, the admission guard's
// refusals in their fixed order, and a call that passes the guard ending
// at the missing tool catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "blocks/pages/tool_block.hpp"
#include "core/json/json.hpp"
#include "page_world.hpp"

namespace ridod::blocks {
namespace {

using testing_pages::PagesWorld;
using testing_pages::PageWorldOptions;
using testing_pages::main_page_caller;
using C = ToolOpenErrorCode;

// Text that does not parse records a failure naming itself and yields a default value, so a
// mistyped table row is reported without dereferencing an empty result.
json::Value parse_tool(const char* text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

Instant tool_now() { return ridod::testing::to_instant(std::chrono::system_clock::now()); }

// The object form takes its keys in either order and the array form goes by position. The reader
// judges shape alone, so an empty toolId is read here and left to a later check. A view may be
// left out, but null, a surplus key or a surplus argument makes the whole request unreadable.
TEST(ToolBlockForms, RequestsReadInBothFormsAndRefuseTheRest) {
  const std::pair<const char*, std::optional<ToolRequest>> rows[] = {
      {R"({"name":"tool.state","args":{"toolId":"x"}})", ToolRequest{ToolRequestName::state, ToolTarget{"x"}}},
      {R"({"args":{"toolId":"x"},"name":"tool.state"})", ToolRequest{ToolRequestName::state, ToolTarget{"x"}}},
      {R"({"name":"tool.open","args":{"toolId":"x"}})", ToolRequest{ToolRequestName::open, ToolOpenRequest{"x", {}}}},
      {R"({"name":"tool.open","args":{"toolId":"x","view":"map"}})",
       ToolRequest{ToolRequestName::open, ToolOpenRequest{"x", "map"}}},
      {R"(["tool.install",["x"]])", ToolRequest{ToolRequestName::install, ToolTarget{"x"}}},
      {R"(["tool.open",["x","map"]])", ToolRequest{ToolRequestName::open, ToolOpenRequest{"x", "map"}}},
      {R"({"name":"tool.update","args":{"toolId":""}})", ToolRequest{ToolRequestName::update, ToolTarget{""}}},
      {R"({"name":"tool.open","args":{"toolId":"x","view":null}})", std::nullopt},
      {R"({"name":"tool.state","args":{"toolId":"x","view":"play"}})", std::nullopt},
      {R"(["tool.install",["x","y"]])", std::nullopt},
      {R"(["tool.install",[]])", std::nullopt},
      {R"({"name":"Tool.open","args":{"toolId":"x"}})", std::nullopt},
      {R"({"name":"tool.state"})", std::nullopt},
      {R"({"args":{"toolId":"x"}})", std::nullopt},
      {R"({"name":"tool.state","args":{"toolId":1}})", std::nullopt},
      {R"({"name":"tool.state","args":{"toolId":"x"},"extra":1})", std::nullopt},
      {R"(["tool.state"])", std::nullopt},
      {R"("tool.state")", std::nullopt},
  };
  // An expected nullopt stands for a refusal, so one comparison covers both the read rows and the
  // refused ones.
  for (const auto& [text, expected] : rows) EXPECT_EQ(read_tool_request(parse_tool(text)), expected) << text;
  EXPECT_EQ(json::to_text(write_tool_error({C::not_permitted, "tool permission required"})),
            R"({"code":"not_permitted","message":"tool permission required"})");
}

// The position of a row must equal the numeric value of its code: busy stands at index 7 and must
// convert to 7. A code inserted in the middle therefore needs its row at the same place, or the
// rows after it fail.
TEST(ToolBlockForms, EveryCodeWritesItsWordInDeclarationOrder) {
  const std::pair<C, std::string_view> rows[] = {
      {C::not_permitted, "not_permitted"}, {C::invalid_params, "invalid_params"}, {C::not_logged_in, "not_logged_in"},
      {C::offline, "offline"},             {C::not_installed, "not_installed"},   {C::outdated, "outdated"},
      {C::cancelled, "cancelled"},         {C::busy, "busy"},                     {C::unavailable, "unavailable"},
      {C::failed, "failed"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& [code, word] = rows[i];
    SCOPED_TRACE(word);
    EXPECT_EQ(static_cast<std::size_t>(code), i);
    EXPECT_EQ(tool_error_code_word(code), word);
    EXPECT_EQ(*json::to_json_text(code), "\"" + std::string(word) + "\"");
    // The failure object: code first, then the message as given.
    const std::string message = "消息 \"" + std::string(word) + "\"";
    // The message carries quotes and non-ASCII text to pin the escaping: for busy the text must be
    // {"code":"busy","message":"消息 \"busy\""}, with the quotes escaped and the Chinese characters
    // written as they are.
    EXPECT_EQ(*json::to_json_text(write_tool_error({code, message})),
              R"({"code":")" + std::string(word) + R"(","message":"消息 \")" + std::string(word) + R"(\""})");
  }
  // The first key of a written failure is the code, the second the message.
  const auto busy = write_tool_error({C::busy, "tool is busy"});
  // These two checks are fatal because the lines after them dereference the first and the second
  // entry.
  ASSERT_TRUE(busy.is_object());
  ASSERT_EQ(busy.as_object().size(), 2u);
  EXPECT_EQ(busy.as_object().begin()->first, "code");
  EXPECT_EQ(busy.as_object().begin()->second, json::Value("busy"));
  EXPECT_EQ(std::next(busy.as_object().begin())->first, "message");
  // No other text names a code.
  for (std::string_view text : {R"("Busy")", R"("busy ")", R"("")", R"("tool_busy")"}) {
    // A capital letter, a trailing space, an empty word and a prefix are each tried, since reading
    // a code must match the whole word exactly.
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::from_text<ToolOpenErrorCode>(text));
  }
}

// After the admitted call, the refusals change one input at a time against the same mounted page,
// so the error names the check that stopped it.
TEST(ToolBlockGuard, RefusalsInTheirOrder) {
  PagesWorld w(PageWorldOptions{.groups = {"ui", "tool"}});
  // Generation 3 is the one mounted here, so a call has to name 3 to get past the mount check.
  ASSERT_EQ(w.permit_kind("gta6", 3, "mount"), "allowed");
  const std::string digest = w.files.release.page.sha256;
  const auto request = parse_tool(R"({"name":"tool.state","args":{"toolId":"cleaner"}})");
  const auto call = [&](std::uint32_t generation, std::string_view sha, const json::Value& req,
                        const CallerView& caller = main_page_caller) {
    // A null tools state is handed in, so an admitted call has nowhere to go and ends in "tool
    // catalog unavailable". That error is this test's sign that the guard let the call through.
    return run_tool_block_call(*w.app, nullptr, caller, generation, sha, true, req, tool_now());
  };
  // Admitted: the call reaches the catalogue, which this program lacks.
  EXPECT_EQ(call(3, digest, request).error(), (ToolOpenError{C::unavailable, "tool catalog unavailable"}));

  // The caller still says "main" but brings a block origin, which is enough to be refused: the
  // label does not decide alone.
  EXPECT_EQ(call(3, digest, request, CallerView{"main", std::string("ridod-block://localhost")}).error(),
            (ToolOpenError{C::not_permitted, "tools require the main host"}));
  // tool.run is not a request name, so the request fails to read and is refused as invalid
  // arguments.
  EXPECT_EQ(call(3, digest, parse_tool(R"({"name":"tool.run","args":{}})")).error(),
            (ToolOpenError{C::invalid_params, "invalid tool action arguments"}));
  EXPECT_EQ(call(2, digest, request).error(), (ToolOpenError{C::cancelled, "the block mount changed"}));
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is compared as text, so the same hex digits in upper case do not match the mounted
  // page.
  EXPECT_EQ(call(3, upper, request).error(), (ToolOpenError{C::unavailable, "no current signed tool declarations"}));
  // An empty digest is refused like another one.
  const auto empty_digest = call(3, "", request);
  ASSERT_FALSE(empty_digest.has_value());
  EXPECT_EQ(empty_digest.error(), (ToolOpenError{C::unavailable, "no current signed tool declarations"}));

  // The sign-in changing between call start and a guard run.
  ToolCallContext context{w.app->sessions->read(), digest, 3, true};
  // The context above has already copied the earlier sign-in, so this change makes it stale while
  // its digest and generation still match.
  w.app->sessions->set({true, 5, 1});
  // This operation cannot fail, so an error from the guard run must come from the guard itself.
  const auto nothing = [](const BlockMount&) -> Result<json::Value, ToolOpenError> { return json::Value(); };
  EXPECT_EQ(admit_tool_call(*w.app, context, nothing, tool_now()).error(),
            (ToolOpenError{C::cancelled, "the account changed"}));
  // Preparation needs a sign-in at call start and the agreement.
  ToolCallContext signed_in{w.app->sessions->read(), digest, 3, true};
  // The two lambdas stand in for the agreement lookup, which the preparation gate takes as a
  // callable.
  const auto accepted = [] { return true; };
  const auto refused = [] { return false; };
  EXPECT_TRUE(admit_tool_preparation(*w.app, signed_in, ToolPreparationNeeds::sign_in_and_agreement, accepted,
                                     tool_now())
                  .has_value());
  // The sign-in is present here and the agreement is not, yet the code is still not_logged_in: one
  // refusal covers both conditions.
  EXPECT_EQ(admit_tool_preparation(*w.app, signed_in, ToolPreparationNeeds::sign_in_and_agreement, refused, tool_now())
                .error(),
            (ToolOpenError{C::not_logged_in, "tool preparation requires sign-in and agreement"}));
  // With no needs stated, the refused agreement does not count.
  EXPECT_TRUE(admit_tool_preparation(*w.app, signed_in, ToolPreparationNeeds::nothing, refused, tool_now()).has_value());

  // Nothing mounted any more: the mount changed, before any grant check.
  ASSERT_EQ(w.permit_kind("gta6", 3, "release"), "unavailable");
  // The generation, digest and request are the ones admitted at the top; the release alone turns
  // the answer into a cancellation.
  EXPECT_EQ(call(3, digest, request).error(), (ToolOpenError{C::cancelled, "the block mount changed"}));
}

// The operation runs with the sign-in held as the guard checked it: a
// sign-out made meanwhile waits until the operation has answered.
TEST(ToolBlockGuard, ASignOutWaitsForTheOperationItWouldInvalidate) {
  PagesWorld w(PageWorldOptions{.groups = {"ui", "tool"}});
  ASSERT_EQ(w.permit_kind("gta6", 3, "mount"), "allowed");
  // The sign-in is set before the context reads it, so the first guard run finds both equal.
  w.app->sessions->set({true, 5, 1});
  const ToolCallContext context{w.app->sessions->read(), w.files.release.page.sha256, 3, true};
  std::atomic<bool> signed_out{false};
  // Starts as true so that the check below fails if the operation never runs and never overwrites
  // it.
  bool signed_out_during_operation = true;
  std::thread sign_out;
  const auto operation = [&](const BlockMount&) -> Result<json::Value, ToolOpenError> {
    // The sign-out needs its own thread and must not be joined in here: it waits for this
    // operation to answer, so a join would leave both waiting for each other.
    sign_out = std::thread([&] {
      w.app->sessions->set({false, 0, 2});
      signed_out = true;
    });
    // Long enough for an unguarded sign-out to land many times over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The flag is copied while the operation is still running. Read after the join it would be
    // true in any case and prove nothing about the order.
    signed_out_during_operation = signed_out.load();
    return json::Value("done");
  };
  auto answer = admit_tool_call(*w.app, context, operation, tool_now());
  // The guard run has returned by now, so the waiting sign-out can finish and the join ends.
  sign_out.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(signed_out_during_operation) << "the account changed while the operation ran";
  EXPECT_TRUE(signed_out.load());
  // The same context is used again after the sign-out, so the guard refuses it before the
  // operation could start a second thread.
  EXPECT_EQ(admit_tool_call(*w.app, context, operation, tool_now()).error(),
            (ToolOpenError{C::cancelled, "the account changed"}));
  // If that second run had been admitted, a new thread would be running, and destroying a joinable
  // std::thread terminates the whole test program.
  if (sign_out.joinable()) sign_out.join();
}

// The page is granted ui and hardware but not tool. Mount, digest and request are all right in the
// first call, which leaves the grant as the reason for its refusal.
TEST(ToolBlockGuard, OnlyTheExactGrantCounts) {
  PagesWorld w(PageWorldOptions{.groups = {"ui", "hardware"}});
  ASSERT_EQ(w.permit_kind("gta6", 3, "mount"), "allowed");
  const auto request = parse_tool(R"({"name":"tool.state","args":{"toolId":"cleaner"}})");
  EXPECT_EQ(run_tool_block_call(*w.app, nullptr, main_page_caller, 3, w.files.release.page.sha256, true, request, tool_now())
                .error(),
            (ToolOpenError{C::not_permitted, "tool permission required"}));
  // Another generation is refused first, whatever the grant.
  EXPECT_EQ(run_tool_block_call(*w.app, nullptr, main_page_caller, 4, w.files.release.page.sha256, true, request, tool_now())
                .error(),
            (ToolOpenError{C::cancelled, "the block mount changed"}));
}

}  // namespace
}  // namespace ridod::blocks
