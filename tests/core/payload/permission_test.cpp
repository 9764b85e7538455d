#include <gtest/gtest.h>

#include "core/payload/permission_approval.hpp"
#include "core/payload/permission_groups.hpp"

namespace ridod::payload {
namespace {

constexpr std::string_view fourteen =
    "expected one of `download_read`, `download`, `managed_read`, `managed_library`, `managed`, `save_read`, `save`, "
    "`save_cloud_read`, `save_cloud`, `config_read`, `config`, `logs_read`, `logs`, `cache`";

TEST(PermissionGroup, FourteenWordsInOrder) {
  const std::string_view words[] = {"download_read", "download", "managed_read", "managed_library", "managed",
                                    "save_read", "save", "save_cloud_read", "save_cloud", "config_read", "config",
                                    "logs_read", "logs", "cache"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    const auto group = static_cast<PermissionGroup>(i);
    SCOPED_TRACE(words[i]);
    EXPECT_EQ(permission_group_word(group), words[i]);
    std::string out;
    write_permission_group(group, out);
    EXPECT_EQ(out, "\"" + std::string(words[i]) + "\"");
    EXPECT_EQ(*read_permission_group(out), group);
    EXPECT_EQ(*read_permission_group(" \t\r\n{\"" + std::string(words[i]) + "\": null}"), group);
  }
}

TEST(PermissionGroup, ReadingRefusals) {
  struct Case {
    std::string_view text;
    std::string_view display;
  };
  const Case cases[] = {
      {R"("managedread")", "unknown variant `managedread`, " "expected one of `download_read`, `download`, "
                           "`managed_read`, `managed_library`, `managed`, `save_read`, `save`, `save_cloud_read`, "
                           "`save_cloud`, `config_read`, `config`, `logs_read`, `logs`, `cache` at line 1 column 13"},
      {R"({"save":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"save":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"save":null,"logs":null})", "expected value at line 1 column 12"},
      {R"({"save":null)", "EOF while parsing an object at line 1 column 12"},
      {R"({})", "expected value at line 1 column 2"},
      {R"("save)", "EOF while parsing a string at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"save":)", "EOF while parsing a value at line 1 column 8"},
      {"7", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto group = read_permission_group(c.text);
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().display(), c.display);
  }
  EXPECT_NE(std::string_view(cases[0].display).find(fourteen), std::string_view::npos);
  // The object form counts one level against the depth limit; the string
  // form takes none.
  for (int levels : {126, 127}) {
    SCOPED_TRACE(levels);
    json::TextReader object_form(R"({"cache":null})");
    json::TextReader string_form(R"("cache")");
    for (int i = 0; i < levels; ++i) {
      ASSERT_TRUE(object_form.enter());
      ASSERT_TRUE(string_form.enter());
    }
    auto group = json::read_text<PermissionGroup>(object_form);
    if (levels == 126) {
      ASSERT_TRUE(group);
      EXPECT_EQ(*group, PermissionGroup::cache);
    } else {
      ASSERT_FALSE(group);
      EXPECT_EQ(group.error().message(), "recursion limit exceeded");
    }
    EXPECT_TRUE(json::read_text<PermissionGroup>(string_form));
  }
}

Binding sample_binding() {
  return Binding{Scope{7, "gta6", "inst-1", std::nullopt}, 42, "host-a", 3, "rel-9", 11};
}

TEST(Binding, RoundTripAndDefaults) {
  const Binding binding = sample_binding();
  const auto text = *json::to_json_text(binding);
  EXPECT_EQ(text,
            R"({"scope":{"account":7,"game":"gta6","install":"inst-1"},"login":42,"host_instance":"host-a",)"
            R"("generation":3,"release_id":"rel-9","subject_revision":11})");
  EXPECT_EQ(*json::from_text<Binding>(text), binding);

  Binding bare = binding;
  bare.release_id.clear();
  bare.subject_revision.reset();
  const std::string_view bare_forms[] = {
      R"({"scope":{"account":7,"game":"gta6","install":"inst-1"},"login":42,"host_instance":"host-a","generation":3})",
      R"({"scope":{"account":7,"game":"gta6","install":"inst-1"},"login":42,"host_instance":"host-a","generation":3,)"
      R"("subject_revision":null,"note":{"x":1}})",
      R"([{"account":7,"game":"gta6","install":"inst-1"},42,"host-a",3])",
  };
  for (auto form : bare_forms) {
    SCOPED_TRACE(form);
    auto read = json::from_text<Binding>(form);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, bare);
  }
  EXPECT_NE(json::to_json_text(bare)->find(R"("release_id":"","subject_revision":null})"), std::string::npos);
}

