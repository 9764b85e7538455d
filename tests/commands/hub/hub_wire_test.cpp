// The forms of the hub commands' answers, as the front end's tests fake
// them: written here by the hub's own writers into tests/wire (see
// support/wire/recorded_forms.hpp). The document is the maker's own, passed
// on as it holds it once its envelope is checked, so its content is open.
#include <gtest/gtest.h>

#include "commands/hub/hub.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::hub {
namespace {

using testing::wire::RecordedForms;

json::Value text(std::string_view words) { return json::Value(std::string(words)); }

TEST(HubWireForms, TheDocumentWithItsSourceOrAnAssetsAddress) {
  auto document = read_hub_envelope(
      R"({"schema_version":1,"game":{"key":"pbz","name_en":"Phantom Blade Zero"},"assets":{"icon":{"path":"assets/i.png"}}})");
  ASSERT_TRUE(document) << document.error();
  RecordedForms load = RecordedForms::command("hub_load");
  for (const HubSource from : {HubSource::network, HubSource::not_modified, HubSource::cache}) {
    load.answer(std::string(hub_source_word(from)), hub_load_value({*document, from}));
  }
  EXPECT_TRUE(load.open("data")
                  .error("unknownHub", text(unknown_hub_text))
                  .error("unavailable", text(hub_unavailable_text))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("hub_asset")
                  .answer("found", json::Value("data:image/png;base64,iVBORw0KGgoAAQ=="))
                  .answer("none", json::Value())
                  .error("unknownHub", text(unknown_hub_text))
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::hub
