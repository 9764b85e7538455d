// The tools catalogue and its three switches as the data folder alone
// holds them: real accepted copies and legacy files in a temporary folder,
// signed with the keys the fixture installs as the program's.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/signed_sources/signed_fixture.hpp"

namespace ridod::signed_sources {
namespace {

using testing_support::SignedFixture;
namespace stdfs = std::filesystem;

// Places `features` in the text as it stands, so it must be a JSON value already, such as "{}".
// The single tool lets the test tell a catalogue that was read from an empty one.
std::string catalogue_text(std::uint64_t seq, std::string_view features) {
  return R"({"schema": 1, "seq": )" + std::to_string(seq) + R"(, "features": )" + std::string(features) +
         R"(, "tools": [{"id": "helper", "game": "gta6", "name": "Helper", "contract": {"min": 1, "max": 1},
             "install": {"uninstallKey": "Helper"}}]})";
}

// Puts accepted copies, legacy files and migration records into the data folder, so that the
// readers under test find what real use would leave there. Nothing is downloaded in these tests.
class ToolsCatalogueTest : public SignedFixture {
protected:
  SignedSource source() const { return tools_source(dir_.path()); }

  // Goes through accept_signed_document instead of writing files, so the copy and the head lie
  // where the program itself puts them. A v2 text is signed with the second key and a v1 text with
  // the first.
  void accept(CacheLayout layout, const std::string& text) {
    const auto& key = layout == CacheLayout::v2 ? second_ : first_;
    auto accepted = accept_signed_document(source(), layout, Signed{text, key.sign(text, "t")},
                                           tools_manifest_verifier({}));
    ASSERT_TRUE(accepted) << kind_name(accepted.error());
  }
  // Without a signature only the document is written, which is the half-present legacy copy one of
  // the cases needs.
  void plant_legacy(const std::string& text, const std::optional<std::string>& signature) {
    const auto [document, minisig] = legacy_tools_document_paths(dir_.path());
    ridod::testing::write_bytes(document, text);
    if (signature) ridod::testing::write_bytes(minisig, *signature);
  }
  // An empty record is enough: its presence at this path is what makes the reader pass over the
  // legacy copy.
  void mark_migrated() {
    ridod::testing::write_bytes(legacy_migration_path(source(), MigrationRecordForm::shared),
                                serialize_migration(Migration{}));
  }
};

// Fixes the two paths as literals, since plant_legacy() asks the same function and would not
// notice a changed folder.
TEST_F(ToolsCatalogueTest, LegacyPathsLieUnderToolsManifestFolder) {
  const auto [document, minisig] = legacy_tools_document_paths(dir_.path());
  EXPECT_EQ(document, dir_.path() / "tools" / "_manifest" / "tools.json");
  EXPECT_EQ(minisig, dir_.path() / "tools" / "_manifest" / "tools.json.minisig");
}

