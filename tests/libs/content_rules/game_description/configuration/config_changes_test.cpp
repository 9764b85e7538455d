#include "content_rules/game_description/configuration/config_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content_rules/json_documents.hpp"
#include "support/temp_dir.hpp"
#include "libs/content_rules/rules_fixture.hpp"

namespace ridod::content_rules {
namespace {

using ridod::testing::parse;

ConfigKey key_with(std::string keyId, std::string section, std::string name, std::string_view domain) {
  ConfigKey key;
  key.keyId = std::move(keyId);
  key.section = std::move(section);
  key.name = std::move(name);
  key.domain = parse(domain);
  return key;
}

// The settings file with a numeric, a boolean, a text and a directory key.
ConfigFile settings_file() {
  ConfigFile file;
  file.configId = "settings";
  file.rootId = ConfigRoot::dataRoot;
  file.relativePath = std::string(settings_file_path);
  file.keys.push_back(key_with("fps", "Graphics", "fps", R"({"kind":"integer","min":0,"max":240})"));
  ConfigKey vsync = key_with("vsync", "Graphics", "vsync", R"({"kind":"boolean"})");
  vsync.canRemove = true;
  file.keys.push_back(vsync);
  file.keys.push_back(key_with("theme", "Ui", "theme", R"({"kind":"enum","allowedValues":["dark; night","light"]})"));
  ConfigKey cache = key_with("cache", "Graphics", "pipeline_cache_dir", R"({"kind":"enum","allowedValues":["default"]})");
  cache.directory = true;
  file.keys.push_back(cache);
  return file;
}

const DirectoryChoices choices = {{"fast", "D:\\Cache"}, {"slow", "E:\\Slow Cache"}};

TEST(ConfigValues, Interpretation) {
  const ConfigKey either = key_with(
      "k", "", "k", R"({"kind":"union","variants":[{"kind":"boolean"},{"kind":"integer","min":0,"max":1}]})");
  EXPECT_EQ(interpret_config_value(either, "1", {}), std::nullopt);
  EXPECT_EQ(interpret_config_value(either, "true", {}), json::Value(true));

  const ConfigKey flag = key_with("k", "", "k", R"({"kind":"boolean"})");
  EXPECT_EQ(interpret_config_value(flag, "true", {}), json::Value(true));
  EXPECT_EQ(interpret_config_value(flag, "0", {}), json::Value(false));
  EXPECT_EQ(interpret_config_value(flag, "TRUE", {}), std::nullopt);

  const ConfigKey number = key_with("k", "", "k", R"({"kind":"number","min":0,"max":2})");
  EXPECT_EQ(interpret_config_value(number, "0.5", {}), json::Value(0.5));
  EXPECT_EQ(interpret_config_value(number, "1e0", {}), json::Value(1.0));
  EXPECT_EQ(interpret_config_value(number, ".5", {}), std::nullopt);
  EXPECT_EQ(interpret_config_value(number, "01", {}), std::nullopt);

  ConfigKey binding = key_with("k", "", "k", R"({"kind":"string","format":"keyBinding","allowNone":true})");
  binding.bindingKeys = {"Space"};
  EXPECT_EQ(interpret_config_value(binding, "Unbound", {}), json::Value("none"));
  EXPECT_EQ(interpret_config_value(binding, "NONE", {}), json::Value("none"));
  EXPECT_EQ(interpret_config_value(binding, "Space", {}), json::Value("Space"));
  EXPECT_EQ(interpret_config_value(binding, "0x20", {}), json::Value("0x20"));
  EXPECT_EQ(interpret_config_value(binding, "Enter", {}), std::nullopt);
  const ConfigKey strict_binding = key_with("k", "", "k", R"({"kind":"string","format":"keyBinding"})");
  EXPECT_EQ(interpret_config_value(strict_binding, "Unbound", {}), std::nullopt);

  const ConfigKey cache = settings_file().keys[3];
  EXPECT_EQ(interpret_config_value(cache, "d:\\cache", choices), json::Value("fast"));
  EXPECT_EQ(interpret_config_value(cache, "default", choices), json::Value("default"));
  EXPECT_EQ(interpret_config_value(cache, "F:\\Elsewhere", choices), std::nullopt);
}

TEST(ConfigValues, Rendering) {
  const ConfigFile file = settings_file();
  EXPECT_EQ(render_config_value(file.keys[1], json::Value(true)), "1");
  EXPECT_EQ(render_config_value(file.keys[1], json::Value(false)), "0");
  EXPECT_EQ(render_config_value(file.keys[0], json::Value(120)), "120");
  EXPECT_EQ(render_config_value(file.keys[0], json::Value(300)), std::nullopt);
  EXPECT_EQ(render_config_value(file.keys[2], json::Value("light")), "light");
  EXPECT_EQ(render_config_value(file.keys[2], json::Value("blue")), std::nullopt);
  const ConfigKey half = key_with("k", "", "k", R"({"kind":"number","min":0,"max":1,"step":0.25})");
  EXPECT_EQ(render_config_value(half, json::Value(0.5)), "0.5");
  const ConfigKey literal_array =
      key_with("k", "", "k", R"({"kind":"union","variants":[{"kind":"literal","value":"off"}]})");
  EXPECT_EQ(render_config_value(literal_array, json::Value("off")), "off");
  EXPECT_EQ(render_config_value(literal_array, json::Value(json::Array{})), std::nullopt);
}

ConfigChangeRequest request(std::initializer_list<std::pair<const std::string, json::Value>> items) {
  return ConfigChangeRequest(items);
}

TEST(ConfigChanges, AppliesSeveralKeysAndKeepsTheRest) {
  const ConfigFile file = settings_file();
  const std::string before = "; game settings\r\n[Graphics]\r\nfps = 60 ; cap\r\nvsync=0\r\n\r\n[Ui]\r\n";
  auto applied = apply_config_changes(
      file, before,
      request({{"vsync", json::Value(true)}, {"fps", json::Value(144)}, {"theme", json::Value("dark; night")},
               {"cache", json::Value("slow")}}),
      {}, choices);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->bytes,
            "; game settings\r\n[Graphics]\r\nfps = 144 ; cap\r\nvsync=1\r\n\r\n"
            "pipeline_cache_dir = E:\\Slow Cache\r\n[Ui]\r\ntheme = \"dark; night\"\r\n");
  ASSERT_EQ(applied->changes.size(), 4u);
  // Requested keys are taken in keyId order.
  EXPECT_EQ(applied->changes[0], (KeyChange{"settings", "cache", std::nullopt, json::Value("slow")}));
  EXPECT_EQ(applied->changes[1], (KeyChange{"settings", "fps", json::Value(60), json::Value(144)}));
  EXPECT_EQ(applied->changes[2], (KeyChange{"settings", "theme", std::nullopt, json::Value("dark; night")}));
  EXPECT_EQ(applied->changes[3], (KeyChange{"settings", "vsync", json::Value(false), json::Value(true)}));
  EXPECT_EQ(applied->history.at("fps"), (KeyHistory{IniNameValue{"fps", "60"}, IniNameValue{"fps", "144"}}));
  EXPECT_EQ(applied->history.at("theme"), (KeyHistory{std::nullopt, IniNameValue{"theme", "\"dark; night\""}}));
  EXPECT_EQ(applied->history.at("cache"),
            (KeyHistory{std::nullopt, IniNameValue{"pipeline_cache_dir", "E:\\Slow Cache"}}));
}

TEST(ConfigChanges, SameValueChangesNothing) {
  const ConfigFile file = settings_file();
  const std::string before = "[Graphics]\nfps = 60\n";
  const KeyHistoryMap history = {{"fps", KeyHistory{IniNameValue{"fps", "30"}, IniNameValue{"fps", "60"}}}};
  auto applied = apply_config_changes(file, before, request({{"fps", json::Value(60)}}), history, {});
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->bytes, before);
  EXPECT_TRUE(applied->changes.empty());
  EXPECT_EQ(applied->history, history);
}

