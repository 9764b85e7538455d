// The installation check of a download cancel: the refusal table over the
// registry's answers, and the on-disk installation records read from a real
// local data folder.
#include "blocks/download/cancel_install.hpp"

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks {
namespace {

namespace stdfs = std::filesystem;
using payload::TaskError;

// A registry that answers what the case says, and remembers whether it was
// asked at all.
class AnsweringRegistry final : public SaveInstallRegistry {
public:
  // The answer is taken by value and moved into place, so one row of a case table can be copied
  // into a fresh registry without the cases sharing state.
  explicit AnsweringRegistry(Result<SaveInstallAnswer, TaskError> answer) : answer_(std::move(answer)) {}
  Result<SaveInstallAnswer, TaskError> look_up_install(std::string_view, std::string_view) const override {
    // Set before the answer is returned, so a lookup that ends in an error counts as asked too.
    // Both id arguments are ignored; the case alone decides the answer.
    asked = true;
    return answer_;
  }
  // Mutable because the overridden lookup is const, yet it has to leave a trace for the test to
  // read.
  mutable bool asked = false;

private:
  Result<SaveInstallAnswer, TaskError> answer_;
};

// Runs the cancel check over one registry answer per row. An unknown install and a missing current
// game both end as not_installed, another game as not_permitted, and a lookup that failed passes
// its own error on. The two rows with an empty id carry the answer known and still expect
// invalid_params with the registry unasked, so the ids have to be checked before the lookup.
TEST(CancelInstallCheck, TheRegistrysAnswerBecomesTheCancelsRefusal) {
  struct Case {
    const char* name;
    std::string game;
    std::string install;
    // False hands the check a null registry pointer, which has to give unavailable. The stub is
    // still built, so its flag can be compared in that row as well.
    bool with_registry;
    Result<SaveInstallAnswer, TaskError> answer;
    std::optional<TaskError> refusal;  // none: the cancel goes on
    bool registry_asked;
  };
  const std::vector<Case> cases = {
      {"known", "pbz", "i-1", true, SaveInstallAnswer::known, std::nullopt, true},
      {"unknown install", "pbz", "i-1", true, SaveInstallAnswer::unknown_install, TaskError::not_installed, true},
      {"no current game", "pbz", "i-1", true, SaveInstallAnswer::no_current_game, TaskError::not_installed, true},
      {"another game", "pbz", "i-1", true, SaveInstallAnswer::other_game, TaskError::not_permitted, true},
      {"poisoned", "pbz", "i-1", true, fail(TaskError::failed), TaskError::failed, true},
      {"no registry", "pbz", "i-1", false, SaveInstallAnswer::known, TaskError::unavailable, false},
      {"empty game", "", "i-1", true, SaveInstallAnswer::known, TaskError::invalid_params, false},
      {"empty install", "pbz", "", true, SaveInstallAnswer::known, TaskError::invalid_params, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringRegistry registry(c.answer);
    auto checked = check_download_cancel_install(c.with_registry ? &registry : nullptr, c.game, c.install);
    if (c.refusal) {
      // The assertion ends the test here if the check succeeded, so error() is not read from a
      // result that holds none.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      EXPECT_TRUE(checked);
    }
    // Compared on both paths: a right refusal reached after a needless lookup, or a success
    // without one, would otherwise pass unnoticed.
    EXPECT_EQ(registry.asked, c.registry_asked);
  }
}

// Builds the JSON text of one installation record. The cases vary the root, which has to agree
// with the file's name, and the id, which has to equal the one asked for; the declaration and the
// process list stay the same. The text ends with the closing brace of the object, which the size
// cap case relies on when it inserts a further key.
std::string record_text(std::string_view root, std::string_view id) {
  json::Object record;
  record.insert_or_assign("root", json::Value(std::string(root)));
  record.insert_or_assign("id", json::Value(std::string(id)));
  record.insert_or_assign("declaration", json::Value(json::Object{}));
  record.insert_or_assign("processes", json::Value(json::Array{json::Value("pbz.exe")}));
  return json::to_text(json::Value(std::move(record)));
}

// Each row lays out its own data folder and then asks for one installation. A record that does not
// qualify gives unknown_install, the same as no record at all, while a records folder that is a
// link or a plain file gives an error instead of an answer.
TEST(RecordedSaveInstallations, OnlyTheRecordTheServiceWroteForItsRootNamesAnInstallation) {
  const std::string root = R"(C:\Games\VevidovORO)";
  struct Case {
    const char* name;
    // Lays out the local data folder under `local`.
    std::function<void(const RecordedSaveInstallations& installs)> lay_out;
    std::string game;
    std::string install;
    Result<SaveInstallAnswer, TaskError> answer;
  };
  const auto write = [](const stdfs::path& path, const std::string& text) { ridod::testing::write_bytes(path, text); };
  const std::vector<Case> cases = {
      {"no folder yet", [](const auto&) {}, "pbz", "pbz-1", SaveInstallAnswer::unknown_install},
      {"the record of its root",
       [&](const auto& i) { write(i.records_folder() / installation_record_name(root), record_text(root, "pbz-1")); },
       "pbz", "pbz-1", SaveInstallAnswer::known},
      {"the root written in another letter case names the same record",
       [&](const auto& i) {
         // The file is named after the lower-case, forward-slash spelling, while the record inside
         // keeps the original one. Both spellings normalize to the same text and so to the same
         // digest, which makes the name match the root in the record.
         write(i.records_folder() / installation_record_name(R"(c:/games/vevidovoro)"), record_text(root, "pbz-1"));
       },
       "pbz", "pbz-1", SaveInstallAnswer::known},
      {"another installation's id",
       [&](const auto& i) { write(i.records_folder() / installation_record_name(root), record_text(root, "pbz-2")); },
       "pbz", "pbz-1", SaveInstallAnswer::unknown_install},
      {"ids compare byte for byte",
       [&](const auto& i) { write(i.records_folder() / installation_record_name(root), record_text(root, "PBZ-1")); },
       "pbz", "pbz-1", SaveInstallAnswer::unknown_install},
      {"a copy under another name",
       [&](const auto& i) { write(i.records_folder() / (std::string(64, 'a') + ".json"), record_text(root, "pbz-1")); },
       "pbz", "pbz-1", SaveInstallAnswer::unknown_install},
      {"a record without its root",
       [&](const auto& i) {
         // The file carries the name that belongs to an empty root. A reader that took the missing
         // root as an empty string would find name and root in agreement and accept the id, so the
         // absent key itself has to disqualify the record.
         write(i.records_folder() / installation_record_name(""), R"({"id":"pbz-1"})");
       },
       "pbz", "pbz-1", SaveInstallAnswer::unknown_install},
      {"a damaged record beside a good one",
       [&](const auto& i) {
         // The text breaks off after the colon and is no JSON. The good record beside it must
         // still be found, so one unreadable file may not end the search or turn it into an error.
         write(i.records_folder() / installation_record_name("D:\\Other"), "{\"root\":");
         write(i.records_folder() / installation_record_name(root), record_text(root, "pbz-1"));
       },
       "pbz", "pbz-1", SaveInstallAnswer::known},
      {"a record over the size cap",
       [&](const auto& i) {
         std::string text = record_text(root, "pbz-1");
         // The pad goes in just before the closing brace, so the text stays valid JSON with the
         // right root, id and file name. The pad value alone is as long as the cap, which puts the
         // whole text above it and leaves the size as the one reason for refusal.
         text.insert(text.size() - 1, ",\"pad\":\"" + std::string(installation_record_cap, 'p') + "\"");
         write(i.records_folder() / installation_record_name(root), text);
       },
       "pbz", "pbz-1", SaveInstallAnswer::unknown_install},
      {"a folder named like a record",
       [&](const auto& i) {
         // Creating the child folder x also creates a folder under the record's exact name, so the
         // name matches but there is no file to read.
         stdfs::create_directories(i.records_folder() / installation_record_name(root) / "x");
       },
       "pbz", "pbz-1", SaveInstallAnswer::unknown_install},
      {"records folder reached through a link",
       [&](const auto& i) {
         const auto elsewhere = i.records_folder().parent_path() / "elsewhere";
         write(elsewhere / installation_record_name(root), record_text(root, "pbz-1"));
         // The link's target holds a record that would count as known if it lay in the real
         // folder, so the failure can come from nothing but the link. Writing that record first
         // also brings the parent folder into being, which the link needs.
         stdfs::create_directory_symlink(elsewhere, i.records_folder());
       },
       "pbz", "pbz-1", fail(TaskError::failed)},
      {"records folder is a file",
       [&](const auto& i) { write(i.records_folder(), "not a folder"); }, "pbz", "pbz-1", fail(TaskError::failed)},
      {"another game keeps no records here",
       [&](const auto& i) { write(i.records_folder() / installation_record_name(root), record_text(root, "pbz-1")); },
       "gta6", "pbz-1", SaveInstallAnswer::no_current_game},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ridod::testing::TempDir local;
    // Built over the empty folder before the layout runs, because the layout asks it where the
    // records belong. The records therefore have to be read at the lookup and not at construction.
    RecordedSaveInstallations installs(local.path());
    c.lay_out(installs);
    auto answer = installs.look_up_install(c.game, c.install);
    // The success flags are compared first, so the branch below reads a value or an error from two
    // results that both hold one.
    ASSERT_EQ(static_cast<bool>(answer), static_cast<bool>(c.answer));
    if (answer) {
      EXPECT_EQ(*answer, *c.answer);
    } else {
      EXPECT_EQ(answer.error(), c.answer.error());
    }
  }
}

TEST(RecordedSaveInstallations, AGta6InstallationIsTheOneItsLookupFinds) {
  ridod::testing::TempDir local;
  // A VevidovORO record with the very id asked for says nothing about GTA6.
  ridod::testing::write_bytes(local.path() / "local-saves" / "pbz" / "installations" /
                                  installation_record_name(R"(C:\Games\PBZ)"),
                              record_text(R"(C:\Games\PBZ)", "0123456789ab"));
  std::vector<std::string> asked;
  // The callback stands in for the GTA6 installation lookup: it notes the id and recognises a
  // single one. It keeps a reference to the list above, which therefore has to outlive this
  // object.
  const RecordedSaveInstallations with_lookup(local.path(), [&asked](std::string_view id) {
    asked.emplace_back(id);
    return id == "abcdef012345";
  });
  const RecordedSaveInstallations without_lookup(local.path());
  struct Case {
    const char* name;
    const RecordedSaveInstallations* installs;
    std::string game;
    std::string install;
    SaveInstallAnswer answer;
  };
  // The id 0123456789ab appears twice. Under gta6 it is unknown although a pbz record holds it,
  // and under pbz it is known from that record. Without a lookup, gta6 gets the same
  // no_current_game as a game that is not handled here. The row order matters, since the ids the
  // lookup saw are compared in sequence below.
  const std::vector<Case> cases = {
      {"found by the lookup", &with_lookup, "gta6", "abcdef012345", SaveInstallAnswer::known},
      {"not found by the lookup", &with_lookup, "gta6", "0123456789ab", SaveInstallAnswer::unknown_install},
      {"no lookup", &without_lookup, "gta6", "abcdef012345", SaveInstallAnswer::no_current_game},
      {"VevidovORO still by its records", &with_lookup, "pbz", "0123456789ab", SaveInstallAnswer::known},
      {"another game", &with_lookup, "poe", "abcdef012345", SaveInstallAnswer::no_current_game},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.installs->look_up_install(c.game, c.install);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
  }
  // Only GTA6 questions reach the lookup.
  EXPECT_EQ(asked, (std::vector<std::string>{"abcdef012345", "0123456789ab"}));
}

TEST(RecordedSaveInstallations, TheRecordNameIsTheDigestOfTheNormalizedRoot) {
  // The normalized text folds letter case and slashes; the name is its
  // SHA-256 with ".json".
  EXPECT_EQ(installation_record_name(R"(C:\Games\PBZ)"), installation_record_name("c:/games/pbz"));
  // One root is a prefix of the other, so folding case and slashes must not make neighbouring
  // folders share a record.
  EXPECT_NE(installation_record_name(R"(C:\Games\PBZ)"), installation_record_name(R"(C:\Games\PBZ2)"));
  const auto name = installation_record_name(R"(C:\Games\PBZ)");
  // A SHA-256 digest written in hex has 64 digits and the extension adds 5 characters, 69 in all.
  EXPECT_EQ(name.size(), 64u + 5u);
  EXPECT_TRUE(name.ends_with(".json"));
}

}  // namespace
}  // namespace ridod::blocks