TEST_F(ToolsCatalogueTest, SwitchesFollowWhatTheDataFolderHolds) {
  const std::string on = R"({"feedback": true, "errorReports": true, "accountLinkV2": true})";
  // A switch counts as on only when its value is true: the number 1 leaves feedback off, and the
  // absent accountLinkV2 is off as well.
  const std::string reports_only = R"({"errorReports": true, "feedback": 1})";
  // Either flags or failure is set, never both. The failing branch reads *failure without asking,
  // so a case without flags must name its error.
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    std::optional<ToolFeatureFlags> flags;  // none: the read fails
    std::optional<SignedSourceErrorKind> failure;
    bool catalogue = false;
  };
  // The flags stand in the order feedback, errorReports, accountLinkV2. The last case plants 4097
  // characters as the signature and expects cache_corrupt, not a signature failure.
  const std::vector<Case> cases = {
      {"nothing stored: all off", [] {}, ToolFeatureFlags{}, std::nullopt, false},
      {"accepted v2 copy", [&, this] { accept(CacheLayout::v2, catalogue_text(4, on)); },
       ToolFeatureFlags{true, true, true}, std::nullopt, true},
      {"accepted v1 copy, a switch that is not true stays off",
       [&, this] { accept(CacheLayout::v1, catalogue_text(2, reports_only)); },
       ToolFeatureFlags{false, true, false}, std::nullopt, true},
      {"v2 in use wins over v1",
       [&, this] {
         // v1 has all three switches on and v2 has none, so the expected result, all off, can only
         // come from v2.
         accept(CacheLayout::v1, catalogue_text(2, on));
         accept(CacheLayout::v2, catalogue_text(3, "{}"));
       },
       ToolFeatureFlags{}, std::nullopt, true},
      {"legacy copy while its migration is due",
       [&, this] {
         const auto text = catalogue_text(1, reports_only);
         plant_legacy(text, first_.sign(text, "t"));
       },
       ToolFeatureFlags{false, true, false}, std::nullopt, true},
      {"legacy copy after its migration: not read",
       [&, this] {
         // The legacy text turns all switches on and is validly signed; if it were read in spite
         // of the record, the flags would show it.
         const auto text = catalogue_text(1, on);
         plant_legacy(text, first_.sign(text, "t"));
         mark_migrated();
       },
       ToolFeatureFlags{}, std::nullopt, false},
      {"legacy document without its signature",
       [&, this] { plant_legacy(catalogue_text(1, on), std::nullopt); }, std::nullopt,
       SignedSourceErrorKind::cache_corrupt, false},
      {"legacy copy signed by a key the program does not hold",
       [&, this] {
         const auto text = catalogue_text(1, on);
         // The key is made on the spot and is not among the installed ones, so a well-formed
         // signature is still refused.
         plant_legacy(text, ridod::testing::TestSigningKey::generate().sign(text, "t"));
       },
       std::nullopt, SignedSourceErrorKind::signature, false},
      {"legacy copy that is not a catalogue",
       [&, this] {
         // Signed correctly, so that the failure comes from the missing fields and not from the
         // signature.
         const std::string text = R"({"schema": 1})";
         plant_legacy(text, first_.sign(text, "t"));
       },
       std::nullopt, SignedSourceErrorKind::schema, false},
      {"legacy signature over its cap",
       [&, this] { plant_legacy(catalogue_text(1, on), std::string(4097, 'x')); }, std::nullopt,
       SignedSourceErrorKind::cache_corrupt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted copies live in the first folder and legacy ones in the second. Both must go, or the
    // v2 copy of an earlier case would win over what a later case lays out.
    stdfs::remove_all(dir_.path() / "signed-content");
    stdfs::remove_all(dir_.path() / "tools");
    c.lay_out();
    auto flags = read_tool_feature_flags(dir_.path());
    auto catalogue = read_tools_catalogue_from_data_folder(dir_.path());
    if (c.flags) {
      ASSERT_TRUE(flags) << kind_name(flags.error());
      EXPECT_EQ(*flags, *c.flags);
      ASSERT_TRUE(catalogue);
      // All switches off has two meanings, nothing stored or a catalogue without features; this
      // flag tells them apart.
      ASSERT_EQ(catalogue->has_value(), c.catalogue);
      if (*catalogue) {
        ASSERT_EQ((*catalogue)->tools.size(), 1u);
        EXPECT_EQ((*catalogue)->tools.front().id, "helper");
      }
    } else {
      ASSERT_FALSE(flags);
      EXPECT_EQ(flags.error(), *c.failure);
      // The two readers must agree: what makes the switches fail makes the catalogue fail too.
      EXPECT_FALSE(catalogue);
    }
    // Reading stores nothing: no migration record appears.
    if (c.name.find("after its migration") == std::string::npos) {
      // The case left out is chosen by the words in its name, since it plants the record itself;
      // renaming that case means changing the search above.
      EXPECT_FALSE(stdfs::exists(legacy_migration_path(source(), MigrationRecordForm::shared)));
    }
  }
}

}  // namespace
}  // namespace ridod::signed_sources
