// The capped record reader over real files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/record_file.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::json::record_file_test {

// Whole records are compared with this equality in the quarantine test, so a returned fallback can
// be told from a record read off disk.
struct Pointer {
  std::string run;
  bool operator==(const Pointer&) const = default;
};
const RecordForm<Pointer>& json_record(Tag<Pointer>) {
  // The form is built on the first call and kept for the process, so the returned reference stays
  // valid.
  static const auto declared = RecordForm<Pointer>("Pointer").field("run", &Pointer::run);
  return declared;
}

// Folds three outcomes into one string: a failure gives its message, success with an empty
// optional gives "<absent>", and success with a value gives "<record>". The contents of the record
// are not checked here.
std::string failure_of(const std::filesystem::path& path, std::optional<std::uint64_t> cap) {
  auto result = read_capped_json_record<Pointer>(path, cap);
  if (result) return *result ? "<record>" : "<absent>";
  return record_failure_text(result.error());
}

TEST(CappedRecordReader, CapIsInclusive) {
  ridod::testing::TempDir dir;
  const auto path = dir / "latest.json";
  std::string text = R"({"run":")";
  // The opening text is 8 bytes and the closing quote and brace are 2, so 246 fill characters
  // bring the file to exactly 256.
  text += std::string(256 - text.size() - 2, 'x') + "\"}";
  ASSERT_EQ(text.size(), 256u);
  ridod::testing::write_bytes(path, text);
  EXPECT_EQ(failure_of(path, 256), "<record>");
  // A trailing space is legal JSON, so at 257 bytes the cap is the one thing that can refuse this
  // file.
  ridod::testing::write_bytes(path, text + " ");
  EXPECT_EQ(failure_of(path, 256), "JSON exceeds 256 bytes");
  EXPECT_EQ(failure_of(path, std::nullopt), "<record>");
  // The largest cap means no practical cap; one past it must not wrap to an empty read.
  EXPECT_EQ(failure_of(path, UINT64_MAX), "<record>");
}

TEST(CappedRecordReader, MessagesPerKindOfBreakage) {
  ridod::testing::TempDir dir;
  const auto path = dir / "r.json";
  // Columns count from 1 and point at the last byte read. In the second row the key "extra" fills
  // columns 12 to 18, so the unknown key is refused at its closing quote, before its value.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"run":"a","extra":1})", "invalid JSON record shape at line 1 column 18"},
      {"{\n\"run\":5}", "invalid JSON record shape at line 2 column 7"},
      {R"({"run":"a"} x)", "trailing characters at line 1 column 13"},
      {R"({"run":)", "EOF while parsing a value at line 1 column 7"},
  };
  for (const auto& [text, message] : cases) {
    ridod::testing::write_bytes(path, text);
    EXPECT_EQ(failure_of(path, 1024), message) << text;
  }
  EXPECT_EQ(failure_of(dir / "missing.json", 1024), "<absent>");
}

TEST(CappedRecordReader, QuarantiningVariant) {
  ridod::testing::TempDir dir;
  const auto path = dir / "consent-state.json";
  std::vector<std::pair<std::string, std::string>> moved;
  // This step records the call and reports success but moves nothing, so the broken file is still
  // there for the next read.
  const QuarantineStep step = [&](const std::filesystem::path& p, std::string_view reason) -> Result<void, std::string> {
    moved.emplace_back(p.string(), std::string(reason));
    return ok;
  };
  // No file in this test holds this text, so getting it back proves the fallback was used.
  const Pointer empty{"<empty>"};

  // Missing: the empty record, nothing moved.
  EXPECT_EQ(*read_capped_json_record<Pointer>(path, 65536, true, step, empty), empty);
  EXPECT_TRUE(moved.empty());

  // Broken without the flag: the empty record, the file stays.
  ridod::testing::write_bytes(path, "");
  EXPECT_EQ(*read_capped_json_record<Pointer>(path, 65536, false, step, empty), empty);
  EXPECT_TRUE(moved.empty());

  // Broken with the flag: moved aside with the message as the reason.
  EXPECT_EQ(*read_capped_json_record<Pointer>(path, 65536, true, step, empty), empty);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].second, "EOF while parsing a value at line 1 column 0");

  // A failing quarantine step is the failure.
  const QuarantineStep failing = [](const std::filesystem::path&, std::string_view) -> Result<void, std::string> {
    // The empty file is still on disk, so the reader reaches this step and must return its text
    // instead of the fallback record.
    return fail(std::string("cannot move"));
  };
  EXPECT_EQ(read_capped_json_record<Pointer>(path, 65536, true, failing, empty).error(), "cannot move");

  ridod::testing::write_bytes(path, R"({"run":"r"})");
  EXPECT_EQ(*read_capped_json_record<Pointer>(path, 65536, true, step, empty), Pointer{"r"});
}

TEST(CappedRecordReader, LockedFileIsAnIoFailureNeverQuarantined) {
  ridod::testing::TempDir dir;
  const auto path = dir / "ledger.json";
  // An object without "run" is itself a broken record. Had the open succeeded, the second reader
  // would have had a reason to call the step.
  ridod::testing::write_bytes(path, "{}");
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::open_read, path, 33, 2);
  auto plain = read_capped_json_record<Pointer>(path, 1024);
  ASSERT_FALSE(plain);
  ASSERT_TRUE(std::holds_alternative<IoError>(plain.error()));
  EXPECT_EQ(std::get<IoError>(plain.error()).os_code(), 33);
  bool called = false;
  const QuarantineStep step = [&](const std::filesystem::path&, std::string_view) -> Result<void, std::string> {
    called = true;
    return ok;
  };
  // This overload fails with a plain string where the one above fails with a typed error, so the
  // code 33 is looked for inside the text.
  auto quarantining = read_capped_json_record<Pointer>(path, 1024, true, step);
  ASSERT_FALSE(quarantining);
  EXPECT_NE(quarantining.error().find("(os error 33)"), std::string::npos);
  EXPECT_FALSE(called);
}

}  // namespace ridod::json::record_file_test
