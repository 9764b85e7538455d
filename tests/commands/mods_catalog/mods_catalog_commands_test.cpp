// The two commands' bodies called as the dispatcher calls them, with hooks
// over a held maker's tools catalogue (its tool ids are no item's).
#include "commands/mods_catalog/mods_catalog_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "catalog_fixture.hpp"
#include "commands/ext_tools/ext_tools_commands.hpp"

namespace ridod::mods_catalog::testing {
namespace {

using shell::CallerInfo;
using shell::CommandCall;
using shell::Resolver;
using Body = void (*)(std::shared_ptr<ModsCatalogCommandState>, async::Runtime&, CommandCall);

// The first series only: its pictures keep their own types (the second
// states every picture as webp), so the jpg picture is answered as JPEG.
maker::MakerServices::Options with_tools() {
  auto o = stand_in_options(maker::ModsCatalogueLayouts::v1_only);
  o.tools_catalogue = true;
  return o;
}

struct Answer {
  bool ok = false;
  json::Value value;
};

// Drives the command bodies over one runtime and one state_. Calls within a test share that
// state_, so a catalogue loaded by one call is what a later picture call reads. The hooks capture
// this and look at dir_, tools_ and tool_services_ only when they run, which lets the constructor
// set things up in steps.
class CatalogCommands : public ::testing::Test {
protected:
  CatalogCommands() {
    ext_tools::ExtToolsServices services;
    services.catalogue.data_folder = [this]() -> Result<std::filesystem::path, std::string> { return dir_.path(); };
    services.catalogue.retry.pause = 0ms;
    // Must be set before anything runs the tool_entries hook below, which dereferences it.
    tool_services_ = std::make_shared<const ext_tools::ExtToolsServices>(std::move(services));
    CatalogSourceHooks hooks;
    hooks.data_folder = [this]() -> Result<std::filesystem::path, std::string> { return dir_.path(); };
    hooks.tool_entries = [this] { return ext_tools::current_tool_entries(*tools_, tool_services_->catalogue); };
    state_ = make_mods_catalog_state(std::move(hooks));
    state_->load.retry.pause = 0ms;
  }

  // Calls the body of the named command, as the program registers it.
  Answer call(std::string name, const std::string& args) {
    const Body body = name == "mods_catalog_load" ? &answer_mods_catalog_load : &answer_mods_catalog_image;
    // The promise is shared with the resolver, so an answer that comes after the wait below has
    // given up still finds it alive. It takes one answer only: a second set_value would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Resolver resolver([promise](bool ok, json::Value value) { promise->set_value(Answer{ok, std::move(value)}); });
    auto payload = json::from_text<json::Value>(args);
    EXPECT_TRUE(payload) << args;
    body(state_, runtime_,
         CommandCall{std::move(name), std::move(*payload), CallerInfo{"main", "ridod://localhost"}, resolver});
    // A body that does not answer would leave the future waiting, as the promise is still held
    // here; hence the time limit. ADD_FAILURE fails the test even where the caller expects ok to
    // be false.
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  // Order matters: the overrides and the keys are taken from services_, so it must be built before
  // them, and being declared first it is destroyed after them.
  maker::MakerServices services_{with_tools()};
  http::ScopedNetworkOverrides network_{services_.overrides()};
  ss::ScopedSignedSourceKeys keys_{
      ss::SignedSourceKeyTexts{services_.maker_key().public_key_base64(), services_.maker_key().public_key_base64()}};
  ridod::testing::TempDir dir_;
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  std::shared_ptr<ext_tools::ExtToolsState> tools_ = std::make_shared<ext_tools::ExtToolsState>();
  std::shared_ptr<const ext_tools::ExtToolsServices> tool_services_;
  std::shared_ptr<ModsCatalogCommandState> state_;
};

TEST_F(CatalogCommands, LoadAnswersTheViewTextWithoutTheHeldToolsItem) {
  // The program holds the maker's tools catalogue once it has loaded it.
  auto held = async::block_on(runtime_, ext_tools::load_tools_catalogue(*tools_, tool_services_->catalogue,
                                                                         ext_tools::CatalogueRefresh::from_network));
  ASSERT_TRUE(held && *held);
  const auto answer = call("mods_catalog_load", R"({"game":"pbz","trigger":"startup"})");
  ASSERT_TRUE(answer.ok) << json::to_canonical_text(answer.value);
  ASSERT_TRUE(answer.value.is_string());
  const std::string& text = answer.value.as_string();
  EXPECT_EQ(text.find(R"("id":"harbor-helper")"), std::string::npos);
  // This item must still be there: an empty view would also pass the check above.
  EXPECT_NE(text.find(R"("id":"lantern-lights")"), std::string::npos);
  EXPECT_NE(text.find(R"("source":"network","stale":false)"), std::string::npos) << text;
}

TEST_F(CatalogCommands, ArgumentsAreReadByTheirKeys) {
  const auto bad_trigger = call("mods_catalog_load", R"({"game":"pbz","trigger":"later"})");
  EXPECT_FALSE(bad_trigger.ok);
  EXPECT_NE(json::to_canonical_text(bad_trigger.value).find("later"), std::string::npos)
      << json::to_canonical_text(bad_trigger.value);
  const auto wrong_game = call("mods_catalog_load", R"({"game":"PBZ","trigger":"cache"})");
  EXPECT_FALSE(wrong_game.ok);
  // Catalogue names are matched by exact case: PBZ is not pbz.
  EXPECT_EQ(wrong_game.value, json::Value(std::string("unknown mods catalog")));
  // No catalogue is loaded here, and a well-formed picture request would then answer null with ok
  // true, as the next test shows. So ok being false means that the index itself was refused: -1 is
  // not wrapped to a large number and 0.5 is not cut to 0.
  const auto negative = call("mods_catalog_image", R"({"game":"pbz","modId":"lantern-lights","index":-1})");
  EXPECT_FALSE(negative.ok);
  const auto fraction = call("mods_catalog_image", R"({"game":"pbz","modId":"lantern-lights","index":0.5})");
  EXPECT_FALSE(fraction.ok);
}

TEST_F(CatalogCommands, ImageAnswersNullWithoutACatalogueThenTheDataAddress) {
  const auto before = call("mods_catalog_image", R"({"game":"pbz","modId":"lantern-lights","index":0})");
  ASSERT_TRUE(before.ok);
  EXPECT_TRUE(before.value.is_null());
  ASSERT_TRUE(call("mods_catalog_load", R"({"game":"pbz","trigger":"startup"})").ok);
  const auto after = call("mods_catalog_image", R"({"game":"pbz","modId":"lantern-lights","index":1})");
  ASSERT_TRUE(after.ok);
  ASSERT_TRUE(after.value.is_string());
  // rfind with position 0 can match at the start only, so this is a prefix test.
  EXPECT_EQ(after.value.as_string().rfind("data:image/jpeg;base64,", 0), 0U);
}

}  // namespace
}  // namespace ridod::mods_catalog::testing
