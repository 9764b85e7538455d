// The save tool's "mapping.yaml" read into its records: the tool's own
// document, defaults, tags, every refusal of the records, and the inputs of
// a hostile archive (an alias bomb, anchors, merge keys, deep nesting)
// refused before anything expands.
#include "blocks/cloud_saves/format/backup_mapping.hpp"

#include <gtest/gtest.h>

namespace ridod::cloud_format {
namespace {

// A complete document that must be accepted as it stands. The refusal table below appends to it,
// so a row such as the one adding "extra: 1" differs from an accepted text by that one defect.
const std::string tool_document = R"(name: ridod/gta6
drives:
  drive-C: "C:"
backups:
  - name: ridod-gta6-20260102T030405Z.zip
    when: "2026-01-02T03:04:05.123456789Z"
    os: windows
    locked: false
    files:
      "C:/Users/p/Documents/Saves/slot1.sav":
        hash: 2fd4e1c67a2d28fced849ee1bb76e7391b93eb12
        size: 1024
    registry: {}
    children: []
)";

TEST(BackupMapping, TheToolsDocumentReadsWithItsDefaults) {
  auto mapping = read_backup_mapping(tool_document);
  ASSERT_TRUE(mapping) << mapping.error();
  EXPECT_EQ(mapping->name, "ridod/gta6");
  EXPECT_EQ(mapping->drives.at("drive-C"), "C:");
  ASSERT_EQ(mapping->backups.size(), 1u);
  const auto& b = mapping->backups[0];
  EXPECT_EQ(b.when, "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(b.os, "windows");
  EXPECT_FALSE(b.comment);
  // An empty mapping still counts as a registry record, just one without a hash. The bare document
  // below leaves the key out and gets no record at all, so the two cases must stay distinct.
  ASSERT_TRUE(b.registry);
  EXPECT_FALSE(b.registry->hash);
  EXPECT_EQ(b.files.at("C:/Users/p/Documents/Saves/slot1.sav").size, 1024u);

  auto bare = read_backup_mapping("name: n\ndrives: {}\nbackups:\n  - name: a\n    when: w\n    files: {}\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->backups[0].os);
  EXPECT_FALSE(bare->backups[0].registry);
  EXPECT_FALSE(bare->backups[0].locked);
  // The field compares as a number, and a document with no children key reads as zero.
  EXPECT_EQ(bare->backups[0].children, 0u);

  // Explicit core tags that agree with their values are accepted, and flow style reads the same as
  // block style.
  auto tagged = read_backup_mapping(
      "name: n\ndrives: {}\nbackups:\n  - name: a\n    when: w\n    locked: !!bool true\n    registry: {hash: h}\n"
      "    files: {\"C:/x\": {hash: h, size: !!int 7}}\n");
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(tagged->backups[0].files.at("C:/x").size, 7u);
  EXPECT_TRUE(tagged->backups[0].locked);
  EXPECT_EQ(tagged->backups[0].registry->hash, "h");
}

TEST(BackupMapping, AnythingButTheRecordsIsUnreadable) {
  // Only the refusal is checked here, not its message, so each text should hold a single defect.
  // Quoting makes "1" a string rather than a number, and a bare yes is a boolean only under YAML
  // 1.1 rules.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty text", ""},
      {"two documents", tool_document + "---\n" + tool_document},
      {"unknown top-level key", tool_document + "extra: 1\n"},
      {"unknown nested key", "name: n\ndrives: {}\nbackups:\n  - {name: a, when: w, files: {\"C:/x\": {hash: h, size: 1, mode: 7}}}\n"},
      {"repeated key", "name: n\nname: m\ndrives: {}\nbackups: []\n"},
      {"missing backups", "name: n\ndrives: {}\n"},
      {"a quoted size", "name: n\ndrives: {}\nbackups:\n  - {name: a, when: w, files: {\"C:/x\": {hash: h, size: \"1\"}}}\n"},
      {"a negative size", "name: n\ndrives: {}\nbackups:\n  - {name: a, when: w, files: {\"C:/x\": {hash: h, size: -1}}}\n"},
      {"locked as a word", "name: n\ndrives: {}\nbackups:\n  - {name: a, when: w, locked: yes, files: {}}\n"},
      {"top level a list", "- name: n\n"},
      {"syntax error", "name: [n\n"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(read_backup_mapping(text)) << name;
  }
}

TEST(BackupMapping, AHostileDocumentIsRefusedBeforeItExpands) {
  // Each level doubles the one before: expanded, the last names 2^30 items.
  std::string bomb = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 30; ++i) {
    // The first pass writes "a1: &a1 [*a0, *a0]". All the lines together stay under a kilobyte, so
    // a limit on text length alone would not catch this.
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  }
  auto refused = read_backup_mapping(bomb);
  ASSERT_FALSE(refused);
  // The wording matters: a0 and the other keys are not fields of the record either, so a bare
  // refusal could come from the field check after the aliases had been expanded.
  EXPECT_NE(refused.error().find("not accepted"), std::string::npos) << refused.error();

  // No alias refers to this anchor and the rest is valid, so the anchor itself is what gets
  // refused.
  EXPECT_FALSE(read_backup_mapping("name: &n ridod/gta6\ndrives: {}\nbackups: []\n")) << "an anchor alone";
  auto merge = read_backup_mapping("name: n\ndrives:\n  <<: {drive-C: \"C:\"}\nbackups: []\n");
  ASSERT_FALSE(merge);
  EXPECT_NE(merge.error().find("merge"), std::string::npos);

  // Brackets are balanced, so depth is the variable under test: nested(2) ends in "children:
  // [[]]".
  auto nested = [](int depth) {
    return "name: n\ndrives: {}\nbackups: []\nchildren: " + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "\n";
  };
  auto deep = read_backup_mapping(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("64"), std::string::npos) << deep.error();
  // 63 levels inside the top mapping pass the parser (and then fail as an
  // unknown key, not as nesting).
  auto shallow = read_backup_mapping(nested(63));
  ASSERT_FALSE(shallow);
  // Counting the top mapping, this text is exactly 64 levels deep, so the limit is inclusive.
  // Reaching the field check proves that the parser let it through.
  EXPECT_NE(shallow.error().find("unknown field"), std::string::npos) << shallow.error();
}

}  // namespace
}  // namespace ridod::cloud_format