TEST(ConfigChanges, RefusedRequests) {
  const ConfigFile file = settings_file();
  ConfigFile with_template = file;
  with_template.template_text = "[Graphics]\r\nfps = 60\r\n";
  struct Case {
    const char* what;
    const ConfigFile* file;
    std::optional<std::string> bytes;
    ConfigChangeRequest request;
    ApplyFailure failure;
  };
  const std::string good = "[Graphics]\nfps = 60\nvsync = 1\n";
  const std::vector<Case> cases = {
      {"empty request", &file, good, {}, ApplyFailure::invalid},
      {"unknown key", &file, good, request({{"nope", json::Value(1)}}), ApplyFailure::invalid},
      {"outside the domain", &file, good, request({{"fps", json::Value(241)}}), ApplyFailure::invalid},
      {"not representable", &file, good, request({{"fps", json::Value(json::Array{})}}), ApplyFailure::invalid},
      {"removal not allowed", &file, good, request({{"fps", json::Value()}}), ApplyFailure::invalid},
      {"directory choice not offered", &file, good, request({{"cache", json::Value("other")}}),
       ApplyFailure::invalid},
      {"directory value not a string", &file, good, request({{"cache", json::Value(1)}}), ApplyFailure::invalid},
      {"no file and no template", &file, std::nullopt, request({{"fps", json::Value(30)}}), ApplyFailure::read_only},
      {"file does not parse", &file, std::string("[Graphics\nfps=1\n"), request({{"fps", json::Value(30)}}),
       ApplyFailure::parse_error},
      {"key twice in the file", &file, std::string("[Graphics]\nfps=1\nfps=2\n"),
       request({{"fps", json::Value(30)}}), ApplyFailure::parse_error},
      {"current value means nothing", &file, std::string("[Graphics]\nfps=fast\n"),
       request({{"fps", json::Value(30)}}), ApplyFailure::parse_error},
      {"failure on the second key", &with_template, good,
       request({{"fps", json::Value(30)}, {"vsync", json::Value("yes")}}), ApplyFailure::invalid},
  };
  for (const auto& c : cases) {
    auto applied = apply_config_changes(*c.file, c.bytes, c.request, {}, choices);
    ASSERT_FALSE(applied) << c.what;
    EXPECT_EQ(applied.error(), c.failure) << c.what;
  }
}