TEST(Binding, RefusalsAndEquality) {
  auto no_generation =
      json::from_text<Binding>(R"({"scope":{"account":7,"game":"g","install":null},"login":1,"host_instance":"h"})");
  ASSERT_FALSE(no_generation);
  EXPECT_EQ(no_generation.error().message(), "missing field `generation`");
  auto big_generation = json::from_text<Binding>(
      R"({"scope":{"account":7,"game":"g","install":null},"login":1,"host_instance":"h","generation":4294967296})");
  ASSERT_FALSE(big_generation);
  EXPECT_EQ(big_generation.error().message(), "invalid value: integer `4294967296`, expected u32");

  Binding other = sample_binding();
  other.generation = 4;
  EXPECT_NE(other, sample_binding());
  other = sample_binding();
  other.scope.local_player = "p";
  EXPECT_NE(other, sample_binding());
  EXPECT_EQ(sample_binding(), sample_binding());
}

TEST(Approval, KeysInOrderAndWriterDefaultsToManaged) {
  const Approval approval{"0123456789abcdef0123456789abcdef", sample_binding(), "registration/abc",
                          UtcTime{1714552200, 0}, PermissionGroup::config};
  const auto text = *json::to_json_text(approval);
  EXPECT_EQ(text, R"({"plan_id":"0123456789abcdef0123456789abcdef","binding":)" + *json::to_json_text(sample_binding()) +
                      R"(,"fingerprint":"registration/abc","expires_at":"2024-05-01T08:30:00Z","writer":"config"})");
  EXPECT_EQ(*json::from_text<Approval>(text), approval);

  const std::string binding = *json::to_json_text(sample_binding());
  Approval managed = approval;
  managed.writer = PermissionGroup::managed;
  auto without_writer = json::from_text<Approval>(R"({"binding":)" + binding +
                                                  R"(,"plan_id":"0123456789abcdef0123456789abcdef","extra":1,)"
                                                  R"("fingerprint":"registration/abc","expires_at":"2024-05-01T10:30:00+02:00"})");
  ASSERT_TRUE(without_writer) << without_writer.error().display();
  EXPECT_EQ(*without_writer, managed);
  auto array = json::from_text<Approval>(R"(["0123456789abcdef0123456789abcdef",)" + binding +
                                         R"(,"registration/abc","2024-05-01T08:30:00Z"])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, managed);
}

TEST(Approval, Refusals) {
  const std::string binding = *json::to_json_text(sample_binding());
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"plan_id":"p","binding":)" + binding + R"(,"fingerprint":"f"})", "missing field `expires_at`"},
      {R"({"plan_id":"p","plan_id":"q"})", "duplicate field `plan_id`"},
      {R"({"plan_id":"p","binding":)" + binding + R"(,"fingerprint":"f","expires_at":"soon"})",
       "input contains invalid characters"},
      {R"({"plan_id":"p","binding":)" + binding + R"(,"fingerprint":"f","expires_at":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"plan_id":"p","binding":)" + binding + R"(,"fingerprint":"f","expires_at":"2024-05-01T08:30:00Z","writer":"admin"})",
       "unknown variant `admin`, expected one of `download_read`, `download`, `managed_read`, `managed_library`, "
       "`managed`, `save_read`, `save`, `save_cloud_read`, `save_cloud`, `config_read`, `config`, `logs_read`, `logs`, "
       "`cache`"},
      {R"(["p",)" + binding + R"(,"f"])", "invalid length 3, expected struct Approval with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = json::from_text<Approval>(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ridod::payload
