#include "commands/community_mods/failure_records.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log/log_sink.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::community_mods {
namespace {

namespace stdfs = std::filesystem;

class FailureRecords : public ::testing::Test {
protected:
  FailureRecords() { log_ = &ridod::testing::fresh_log(); }

  std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void write_file(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  stdfs::path record_path() { return *mods_failure_record_path(dir_.path(), "pbz", root_); }
  std::string stored(const std::string& failure, const std::string& head = "") {
    const std::string start = head.empty() ? R"({"schema":1,"game":"pbz","installId":")" + mod_root_id(root_) + R"(",)"
                                           : head;
    return start + R"("failure":)" + failure + "}";
  }

  ridod::testing::TempDir dir_;
  stdfs::path root_ = "/games/VevidovORO";
  log::LogSink* log_ = nullptr;
};

TEST_F(FailureRecords, PathIsGameDashRootIdAndRefusesOddGameKeys) {
  const auto path = mods_failure_record_path(dir_.path(), "pbz", root_);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_.path() / "mods" / "failures" / ("pbz-" + mod_root_id(root_) + ".json"));
  EXPECT_EQ(mod_root_id(root_).size(), 16U);
  for (const char* game : {"", "p-bz", "pbz/..", "pbz ", "游戏"}) {
    auto refused = mods_failure_record_path(dir_.path(), game, root_);
    ASSERT_FALSE(refused) << game;
    EXPECT_EQ(refused.error().detail.message, std::optional<std::string>("Mod 失败记录游戏标识无效"));
  }
}

TEST_F(FailureRecords, WrittenRecordReadsBackAndMissingIsNone) {
  auto none = read_mods_failure_record_locked(dir_.path(), "pbz", root_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  LastFailure failure{"op-1", {"aa", "bb"}, Rollback::partial, "conflict", {"cc"}, "2026-01-01T10:00:00Z"};
  ASSERT_TRUE(write_mods_failure_record(dir_.path(), "pbz", root_, failure));
  EXPECT_EQ(read_file(record_path()), R"({"schema":1,"game":"pbz","installId":")" + mod_root_id(root_) +
                                          R"(","failure":{"opId":"op-1","modIds":["aa","bb"],"rollback":"partial",)"
                                          R"("reason":"conflict","relatedModIds":["cc"],"at":"2026-01-01T10:00:00Z"}})");
  auto back = read_mods_failure_record(dir_.path(), "pbz", root_);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, failure);
}

struct BadRecord {
  std::string name;
  std::string failure;  // the failure object; empty: `head` decides
  std::string head;
  bool accepted;
};

class FailureRecordFields : public FailureRecords, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(FailureRecordFields, InvalidOnesAreSetAsideAsBad) {
  const auto& c = GetParam();
  write_file(record_path(), stored(c.failure, c.head));
  clear_log_tail(*log_);
  auto read = read_mods_failure_record(dir_.path(), "pbz", root_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->has_value(), c.accepted);
  const auto bad = stdfs::path(record_path()).replace_extension("bad");
  EXPECT_EQ(stdfs::exists(bad), !c.accepted);
  EXPECT_EQ(stdfs::exists(record_path()), c.accepted);
  if (!c.accepted) {
    // The log redacts the user's folders: the line is matched up to the path.
    EXPECT_NE(log_->tail().find("[mods] failure record ignored at "),
              std::string::npos)
        << log_->tail();
  }
}

const std::string at = R"("at":"2026-01-01T10:00:00Z")";
std::string failure_with(const std::string& members) {
  return R"({"opId":"op","modIds":["aa"],"rollback":"clean",)" + members + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailureRecordFields,
    ::testing::Values(
        BadRecord{"Valid", failure_with(at), "", true},
        BadRecord{"NoReasonIsValid", failure_with(R"("reason":null,)" + at), "", true},
        BadRecord{"BlankSeparatorAndZ", failure_with(R"("at":"2026-01-01 10:00:00Z")"), "", true},
        BadRecord{"LowerT", failure_with(R"("at":"2026-01-01t10:00:00+08:00")"), "", true},
        // Records are stamped to the millisecond; those of older builds,
        // stamped to the nanosecond, still read.
        BadRecord{"MillisecondStamp", failure_with(R"("at":"2026-01-31T08:09:10.123Z")"), "", true},
        BadRecord{"NanosecondStamp", failure_with(R"("at":"2026-01-31T19:26:43.330654055Z")"), "", true},
        BadRecord{"DateOnly", failure_with(R"("at":"2026-01-01")"), "", false},
        BadRecord{"EmptyReason", failure_with(R"("reason":"",)" + at), "", false},
        BadRecord{"LongReason", failure_with(R"("reason":")" + std::string(129, 'r') + "\"," + at), "", false},
        BadRecord{"OpId161", R"({"opId":")" + std::string(161, 'o') + R"(","modIds":[],"rollback":"clean",)" + at + "}",
                  "", false},
        BadRecord{"OpId160", R"({"opId":")" + std::string(160, 'o') + R"(","modIds":[],"rollback":"clean",)" + at + "}",
                  "", true},
        BadRecord{"InvalidModId", R"({"opId":"op","modIds":["A"],"rollback":"clean",)" + at + "}", "", false},
        BadRecord{"InvalidRelatedId", failure_with(R"("relatedModIds":["-x"],)" + at), "", false},
        BadRecord{"Schema2", failure_with(at), R"({"schema":2,"game":"pbz","installId":"x",)", false},
        BadRecord{"OtherGame", failure_with(at), R"({"schema":1,"game":"gta6","installId":"x",)", false},
        BadRecord{"OtherRoot", failure_with(at), R"({"schema":1,"game":"pbz","installId":"0123456789abcdef",)", false},
        BadRecord{"NotJson", "{", "", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(FailureRecords, AnOlderSetAsideFileIsReplacedAndAFailedMoveIsLogged) {
  const auto bad = stdfs::path(record_path()).replace_extension("bad");
  write_file(bad, "old");
  write_file(record_path(), "not json");
  ASSERT_TRUE(read_mods_failure_record(dir_.path(), "pbz", root_));
  EXPECT_EQ(read_file(bad), "not json");

  // A folder where the set-aside file would go: the move fails, the record stays.
  stdfs::remove(bad);
  stdfs::create_directories(bad / "inside");
  write_file(record_path(), "still not json");
  clear_log_tail(*log_);
  auto read = read_mods_failure_record(dir_.path(), "pbz", root_);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(stdfs::exists(record_path()));
  EXPECT_NE(log_->tail().find("[mods] failure record quarantine failed at "),
            std::string::npos)
      << log_->tail();
}

TEST_F(FailureRecords, OversizeAndLinkedRecordsAreSetAside) {
  write_file(record_path(), stored(failure_with(at) + std::string(max_failure_record_bytes, ' ')));
  auto big = read_mods_failure_record(dir_.path(), "pbz", root_);
  ASSERT_TRUE(big);
  EXPECT_FALSE(*big);
  EXPECT_TRUE(stdfs::exists(stdfs::path(record_path()).replace_extension("bad")));

  ridod::testing::TempDir elsewhere;
  write_file(elsewhere.path() / "real.json", stored(failure_with(at)));
  stdfs::remove(stdfs::path(record_path()).replace_extension("bad"));
  stdfs::create_symlink(elsewhere.path() / "real.json", record_path());
  auto linked = read_mods_failure_record(dir_.path(), "pbz", root_);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
  EXPECT_TRUE(stdfs::exists(elsewhere.path() / "real.json"));
}

}  // namespace
}  // namespace ridod::community_mods