TEST(ConfigChanges, StartsFromTheTemplateAndRemoves) {
  ConfigFile file = settings_file();
  file.template_text = "[Graphics]\r\nfps = 60\r\n";
  auto created = apply_config_changes(file, std::nullopt, request({{"vsync", json::Value(false)}}), {}, {});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->bytes, "[Graphics]\r\nfps = 60\r\nvsync = 0\r\n");

  auto removed = apply_config_changes(file, created->bytes, request({{"vsync", json::Value()}}), created->history, {});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->bytes, "[Graphics]\r\nfps = 60\r\n");
  ASSERT_EQ(removed->changes.size(), 1u);
  EXPECT_EQ(removed->changes[0], (KeyChange{"settings", "vsync", json::Value(false), std::nullopt}));
  // The program added the key and removed it again: nothing to put back.
  EXPECT_EQ(removed->history.at("vsync"), (KeyHistory{std::nullopt, std::nullopt}));

  auto absent = apply_config_changes(file, removed->bytes, request({{"vsync", json::Value()}}), {}, {});
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->bytes, removed->bytes);
  EXPECT_TRUE(absent->changes.empty());
}

TEST(ConfigChanges, HistoryFollowsTheProgramsOwnWrites) {
  const ConfigFile file = settings_file();
  testing::TempDir dir;
  const auto path = dir / "7952987A" / "settings.ini";
  testing::write_bytes(path, "[Graphics]\nfps = 1\n");

  // The program sets 2, then 3: the original stays 1.
  KeyHistoryMap history;
  for (int value : {2, 3}) {
    auto applied = apply_config_changes(file, testing::read_bytes(path), request({{"fps", json::Value(value)}}),
                                        history, {});
    ASSERT_TRUE(applied);
    testing::write_bytes(path, applied->bytes);
    history = applied->history;
  }
  EXPECT_EQ(history.at("fps"), (KeyHistory{IniNameValue{"fps", "1"}, IniNameValue{"fps", "3"}}));

  // The player edits the file by hand: a restore leaves the key alone.
  testing::write_bytes(path, "[Graphics]\nfps = 5\n");
  auto restored = restore_recorded_values(file, testing::read_bytes(path), history, {});
  EXPECT_EQ(restored.bytes, "[Graphics]\nfps = 5\n");
  EXPECT_TRUE(restored.changes.empty());
  ASSERT_EQ(restored.kept.size(), 1u);
  EXPECT_EQ(restored.kept[0], (Kept{"settings", "fps", KeepReason::changed}));
  EXPECT_EQ(restored.history, history);

  // The next change records the hand-edited 5 as the new original.
  auto applied = apply_config_changes(file, testing::read_bytes(path), request({{"fps", json::Value(6)}}), history, {});
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->history.at("fps"), (KeyHistory{IniNameValue{"fps", "5"}, IniNameValue{"fps", "6"}}));
  testing::write_bytes(path, applied->bytes);

  auto back = restore_recorded_values(file, testing::read_bytes(path), applied->history, {});
  EXPECT_EQ(back.bytes, "[Graphics]\nfps = 5\n");
  ASSERT_EQ(back.changes.size(), 1u);
  EXPECT_EQ(back.changes[0], (KeyChange{"settings", "fps", json::Value(6), json::Value(5)}));
  EXPECT_TRUE(back.kept.empty());
  EXPECT_TRUE(back.history.empty());
}

