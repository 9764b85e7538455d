// The argument records of the managed-mods and local-saves hosts, the
// records written for other services, and the automatic-backup source
// record written create-new (a crash leaves no file or a whole one).
#include "core/payload/block_call_args.hpp"
#include "content_rules/tools_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::payload {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Turns a literal into a Value. A literal that does not parse fails the running test through
// EXPECT_TRUE and still yields a default Value, so a typing slip in a row is reported instead of
// passing unnoticed as a refused form.
json::Value args_of(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// The call name picks the form the arguments must have, so the same text can be taken under one
// name and refused under another: an empty array is taken for managed.library and refused for
// host.managed-ledger-status.
TEST(ManagedCallArgs, TakenAndRefusedForms) {
  struct Case {
    std::string_view name;
    std::string_view args;
    bool taken;
  };
  // The array form is strict about length where the object form is not. For managed.state,
  // ["i",null] is taken while ["i"] and ["i",null,1] are refused, yet the object may leave
  // operationId out. Empty strings are taken, so this step checks form and not content. Key names
  // are matched by letter case: PlanId is refused.
  const Case cases[] = {
      {"host.dismiss-managed", R"({"planId":"p"})", true},
      {"host.dismiss-managed", R"(["p"])", false},
      {"host.dismiss-managed", R"({"planId":null})", false},
      {"host.dismiss-managed", R"({})", false},
      {"host.dismiss-managed", R"({"planId":"p","x":1})", false},
      {"host.prepare-reregister", R"({})", true},
      {"host.managed-ledger-status", R"({})", true},
      {"host.open-managed-backups", R"({})", true},
      {"host.prepare-reregister", R"({"installId":"i"})", false},
      {"host.managed-ledger-status", R"([])", false},
      {"host.open-managed-backups", "null", false},
      {"host.choose-managed-slot", R"({"planId":"p"})", false},
      {"host.choose-managed-slot", R"({"reuse":"true","planId":"p"})", false},
      {"host.choose-managed-slot", R"({"reuse":1,"planId":"p"})", false},
      {"host.choose-managed-slot", R"({"reuse":true,"planId":"p"})", true},
      {"managed.state", R"({"installId":"i"})", true},
      {"managed.state", R"({"installId":"i","operationId":null})", true},
      {"managed.state", R"(["i",null])", true},
      {"managed.state", R"(["i"])", false},
      {"managed.state", R"(["i",null,1])", false},
      {"managed.library", R"({})", true},
      {"managed.library", R"([])", true},
      {"managed.library", R"({"installId":null})", false},
      {"managed.apply", R"({"planId":"p","requestId":"r"})", true},
      {"host.inspect-managed", R"(["p","r"])", true},
      {"managed.apply", R"({"planId":"p"})", false},
      {"managed.apply", R"({"PlanId":"p","requestId":"r"})", false},
      {"managed.apply", R"({"planId":"","requestId":""})", true},
      {"managed.cancel", R"(["o"])", true},
      {"managed.mods", R"({"installId":"i"})", true},
      {"managed.preview", R"({})", false},
  };
  // The rows are compared with EXPECT, so one wrong verdict does not hide those after it, and the
  // message gives both the name and the argument text.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(read_managed_call_args(c.name, args_of(c.args))), c.taken) << c.name << " " << c.args;
  }
  // Being taken is not enough: the two array places must land in the right fields, with null
  // becoming an absent operation id. The ASSERT comes first because the result is dereferenced
  // next.
  auto state = read_managed_call_args("managed.state", args_of(R"(["i",null])"));
  ASSERT_TRUE(state);
  EXPECT_EQ(std::get<managed_args::Read>(*state), (managed_args::Read{"i", std::nullopt}));
}

// Unlike managed.state, save.state refuses the array form ["i",null]. For save.restore both ids
// must be present and be strings, so a planId of 1 is refused, while the order of the keys is
// free.
TEST(SaveCallArgs, StateAndRestore) {
  EXPECT_TRUE(read_save_call_args("save.state", args_of(R"({"installId":"i"})")));
  EXPECT_TRUE(read_save_call_args("save.state", args_of(R"({"installId":"i","operationId":null})")));
  EXPECT_FALSE(read_save_call_args("save.state", args_of(R"(["i",null])")));
  EXPECT_FALSE(read_save_call_args("save.restore", args_of(R"({"planId":"p"})")));
  EXPECT_FALSE(read_save_call_args("save.restore", args_of(R"({"planId":1,"requestId":"r"})")));
  EXPECT_TRUE(read_save_call_args("save.restore", args_of(R"({"requestId":"r","planId":"p"})")));
}

