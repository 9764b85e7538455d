// Finding the run record of a launch: the pointer and record caps, the
// refusal of links, and the records that do not belong to the launch.
#include <gtest/gtest.h>

#include "logs_support.hpp"

namespace ridod::blocks::logs {
namespace {

using namespace test;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Lookups here run against real files in a fresh temporary directory: each fixture test writes a
// record and sometimes "latest.json", then asks find for the result. The tests change one thing at
// a time, such as the scope, the file size, the contents or a link, so a refusal points to that
// change. Tests without the fixture cover the neighbouring rules for host log names, opening a log
// and reading a file identity.
class RunRecords : public ::testing::Test {
protected:
  // Members initialise in declaration order, so dir must stay first and scope must stay above
  // evidence, which is built from both.
  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::optional<std::filesystem::path> runtime = dir / "runtime";
  Scope scope = page_scope();
  // Computed once for install "i1"; a test that later changes scope does not move this folder.
  std::filesystem::path evidence = run_evidence_dir(data, scope.account, scope.game, *scope.install);

  // Without an id the lookup goes through "latest.json"; with one it must work from the id alone.
  // The members are read at call time, so a test can alter scope or runtime between calls.
  std::optional<RunRecord> find(const std::optional<std::string>& id = std::nullopt) {
    return find_launch_run_record(runtime, data, scope, id);
  }
};

TEST_F(RunRecords, TheLatestPointerOrTheGivenIdNamesTheRecord) {
  auto a = run_record(op_a);
  // Makes the two records differ in more than their operation, and checks that a negative exit
  // code survives the round trip.
  a.exit_code = -1;
  auto b = run_record(op_b);
  write_run_record(data, scope, a, false);
  write_run_record(data, scope, b, true);
  auto latest = find();
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, b);
  auto named = find(std::string(op_a));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, a);

  // The evidence folder belongs to the scope: another install sees nothing.
  scope.install = "i2";
  EXPECT_FALSE(find());
  scope.install.reset();
  EXPECT_FALSE(find());
  // The valid scope comes back first, so the last refusal can come only from the missing runtime
  // root.
  scope = page_scope();
  // Run records exist only for installs with a runtime root.
  runtime.reset();
  EXPECT_FALSE(find());
}

TEST_F(RunRecords, PointerAndRecordAreReadUnderTheirCaps) {
  write_run_record(data, scope, run_record(op_a), false);
  struct Case {
    std::string pointer;
    bool found;
  };
  const std::string quoted = "\"" + std::string(op_a) + "\"";
  // The quoted id takes 34 bytes, so 222 spaces reach 256 and 223 reach 257. Trailing spaces are
  // valid JSON, which leaves the size as the only difference. The later cases are a number, 31
  // digits, 33 characters and an empty id.
  const std::vector<Case> cases = {
      {quoted + std::string(256 - quoted.size(), ' '), true},
      {quoted + std::string(257 - quoted.size(), ' '), false},
      {"42", false},
      {"\"" + std::string(31, 'a') + "\"", false},
      {"\"" + std::string(op_a) + "x\"", false},
      {"\"\"", false},
  };
  for (const auto& c : cases) {
    write_bytes(evidence / "latest.json", c.pointer);
    EXPECT_EQ(find().has_value(), c.found) << c.pointer.size() << " " << c.pointer.substr(0, 40);
  }

  std::string big = record_text(run_record(op_a));
  // Spaces after the opening brace keep the JSON valid while filling the record to exactly 65536
  // bytes; the single space added below makes it 65537. Lookups go by id, since the loop above
  // left an unusable pointer.
  big.insert(1, std::string(65536 - big.size(), ' '));
  write_bytes(evidence / (std::string(op_a) + ".json"), big);
  EXPECT_TRUE(find(std::string(op_a)));
  big.insert(1, " ");
  write_bytes(evidence / (std::string(op_a) + ".json"), big);
  EXPECT_FALSE(find(std::string(op_a)));
}

TEST_F(RunRecords, RecordsThatDoNotReadOrNameAnotherLaunchAreNone) {
  const std::string record_path_name = std::string(op_a) + ".json";
  // A record that lacks the optional members reads with them as none.
  std::string minimal =
      "{\"operation\":\"" + std::string(op_a) + "\",\"game_sha256\":\"g\",\"slot_key\":\"s\","
      "\"started_at\":\"2023-11-14T22:13:20Z\",\"observed_at\":\"2023-11-14T22:18:20.5Z\",\"append\":{}}";
  write_bytes(evidence / record_path_name, minimal);
  auto read = find(std::string(op_a));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->exit_code);
  EXPECT_FALSE(read->process_id);
  EXPECT_FALSE(read->host_log);
  EXPECT_FALSE(read->host_range);
  // The fraction .5 becomes 500000000 nanoseconds, and 22:18:20 is 300 seconds after the start at
  // 1700000000.
  EXPECT_EQ(read->observed_at, (payload::UtcTime{1700000300, 500000000}));

  // Each text goes under the file name of op_a, so the first one fails only because its contents
  // name op_b. The second drops the closing brace of the minimal record to add one more member.
  const std::vector<std::string> refused = {
      // another launch's operation inside
      record_text(run_record(op_b)),
      // an unknown key
      minimal.substr(0, minimal.size() - 1) + ",\"extra\":1}",
      // no "append"
      "{\"operation\":\"" + std::string(op_a) + "\",\"game_sha256\":\"g\",\"slot_key\":\"s\","
      "\"started_at\":\"2023-11-14T22:13:20Z\",\"observed_at\":\"2023-11-14T22:13:20Z\"}",
      "not json",
  };
  for (const auto& text : refused) {
    write_bytes(evidence / record_path_name, text);
    EXPECT_FALSE(find(std::string(op_a))) << text;
  }
  // The id's letter case counts.
  write_bytes(evidence / record_path_name, minimal);
  // The valid record is back in place, and this id differs from op_a only in the case of its first
  // six letters.
  EXPECT_FALSE(find(std::string("0123456789ABCDEF0123456789ABCDEF")));
}