TEST(ConfigChanges, RestoringKeys) {
  const ConfigFile file = settings_file();
  const std::string bytes = "[Graphics]\nfps = 90\nvsync = 1 ; added\n";
  const KeyHistory added{std::nullopt, IniNameValue{"vsync", "1"}};
  auto removed = restore_config_key(file, bytes, "vsync", added, {});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->bytes, "[Graphics]\nfps = 90\n; added\n");
  EXPECT_EQ(removed->change, (KeyChange{"settings", "vsync", json::Value(true), std::nullopt}));

  struct Case {
    const char* what;
    std::optional<std::string> bytes;
    std::string keyId;
    KeyHistory history;
    KeepReason reason;
  };
  const std::vector<Case> cases = {
      {"key no longer declared", bytes, "gone", added, KeepReason::read_only},
      {"no file", std::nullopt, "vsync", added, KeepReason::changed},
      {"file does not parse", std::string("[Graphics\n"), "vsync", added, KeepReason::parse_error},
      {"key now ambiguous", std::string("[Graphics]\nvsync=1\nvsync=1\n"), "vsync", added, KeepReason::parse_error},
      {"removed by someone else", std::string("[Graphics]\n"), "vsync", added, KeepReason::changed},
      {"added by someone else", bytes, "fps", KeyHistory{IniNameValue{"fps", "60"}, std::nullopt},
       KeepReason::changed},
      {"current value means nothing", std::string("[Graphics]\nfps = x\n"), "fps",
       KeyHistory{IniNameValue{"fps", "60"}, IniNameValue{"fps", "x"}}, KeepReason::read_only},
      {"original means nothing", bytes, "fps", KeyHistory{IniNameValue{"fps", "fast"}, IniNameValue{"fps", "90"}},
       KeepReason::read_only},
  };
  for (const auto& c : cases) {
    auto restored = restore_config_key(file, c.bytes, c.keyId, c.history, {});
    ASSERT_FALSE(restored) << c.what;
    EXPECT_EQ(restored.error(), c.reason) << c.what;
  }

  // Several keys: the restorable ones go back, the others are kept.
  const KeyHistoryMap history = {
      {"fps", KeyHistory{IniNameValue{"fps", "60"}, IniNameValue{"fps", "90"}}},
      {"theme", KeyHistory{std::nullopt, IniNameValue{"theme", "light"}}},
      {"vsync", added},
  };
  auto all = restore_recorded_values(file, bytes, history, {});
  EXPECT_EQ(all.bytes, "[Graphics]\nfps = 60\n; added\n");
  ASSERT_EQ(all.changes.size(), 2u);
  EXPECT_EQ(all.changes[0], (KeyChange{"settings", "fps", json::Value(90), json::Value(60)}));
  EXPECT_EQ(all.changes[1].keyId, "vsync");
  ASSERT_EQ(all.kept.size(), 1u);
  EXPECT_EQ(all.kept[0], (Kept{"settings", "theme", KeepReason::changed}));
  EXPECT_EQ(all.history.size(), 1u);
  EXPECT_TRUE(all.history.contains("theme"));

  auto nothing = restore_recorded_values(file, std::nullopt, history, {});
  EXPECT_EQ(nothing.bytes, "");
  EXPECT_EQ(nothing.kept.size(), 3u);
  EXPECT_EQ(nothing.history, history);
}

}  // namespace
}  // namespace ridod::content_rules