// The identity is compared as exact text because its digest is taken over those bytes: another key
// order or one added space would give another digest.
TEST(RecordsForOtherServices, ArtifactIdentityAndProfileKind) {
  const ArtifactIdentity identity{"a", "1", "d"};
  EXPECT_EQ(write_artifact_identity(identity), R"({"artifactId":"a","version":"1","sha256":"d"})");
  auto digest = artifact_identity_digest(identity);
  ASSERT_TRUE(digest);
  // The expected digest is computed from the literal and not from write_artifact_identity, so a
  // change to the written form cannot move both sides together.
  EXPECT_EQ(*digest, crypto::sha256_hex(R"({"artifactId":"a","version":"1","sha256":"d"})"));
  EXPECT_TRUE(json::from_text<ProfileKind>(R"("library")"));
  EXPECT_FALSE(json::from_text<ProfileKind>(R"("Library")"));
  // A failed write becomes an empty string here, which cannot equal the quoted word, so failure
  // and wrong text are both caught.
  EXPECT_EQ(json::to_json_text(ProfileKind::default_profile).value_or(""), R"("default")");
}

// The second write must be refused and must leave the first record's bytes as they were.
TEST(BackupSourceRecord, WrittenOnceWithNullSteamTimes) {
  TempDir temp;
  // The default Value in the second place stands for absent Steam times and is written as null;
  // the key itself stays in the record.
  FrozenSource source{args_of(R"({"files":{},"folders":[]})"), json::Value(), true};
  ASSERT_TRUE(write_backup_source_file(temp.path(), source));
  const std::string first = read_bytes(temp / "source.json");
  EXPECT_EQ(first, R"({"tree":{"files":{},"folders":[]},"steamTimes":null,"liveAutomatic":true})");
  // The flag is flipped so that the second write carries different content. Had it replaced the
  // file, liveAutomatic would read false and the byte comparison below would fail.
  source.live_automatic = false;
  auto again = write_backup_source_file(temp.path(), source);
  ASSERT_FALSE(again);
  EXPECT_EQ(read_bytes(temp / "source.json"), first);
  // One entry means that source.json is alone in the folder, so neither the finished write nor the
  // refused one left a temporary file beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(temp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Stops a write after its temporary file is synced but before the record has its name, then checks
// that the folder can still be written.
TEST(BackupSourceRecord, KilledBeforeItsNameLeavesNoRecordAndTheNextWriteSucceeds) {
  TempDir temp;
  const FrozenSource source{args_of(R"({"files":{}})"), args_of(R"({"a":1})"), false};
  // The crash ends the whole process, so the write runs in a child that gets the crash point
  // through its environment. The lambda's 0 or 1 is reached just when the write returns, which the
  // check for crash_exit_code rules out.
  const auto exit = run_in_child([&] { return write_backup_source_file(temp.path(), source) ? 0 : 1; },
                                 {{"RIDOD_CRASH_AT", std::string(crash_backup_source_after_temp_synced)}});
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, platform::crash_exit_code);
  EXPECT_FALSE(stdfs::exists(temp / "source.json"));
  // The retry runs in this process, without the crash point, in the same folder the killed child
  // used. It must not mistake what the child left for an existing record.
  ASSERT_TRUE(write_backup_source_file(temp.path(), source));
  EXPECT_EQ(read_bytes(temp / "source.json"), R"({"tree":{"files":{}},"steamTimes":{"a":1},"liveAutomatic":false})");
  // The temporary file of the killed write is gone too.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(temp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace ridod::payload

namespace ridod::content_rules {
namespace {

// The upper bound 4294967295 is the largest 32-bit unsigned value, so this also shows that it is
// written in full and not as a negative or rounded number.
TEST(ContractRangeRecord, WrittenAndItsNamesMatchedByteForByte) {
  json::Writer w(json::Style::compact);
  write_contract_range(ContractRange{0, 4294967295u}, w);
  EXPECT_EQ(std::move(w).finish().value_or(""), R"({"min":0,"max":4294967295})");
  EXPECT_EQ(read_range_field_name("min").value(), RangeField::min);
  EXPECT_EQ(read_range_field_name("max").value(), RangeField::max);
  EXPECT_FALSE(read_range_field_name("Min"));
  EXPECT_FALSE(read_range_field_name("minimum"));
}

// A name outside the pair spoils the record even when min and max are both valid, as with the
// added "Min":2. A missing max is refused instead of getting a default, and 4294967296, one above
// the 32-bit limit, is refused instead of wrapping to 0.
TEST(ContractRangeRecord, ReadingRefusesEveryNameButMinAndMax) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"min":1,"max":3})", true},
      {R"({"max":3,"min":1})", true},
      {R"({"min":0,"max":4294967295})", true},
      {R"({"min":1,"max":3,"Min":2})", false},
      {R"({"minimum":1,"max":3})", false},
      {R"({"min":1,"max":3,"note":"x"})", false},
      {R"({"min":1})", false},
      {R"({"min":1,"max":4294967296})", false},
  };
  for (const auto& [text, readable] : cases) {
    auto range = json::from_text<ContractRange>(text);
    EXPECT_EQ(range.has_value(), readable) << text;
  }
}

}  // namespace
}  // namespace ridod::content_rules
