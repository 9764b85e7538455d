// The save `Source` as a table of texts (every variant, both forms, every
// refusal) and the rejection value of the local save commands.
#include "core/payload/save_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/payload/value_text.hpp"

namespace ridod::payload {
namespace {

using testing::parse;
namespace s = source;

struct ReadCase {
  std::string text;
  Source expected;
};

TEST(SaveSource, EveryVariantReadsFromObjectAndArrayAndWritesBack) {
  const std::vector<ReadCase> cases = {
      {R"({"kind":"snapshot","snapshotId":"s1"})", {s::Snapshot{"s1"}}},
      {R"({"kind":"rename","slotId":"slot","displayName":"名字"})", {s::Rename{"slot", "名字"}}},
      {R"({"kind":"import","sourceId":"src"})", {s::Import{"src"}}},
      {R"({"kind":"import"})", {s::Import{std::nullopt}}},
      {R"({"kind":"library","artifactId":"art"})", {s::Library{"art"}}},
      {R"({"kind":"exit_experience"})", {s::ExitExperience{}}},
      {R"({"kind":"profile_create","displayName":"Main"})", {s::ProfileCreate{"Main"}}},
      {R"({"kind":"profile_switch","scope":"p2"})", {s::ProfileSwitch{"p2"}}},
      {R"({"kind":"trainer_sandbox"})", {s::TrainerSandbox{}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_source(c.text).value(), c.expected) << c.text;
    EXPECT_EQ(read_source_value(parse(c.text)).value(), c.expected) << c.text;
    EXPECT_EQ(write_source(c.expected), c.text);
  }
  // The tag may stand anywhere among the members.
  EXPECT_EQ(read_source(R"({"displayName":"n","kind":"rename","slotId":"x"})").value(), (Source{s::Rename{"x", "n"}}));
  // Array form: the tag, then the fields in order.
  EXPECT_EQ(read_source(R"(["rename","x","n"])").value(), (Source{s::Rename{"x", "n"}}));
  EXPECT_EQ(read_source(R"(["snapshot","s1"])").value(), (Source{s::Snapshot{"s1"}}));
  EXPECT_EQ(read_source(R"(["trainer_sandbox"])").value(), (Source{s::TrainerSandbox{}}));
}

TEST(SaveSource, VariantsWithoutFieldsIgnoreOtherMembers) {
  EXPECT_EQ(read_source(R"({"kind":"exit_experience","extra":1})").value(), (Source{s::ExitExperience{}}));
  EXPECT_EQ(read_source(R"({"kind":"trainer_sandbox","snapshotId":"a","x":[1]})").value(),
            (Source{s::TrainerSandbox{}}));
}

struct RefusalCase {
  std::string text;
  std::string error;  // without the position the text reader adds
};

TEST(SaveSource, Refusals) {
  const std::string tags =
      "`snapshot`, `rename`, `import`, `library`, `exit_experience`, `profile_create`, `profile_switch`, "
      "`trainer_sandbox`";
  const std::vector<RefusalCase> cases = {
      {R"({"kind":"snapshot","snapshotId":"a","extra":1})", "unknown field `extra`, expected `snapshotId`"},
      {R"({"kind":"snapshot"})", "missing field `snapshotId`"},
      {R"({"snapshotId":"a"})", "missing field `kind`"},
      {R"({"kind":"rename","slotId":"a"})", "missing field `displayName`"},
      {R"({"kind":"rename","slotId":"a","displayName":"b","snapshotId":"c"})",
       "unknown field `snapshotId`, expected `slotId` or `displayName`"},
      {R"({"kind":"snapshot","snapshotId":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"backup"})", "unknown variant `backup`, expected one of " + tags},
      {R"({"kind":"Snapshot","snapshotId":"a"})", "unknown variant `Snapshot`, expected one of " + tags},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum Source"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Source"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Source"},
      {R"("snapshot")", R"(invalid type: string "snapshot", expected internally tagged enum Source)"},
  };
  for (const auto& c : cases) {
    auto from_value = read_source_value(parse(c.text));
    ASSERT_FALSE(from_value) << c.text;
    EXPECT_EQ(from_value.error().display(), c.error) << c.text;
    auto from_text = read_source(c.text);
    ASSERT_FALSE(from_text) << c.text;
    EXPECT_TRUE(from_text.error().display().starts_with(c.error)) << from_text.error().display();
  }
}

TEST(SaveSource, AMemberMetTwiceIsRefusedInText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"snapshot","snapshotId":"a","snapshotId":"b"})", "duplicate field `snapshotId`"},
      {R"({"kind":"snapshot","kind":"rename","snapshotId":"a"})", "duplicate field `kind`"},
      // Also for a variant that ignores other members.
      {R"({"kind":"exit_experience","x":1,"x":2})", "duplicate field `x`"},
  };
  for (const auto& [text, error] : cases) {
    auto read = read_source(text);
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().display().starts_with(error + " at line 1 column ")) << read.error().display();
  }
}

TEST(SaveSource, InsideARequestRecord) {
  // What the import request reads in its "source" member.
  auto args = parse(R"({"installId":"i1","source":{"kind":"library","artifactId":"a"}})");
  auto read = json::read_argument<Source>(&args, "block_preview_save", "source");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Source{s::Library{"a"}}));
}

TEST(LocalSaveFailure, ObjectAndRejectionText) {
  const LocalSaveFailure busy{TaskError::busy, "本机存档操作未完成"};
  const auto object = write_local_save_failure_value(busy);
  EXPECT_EQ(json::to_json_text(object).value(), R"({"code":"busy","message":"本机存档操作未完成"})");
  const auto rejection = local_save_rejection(busy);
  ASSERT_TRUE(rejection.is_string());
  EXPECT_EQ(rejection.as_string(), R"({"code":"busy","message":"本机存档操作未完成"})");
  // The rejection is itself a JSON string value holding that text.
  EXPECT_EQ(json::to_json_text(rejection).value(), R"("{\"code\":\"busy\",\"message\":\"本机存档操作未完成\"}")");
  EXPECT_EQ(json::from_text<LocalSaveFailure>(rejection.as_string()).value(), busy);

  const std::vector<std::pair<TaskError, std::string>> codes = {
      {TaskError::invalid_params, "invalid_params"}, {TaskError::not_permitted, "not_permitted"},
      {TaskError::unavailable, "unavailable"},       {TaskError::failed, "failed"},
      {TaskError::not_installed, "not_installed"},
  };
  for (const auto& [code, word] : codes) {
    EXPECT_EQ(local_save_rejection({code, "m"}).as_string(), R"({"code":")" + word + R"(","message":"m"})");
  }
  EXPECT_FALSE(json::from_text<LocalSaveFailure>(R"({"code":"nope","message":"m"})"));
}

}  // namespace
}  // namespace ridod::payload
