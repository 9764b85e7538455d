// The forms of the catalogue commands' answers, as the front end's tests
// fake them: the load's view and a picture's data address, written here by
// the commands' own writers from the stand-in's signed catalogue into
// tests/wire (see support/wire/recorded_forms.hpp). The view goes to the
// page as its JSON text, so its recorded answers are that text.
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::mods_catalog::testing {
namespace {

using ridod::testing::wire::RecordedForms;

class CatalogWireForms : public CatalogFixture {
protected:
  CatalogWireForms() : CatalogFixture(maker::ModsCatalogueLayouts::v1_only) {}

  // The command's answer or its rejection text.
  json::Value view_text(Trigger trigger, const std::string& game = "pbz") {
    auto view = async::block_on(runtime_, load_mods_catalog_view(states_, load_, game, trigger));
    EXPECT_TRUE(view);
    if (!view) return json::Value();
    return json::Value(*view ? **view : (*view).error());
  }

  json::Value picture(const std::string& mod, std::uint64_t index) {
    auto answer = async::block_on(runtime_, serve_mod_image(images_, "pbz", mod, index));
    EXPECT_TRUE(answer && *answer);
    if (!answer || !*answer || !**answer) return json::Value();
    return json::Value(***answer);
  }
};

TEST_F(CatalogWireForms, TheLoadAnswersItsViewAndAPictureItsDataAddress) {
  const auto none = view_text(Trigger::cache);
  know_stand_in_tool();
  know_runtime();
  const auto fresh = view_text(Trigger::startup);
  const auto cached = view_text(Trigger::startup);
  const auto unknown = view_text(Trigger::startup, "gta6");
  EXPECT_TRUE(RecordedForms::command("mods_catalog_load")
                  .answer("none", none)
                  .answer("network", fresh)
                  .answer("cache", cached)
                  .error("unknownCatalog", unknown)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("mods_catalog_image")
                  .answer("picture", picture("lantern-lights", 0))
                  .answer("none", picture("lantern-lights", 99))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::mods_catalog::testing
