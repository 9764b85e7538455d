#include "core/payload/json_record_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace ridod::payload {
namespace {

namespace fsys = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

struct LedgerEntry {
  std::string install_path;
  std::vector<std::uint32_t> slots;
};
const json::RecordForm<LedgerEntry>& json_record(json::Tag<LedgerEntry>) {
  static const auto declared = json::RecordForm<LedgerEntry>("LedgerEntry")
                               .field("install_path", &LedgerEntry::install_path)
                               .field("slots", &LedgerEntry::slots);
  return declared;
}

enum class Origin { manual, unknown };
const json::EnumTable<Origin>& json_enum(json::Tag<Origin>) {
  static const auto table = json::EnumTable<Origin>("Origin", {{"manual", Origin::manual}})
                                .catch_all(Origin::unknown, "Unknown", std::nullopt);
  return table;
}

constexpr std::string_view pretty = "{\n  \"installPath\": \"D:\\\\Games\",\n  \"slots\": [\n    1,\n    2\n  ]\n}";

TEST(WriteJsonRecord, DurableAndPlainWritePrettyText) {
  TempDir dir;
  const LedgerEntry entry{"D:\\Games", {1, 2}};
  for (const auto durability : {fs::RecordDurability::durable, fs::RecordDurability::plain}) {
    const auto target = dir / (durability == fs::RecordDurability::durable ? "durable.json" : "plain.json");
    write_bytes(target, "old");
    ASSERT_TRUE(write_json_record(entry, target, durability).has_value());
    EXPECT_EQ(read_bytes(target), pretty);
    EXPECT_FALSE(fsys::exists(dir / "durable.durable-tmp"));
    EXPECT_FALSE(fsys::exists(dir / "plain.json.tmp"));
  }
}

TEST(WriteJsonRecord, DurableCreatesTheFolderPlainDoesNot) {
  TempDir dir;
  const LedgerEntry entry{"x", {}};
  ASSERT_TRUE(write_json_record(entry, dir / "a" / "b" / "ledger.json", fs::RecordDurability::durable).has_value());
  EXPECT_TRUE(fsys::exists(dir / "a" / "b" / "ledger.json"));

  auto plain = write_json_record(entry, dir / "missing" / "ledger.json", fs::RecordDurability::plain);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().rfind("写入记录文件失败: ", 0), 0u) << plain.error();
  EXPECT_NE(plain.error().find("(os error "), std::string::npos) << plain.error();
  EXPECT_FALSE(fsys::exists(dir / "missing"));
}

TEST(WriteJsonRecord, SerializationFailureLeavesTheTargetAlone) {
  TempDir dir;
  const auto target = dir / "origins.json";
  write_bytes(target, "old");
  const std::map<std::string, Origin> record = {{"a", Origin::unknown}};
  auto result = write_json_record(record, target, fs::RecordDurability::durable);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "序列化记录失败: the enum variant Origin::Unknown cannot be serialized");
  EXPECT_EQ(read_bytes(target), "old");
}

}  // namespace
}  // namespace ridod::payload
