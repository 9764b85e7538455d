// The forms of the localization record commands, as the front end's tests
// fake them: written here by the commands the program registers, over the
// records file of a temporary home, into tests/wire (see
// support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"
#include "program/reports/compose.hpp"
#include "program/support/program_fixture.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::program {
namespace {

using ridod::testing::wire::RecordedForms;

class RecordsWireForms : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(register_reports_feature(fx.context())); }

  json::Value answer_of(const std::string& command, const std::string& args, bool expected_ok = true) {
    const auto reply = fx.call(command, args);
    EXPECT_EQ(reply.ok, expected_ok) << command << ": " << json::to_canonical_text(reply.value);
    return reply.value;
  }
  // A found record with its install time, which is the moment of the save,
  // held at one second so that the record stays one text.
  json::Value found(const std::string& path) {
    auto record = answer_of("find_localization_record_by_path", R"({"gameKey":"lostark","installPath":")" + path + R"("})");
    if (auto* installed = record.is_object() ? record.as_object().find("installedAt") : nullptr) {
      EXPECT_TRUE(installed->is_number());
      *installed = json::Value(1'767'139'200);
    }
    return record;
  }

  testing::ProgramFixture fx;
};

constexpr std::string_view ids = R"("serverRegionId":2,"platformId":1,"languageId":3,"fontId":4)";

TEST_F(RecordsWireForms, RecordsAreSavedFoundAndDeleted) {
  const std::string save_zip = std::string(R"({"gameKey":"lostark",)") + std::string(ids) +
                               R"(,"version":"1.2.0","installPath":"D:/Games/LOST ARK","releaseAt":1767000000,"method":"zip"})";
  const std::string save_plain = std::string(R"({"gameKey":"lostark","serverRegionId":5,"platformId":1,"languageId":3,"fontId":0,)") +
                                 R"("version":"1.1.0","installPath":"E:/LOST ARK","releaseAt":0,"method":null})";
  const auto saved = answer_of("save_localization_record", save_zip);
  answer_of("save_localization_record", save_plain);
  EXPECT_TRUE(RecordedForms::command("save_localization_record")
                  .answer("saved", saved)
                  .error("missingVersion",
                         answer_of("save_localization_record", R"({"gameKey":"lostark",)" + std::string(ids) + "}", false))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("find_localization_record_by_path")
                  .answer("foundWithMethod", found("D:/Games/LOST ARK"))
                  .answer("found", found("E:/LOST ARK"))
                  .answer("none", found("F:/Elsewhere"))
                  .error("missingPath", answer_of("find_localization_record_by_path", R"({"gameKey":"lostark"})", false))
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("delete_localization_record")
                  .answer("deleted", answer_of("delete_localization_record", R"({"gameKey":"lostark",)" + std::string(ids) + "}"))
                  .error("missingIds", answer_of("delete_localization_record", R"({"gameKey":"lostark"})", false))
                  .matches_checked_in());
  EXPECT_TRUE(found("D:/Games/LOST ARK").is_null()) << "the deleted record is still found";
}

}  // namespace
}  // namespace ridod::program