TEST_F(RunRecords, LinksAreRefusedAtEveryStep) {
  write_run_record(data, scope, run_record(op_a), true);
  // Proves the plain files are found, so the refusals below come from the links.
  ASSERT_TRUE(find());
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);

  // The pointer is a link.
  std::filesystem::rename(evidence / "latest.json", elsewhere / "latest.json");
  // The link leads to the same valid bytes, so a reader that followed it would succeed.
  std::filesystem::create_symlink(elsewhere / "latest.json", evidence / "latest.json");
  EXPECT_FALSE(find());
  std::filesystem::remove(evidence / "latest.json");
  std::filesystem::rename(elsewhere / "latest.json", evidence / "latest.json");

  // The record is a link.
  const auto record = evidence / (std::string(op_a) + ".json");
  std::filesystem::rename(record, elsewhere / "record.json");
  std::filesystem::create_symlink(elsewhere / "record.json", record);
  EXPECT_FALSE(find());
  // Asked by id as well, because the record must be refused even when the pointer is not involved.
  EXPECT_FALSE(find(std::string(op_a)));
  std::filesystem::remove(record);
  std::filesystem::rename(elsewhere / "record.json", record);
  ASSERT_TRUE(find());

  // The evidence folder is a link.
  std::filesystem::rename(evidence, elsewhere / "evidence");
  // The files inside are ordinary again; only their parent folder is a link.
  std::filesystem::create_directory_symlink(elsewhere / "evidence", evidence);
  EXPECT_FALSE(find());
  EXPECT_FALSE(find(std::string(op_a)));
}

TEST(RunLogNames, OnlyTheLaunchLogFormIsAHostLog) {
  EXPECT_TRUE(is_run_log_file_name(host_log_name));
  EXPECT_TRUE(is_run_log_file_name("gta6-launch-12345678901234567890-ABCDEF0123456789abcdef0123456789.log"));
  // The accepted form has 20 decimal digits, a hyphen and 32 hexadecimal digits of either case.
  // Each entry breaks it in one place: the start, the end, a digit, the separator, the last
  // hexadecimal digit.
  const std::vector<std::string> refused = {
      host_log_name.substr(1),
      host_log_name + "x",
      "gta6-launch-0000000000170000000a-0123456789abcdef0123456789abcdef.log",
      "gta6-launch-00000000001700000000_0123456789abcdef0123456789abcdef.log",
      "gta6-launch-00000000001700000000-0123456789abcdef0123456789abcdeg.log",
  };
  for (const auto& name : refused) EXPECT_FALSE(is_run_log_file_name(name)) << name;
  EXPECT_EQ(run_log_path("/root", host_log_name), std::filesystem::path("/root/data/logs") / host_log_name);
  // A name that would climb out of the log folder gives no path at all.
  EXPECT_FALSE(run_log_path("/root", "../x.log"));
}

TEST(RunLogs, OpeningRefusesFoldersLinksAndFilesWithSeveralNames) {
  TempDir dir;
  write_bytes(dir / "a.log", "abc");
  auto opened = open_run_log_checked(dir / "a.log");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 3u);
  EXPECT_FALSE(open_run_log_checked(dir.path()));
  std::filesystem::create_symlink(dir / "a.log", dir / "link.log");
  EXPECT_FALSE(open_run_log_checked(dir / "link.log"));
  std::filesystem::create_hard_link(dir / "a.log", dir / "second.log");
  // The same path opened above; the second hard link alone makes it refused, even under its first
  // name.
  auto twice = open_run_log_checked(dir / "a.log");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), invalid_log_file_text);
  auto missing = open_run_log_checked(dir / "none.log");
  ASSERT_FALSE(missing);
  // A missing file stays distinguishable from a refused one.
  EXPECT_TRUE(missing.error().is_not_found());
}

// A file identity: compact in the key order volume, file, created, read
// back equal, also from the array of its three values; an extra key, a
// missing value or a volume beyond 32 bits is refused.
TEST(FileIdentityRecord, WrittenInOrderAndReadStrictly) {
  // The volume is the largest 32-bit value, and the file number, 4294967296 + 2, would shrink to 2
  // if cut to 32 bits.
  const LogFileIdentity identity{4294967295u, 0x0000000100000002ull, 133000000000000000ull};
  const std::string text = write_identity_record(identity);
  EXPECT_EQ(text, R"({"volume":4294967295,"file":4294967298,"created":133000000000000000})");
  EXPECT_EQ(*read_identity_record(text), identity);
  EXPECT_EQ(*read_identity_record("[1,2,3]"), (LogFileIdentity{1, 2, 3}));
  // A repeated key is refused even though both values agree, and the array form needs all three
  // values.
  const char* refused[] = {
      R"({"volume":1,"file":2,"created":3,"extra":0})",
      R"({"volume":4294967296,"file":2,"created":3})",
      R"({"volume":1,"file":2})",
      R"({"volume":1,"file":2,"created":3,"file":2})",
      R"({"volume":-1,"file":2,"created":3})",
      "[1,2]",
  };
  for (const char* bad : refused) EXPECT_FALSE(read_identity_record(bad)) << bad;
  auto extra = read_identity_record(R"({"volume":1,"file":2,"created":3,"extra":0})");
  EXPECT_NE(extra.error().display().find("expected one of `volume`, `file`, `created`"), std::string::npos)
      << extra.error().display();
}

}  // namespace
}  // namespace ridod::blocks::logs
