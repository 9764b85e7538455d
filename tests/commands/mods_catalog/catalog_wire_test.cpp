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

// The stand-in signs its catalogue with the clock's second as its sequence
// number: the record holds one fixed number there, so that it stays.
std::string with_steady_seq(std::string text) {
  constexpr std::string_view seq_key = R"("seq":)";
  if (const auto at = text.find(seq_key); at != std::string::npos) {
    const auto digits = at + seq_key.size();
    text.replace(digits, text.find_first_not_of("0123456789", digits) - digits, "1798675200");
  }
  return text;
}

class CatalogWireForms : public CatalogFixture {
protected:
  CatalogWireForms() : CatalogFixture(maker::ModsCatalogueLayouts::v1_only) {}

  // The command's answer or its rejection text.
  json::Value view_text(Trigger trigger, const std::string& game = "pbz") {
    auto view = async::block_on(runtime_, load_mods_catalog_view(states_, load_, game, trigger));
    EXPECT_TRUE(view);
    if (!view) return json::Value();
    if (!*view) return json::Value((*view).error());
    return json::Value(with_steady_seq(**view));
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
  // An item that needs another and cannot stand beside a third, as the
  // view writes the catalogue's relations (the stand-in's items have none).
  auto loaded = resolve_mods_catalog_source(hooks_, "pbz");
  ASSERT_TRUE(loaded && *loaded);
  content_rules::ModsCatalog related = (*loaded)->catalog;
  ASSERT_FALSE(related.mods.empty());
  related.mods.front().dependencies = {content_rules::Dependency{"tide-core", "1.0.0", "required"}};
  related.mods.front().conflicts = {content_rules::Conflict{"harbor-maps", "替换同一个文件"},
                                    content_rules::Conflict{"old-lights", std::nullopt}};
  ModsCatalogView with_relations;
  with_relations.catalog = &related;
  with_relations.source = "cache";
  auto related_text = write_mods_catalog_view(with_relations);
  ASSERT_TRUE(related_text) << related_text.error();
  const std::string related_view = with_steady_seq(*related_text);
  // An item with every optional key the catalogue may give it, as the view
  // passes them on (the stand-in's items give none of them).
  content_rules::ModsCatalog described = (*loaded)->catalog;
  content_rules::ModEntry& full = described.mods.front();
  full.description = "夜里港口的灯更亮，雾里也看得清路";
  full.upstream.project_id = "lantern-lights-project";
  full.upstream.file_id = "lantern-lights-1.2";
  full.upstream.license_id = "MIT";
  full.upstream.license_url = "https://mods.example.org/lantern-lights/license";
  ModsCatalogView with_optional_keys;
  with_optional_keys.catalog = &described;
  with_optional_keys.source = "cache";
  auto described_text = write_mods_catalog_view(with_optional_keys);
  ASSERT_TRUE(described_text) << described_text.error();
  EXPECT_TRUE(RecordedForms::command("mods_catalog_load")
                  .answer("none", none)
                  .answer("network", fresh)
                  .answer("cache", cached)
                  .answer("relations", json::Value(related_view))
                  .answer("optionalKeys", json::Value(with_steady_seq(*described_text)))
                  .error("unknownCatalog", unknown)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("mods_catalog_image")
                  .answer("picture", picture("lantern-lights", 0))
                  .answer("none", picture("lantern-lights", 99))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::mods_catalog::testing
