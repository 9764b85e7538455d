#include "content_rules/game_description/configuration/config_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "content_rules/game_description/configuration/ini/ini_document.hpp"
#include "content_rules/identifier_rules.hpp"
#include "content_rules/json_documents.hpp"
#include "libs/content_rules/rules_fixture.hpp"

namespace ridod::content_rules {
namespace {

using ridod::testing::parse;

std::string failure_text(const JsonReadFailure& failure) {
  return format_json_error_path(failure.path) + ": " + failure.message;
}

TEST(ConfigKeyNames, RuleIdentifier) {
  for (const std::string& good : std::vector<std::string>{"fps_limit", "UI-Scale2", "9x", "a", std::string(64, 'k')}) {
    EXPECT_TRUE(is_valid_rule_id(good)) << good;
  }
  for (const std::string& bad : std::vector<std::string>{"", "_x", "-x", "a.b", "a b", "größe", "x\n", std::string(65, 'k')}) {
    EXPECT_FALSE(is_valid_rule_id(bad)) << bad;
  }
  EXPECT_TRUE(config_key_names_clash("Width", "wIDTH"));
  EXPECT_FALSE(config_key_names_clash("Width", "Width2"));
}

TEST(ConfigRecords, KeyInBothForms) {
  auto object = read_config_key(parse(R"({"keyId":"fov","section":"","name":"Fov","domain":{"kind":"boolean"}})"));
  ASSERT_TRUE(object) << failure_text(object.error());
  EXPECT_EQ(object->keyId, "fov");
  EXPECT_EQ(object->name, "Fov");
  EXPECT_EQ(object->domain, parse(R"({"kind":"boolean"})"));
  EXPECT_FALSE(object->canRemove);
  EXPECT_TRUE(object->aliases.empty());
  EXPECT_TRUE(object->bindingKeys.empty());
  EXPECT_FALSE(object->directory);

  auto short_array = read_config_key(parse(R"(["fov","","Fov",{"kind":"boolean"}])"));
  ASSERT_TRUE(short_array) << failure_text(short_array.error());
  EXPECT_EQ(short_array->keyId, object->keyId);
  EXPECT_FALSE(short_array->canRemove);
  EXPECT_FALSE(short_array->directory);

  auto full = read_config_key(parse(
      R"(["jump","","Jump",{"kind":"string","format":"keyBinding"},true,["Leap"],["Space","Enter"],false])"));
  ASSERT_TRUE(full) << failure_text(full.error());
  EXPECT_TRUE(full->canRemove);
  EXPECT_EQ(full->aliases, std::vector<std::string>{"Leap"});
  EXPECT_EQ(full->bindingKeys, (std::vector<std::string>{"Space", "Enter"}));

  auto file = read_config_file(parse(
      R"({"configId":"s","rootId":{"dataRoot":null},"relativePath":"7952987A/settings.ini","format":"ini",
          "keys":[]})"));
  ASSERT_TRUE(file) << failure_text(file.error());
  EXPECT_EQ(file->rootId, ConfigRoot::dataRoot);
  EXPECT_EQ(file->encoding, ConfigEncoding::utf8);
  EXPECT_FALSE(file->template_text);
  EXPECT_TRUE(file->keys.empty());

  auto file_array = read_config_file(
      parse(R"(["c","vantleRoot","controls.ini",{"ini":null},{"utf8":null},"Jump=1\n",[["j","","Jump",{"kind":"boolean"}]]])"));
  ASSERT_TRUE(file_array) << failure_text(file_array.error());
  EXPECT_EQ(file_array->rootId, ConfigRoot::vantleRoot);
  EXPECT_EQ(file_array->template_text, "Jump=1\n");
  ASSERT_EQ(file_array->keys.size(), 1u);
  EXPECT_EQ(file_array->keys[0].name, "Jump");

  auto builds = read_game_configurations(parse(
      R"([["dist", "ab", [["c","vantleRoot","controls.ini","ini","utf8","",[]]]],
          {"artifactId":"dist","binarySha256":"cd","files":[]}])"));
  ASSERT_TRUE(builds) << failure_text(builds.error());
  ASSERT_EQ(builds->size(), 2u);
  EXPECT_EQ((*builds)[0].binarySha256, "ab");
  EXPECT_EQ((*builds)[0].files.size(), 1u);
  EXPECT_EQ((*builds)[1].binarySha256, "cd");
}

TEST(ConfigRecords, ReadingFailures) {
  using Reader = std::function<std::optional<JsonReadFailure>(const json::Value&)>;
  auto as = [](auto read) -> Reader {
    return [read](const json::Value& v) -> std::optional<JsonReadFailure> {
      auto r = read(v);
      if (r) return std::nullopt;
      return r.error();
    };
  };
  const Reader key = as(read_config_key);
  const Reader file = as(read_config_file);
  const Reader build = as(read_config_build);
  const Reader list = as(read_game_configurations);
  const std::string domain = R"({"kind":"boolean"})";
  const std::string file_head = R"("configId":"c","rootId":"vantleRoot","relativePath":"controls.ini","format":"ini")";
  struct Case {
    Reader read;
    std::string json;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {key, R"({"keyId":"a","section":"","name":"a","domain":)" + domain + R"(,"zzz":1})",
       "zzz: unknown field `zzz`, expected one of `keyId`, `section`, `name`, `domain`, `canRemove`, `aliases`, "
       "`bindingKeys`, `directory`"},
      {key, R"({"zzz":1})",
       "zzz: unknown field `zzz`, expected one of `keyId`, `section`, `name`, `domain`, `canRemove`, `aliases`, "
       "`bindingKeys`, `directory`"},
      {key, R"({"keyId":"a","name":"a"})", ".: missing field `section`"},
      {key, R"({"keyId":"a","section":"","name":"a","domain":)" + domain + R"(,"canRemove":"yes"})",
       R"(canRemove: invalid type: string "yes", expected a boolean)"},
      {key, R"({"keyId":"a","section":"","name":"a","domain":)" + domain + R"(,"aliases":null})",
       "aliases: invalid type: null, expected a sequence"},
      {key, R"({"keyId":"a","section":"","name":"a","domain":)" + domain + R"(,"bindingKeys":[1]})",
       "bindingKeys[0]: invalid type: integer `1`, expected a string"},
      {key, R"({"keyId":"a","section":"","name":"a","domain":{"min":1}})", "domain: missing field `kind`"},
      {key, R"({"keyId":"a","section":"","name":"a","domain":{"kind":"integer","min":"0","max":1}})",
       R"(domain: invalid type: string "0", expected a JSON number)"},
      {key, R"({"keyId":"a","section":"","name":"a","domain":{"kind":"colour"}})",
       "domain.kind: unknown variant `colour`, expected one of `boolean`, `enum`, `integer`, `number`, `union`, "
       "`literal`, `string`"},
      {key, R"(["a","","a"])", ".: invalid length 3, expected struct ConfigKey with 8 elements"},
      {key, R"(["a","","a",)" + domain + R"(,false,[],[],false,1])",
       ".: invalid length 9, expected fewer elements in array"},
      {key, R"("a")", R"(.: invalid type: string "a", expected struct ConfigKey)"},
      {file, R"(["c","vantleRoot","controls.ini","ini"])",
       ".: invalid length 6, expected struct ConfigFile with 7 elements"},
      {file, "{" + file_head + R"(,"encoding":null,"keys":[]})",
       "encoding: invalid type: null, expected string or map"},
      {file, "{" + file_head + R"(,"encoding":"utf-8","keys":[]})",
       "encoding: unknown variant `utf-8`, expected `utf8`"},
      {file, "{" + file_head + R"(,"encoding":"UTF8","keys":[]})",
       "encoding: unknown variant `UTF8`, expected `utf8`"},
      {file, "{" + file_head + R"(,"template":null,"keys":[]})", "template: invalid type: null, expected a string"},
      {file, "{" + file_head + R"(,"Template":"","keys":[]})",
       "Template: unknown field `Template`, expected one of `configId`, `rootId`, `relativePath`, `format`, "
       "`encoding`, `template`, `keys`"},
      {file, R"({"configId":"c","rootId":"gameRoot","relativePath":"x","format":"ini","keys":[]})",
       "rootId: unknown variant `gameRoot`, expected `dataRoot` or `vantleRoot`"},
      {file, R"({"configId":"c","rootId":{"dataRoot":{}},"relativePath":"x","format":"ini","keys":[]})",
       "rootId: invalid type: map, expected unit"},
      {file, R"({"configId":"c","rootId":{},"relativePath":"x","format":"ini","keys":[]})",
       "rootId: invalid value: map, expected map with a single key"},
      {file, R"({"configId":"c","rootId":1,"relativePath":"x","format":"ini","keys":[]})",
       "rootId: invalid type: integer `1`, expected string or map"},
      {file, R"({"configId":"c","rootId":"dataRoot","relativePath":"x","format":"json","keys":[]})",
       "format: unknown variant `json`, expected `ini`"},
      {file, "{" + file_head + "}", ".: missing field `keys`"},
      {build, R"({"artifactId":"a","binarySha256":"b"})", ".: missing field `files`"},
      {build, R"(["a","b"])", ".: invalid length 2, expected struct ConfigBuild with 3 elements"},
      {build, R"("a")", R"(.: invalid type: string "a", expected struct ConfigBuild)"},
      {list, R"({})", ".: invalid type: map, expected a sequence"},
      {list,
       R"([{"artifactId":"a","binarySha256":"b","files":[{)" + file_head +
           R"(,"keys":[["k","","K",)" + domain + R"(],["k2","","K2",)" + domain + R"(,"no"]]}]}])",
       R"([0].files[0].keys[1][4]: invalid type: string "no", expected a boolean)"},
  };
  for (const auto& c : cases) {
    const auto failure = c.read(parse(c.json));
    ASSERT_TRUE(failure) << c.json;
    EXPECT_EQ(failure_text(*failure), c.failure) << c.json;
  }
}

// ---- the version check ------------------------------------------------------

const char* const valid_configurations = R"([{
  "artifactId": "dist-1",
  "binarySha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  "files": [
    {"configId": "settings", "rootId": "dataRoot", "relativePath": "7952987A/settings.ini", "format": "ini",
     "template": "[Graphics]\r\nfps = 60\r\n",
     "keys": [
       {"keyId": "fps", "section": "Graphics", "name": "fps", "domain": {"kind": "integer", "min": 30, "max": 240}},
       {"keyId": "cache", "section": "Graphics", "name": "pipeline_cache_dir", "directory": true,
        "domain": {"kind": "enum", "allowedValues": ["default"]}},
       {"keyId": "vsync", "section": "Display", "name": "vsync", "canRemove": true, "domain": {"kind": "boolean"}}
     ]},
    {"configId": "menu", "rootId": "dataRoot", "relativePath": "7952987A/menu_style.ini", "format": "ini",
     "keys": [{"keyId": "theme", "section": "", "name": "Theme",
               "domain": {"kind": "enum", "allowedValues": ["dark", "light"]}}]},
    {"configId": "controls", "rootId": "vantleRoot", "relativePath": "controls.ini", "format": "ini",
     "keys": [{"keyId": "jump", "section": "", "name": "Jump", "aliases": ["Leap"], "bindingKeys": ["Space"],
               "domain": {"kind": "string", "format": "keyBinding", "allowNone": true}}]}
  ]}])";

std::vector<ConfigBuild> valid_builds() {
  auto builds = read_game_configurations(parse(valid_configurations));
  EXPECT_TRUE(builds) << failure_text(builds.error());
  return builds ? std::move(*builds) : std::vector<ConfigBuild>{};
}

const std::vector<std::string> distribution = {"dist-1", "dist-2"};

ConfigKey plain_key(std::string id, std::string name) {
  ConfigKey key;
  key.keyId = std::move(id);
  key.section = "Graphics";
  key.name = std::move(name);
  key.domain = parse(R"({"kind":"boolean"})");
  return key;
}

TEST(ConfigurationCheck, AcceptsAWellFormedVersion) {
  const auto builds = valid_builds();
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(check_version_configurations("gta6", builds, distribution));
  EXPECT_TRUE(check_version_configurations("otherGame", {}, distribution));
  EXPECT_TRUE(check_version_configurations("gta6", {}, {}));
}

TEST(ConfigurationCheck, RefusesEachBrokenRule) {
  struct Case {
    const char* what;
    std::function<void(std::vector<ConfigBuild>&)> change;
    bool passes = false;
  };
  auto settings = [](std::vector<ConfigBuild>& b) -> ConfigFile& { return b[0].files[0]; };
  auto controls = [](std::vector<ConfigBuild>& b) -> ConfigFile& { return b[0].files[2]; };
  auto digest = [](char c) { return std::string(64, c); };
  const std::vector<Case> cases = {
      {"16 builds", [&](auto& b) {
         for (char c = 'a'; c < 'a' + 5; ++c) b.push_back(b[0]), b.back().binarySha256 = digest(c);
         for (char c = '0'; c < '0' + 10; ++c) b.push_back(b[0]), b.back().binarySha256 = digest(c);
       }, true},
      {"17 builds", [&](auto& b) {
         for (char c = 'a'; c < 'a' + 6; ++c) b.push_back(b[0]), b.back().binarySha256 = digest(c);
         for (char c = '0'; c < '0' + 10; ++c) b.push_back(b[0]), b.back().binarySha256 = digest(c);
       }},
      {"artifact that is not a distribution", [](auto& b) { b[0].artifactId = "update-1"; }},
      {"upper-case digest", [&](auto& b) { b[0].binarySha256 = digest('A'); }},
      {"short digest", [&](auto& b) { b[0].binarySha256 = std::string(63, 'a'); }},
      {"same artifact, other digest", [&](auto& b) { b.push_back(b[0]), b[1].binarySha256 = digest('f'); }, true},
      {"other artifact, same digest", [&](auto& b) { b.push_back(b[0]), b[1].artifactId = "dist-2"; }, true},
      {"same artifact and digest twice", [](auto& b) { b.push_back(b[0]); }},
      {"build without files", [](auto& b) { b[0].files.clear(); }},
      {"path in other case", [&](auto& b) { settings(b).relativePath = "7952987A/Settings.ini"; }},
      {"backslash path", [&](auto& b) { settings(b).relativePath = "7952987A\\settings.ini"; }},
      {"controls under the data root", [&](auto& b) { controls(b).rootId = ConfigRoot::dataRoot; }},
      {"settings under the runtime root", [&](auto& b) { settings(b).rootId = ConfigRoot::vantleRoot; }},
      {"same configId twice", [](auto& b) { b[0].files[1].configId = "settings"; }},
      {"same configId in two builds", [&](auto& b) { b.push_back(b[0]), b[1].binarySha256 = digest('e'); }, true},
      {"same path twice", [](auto& b) { b[0].files.push_back(b[0].files[1]), b[0].files.back().configId = "menu2"; }},
      {"bad configId", [&](auto& b) { settings(b).configId = "_x"; }},
      {"file without keys", [&](auto& b) { settings(b).keys.clear(); }},
      {"128 keys", [&](auto& b) {
         auto& keys = settings(b).keys;
         for (int i = static_cast<int>(keys.size()); i < 128; ++i) {
           keys.push_back(plain_key("k" + std::to_string(i), "n" + std::to_string(i)));
         }
       }, true},
      {"129 keys", [&](auto& b) {
         auto& keys = settings(b).keys;
         for (int i = static_cast<int>(keys.size()); i < 129; ++i) {
           keys.push_back(plain_key("k" + std::to_string(i), "n" + std::to_string(i)));
         }
       }},
      {"section in the controls file", [&](auto& b) { controls(b).keys[0].section = "Main"; }},
      {"section in the menu style file", [](auto& b) { b[0].files[1].keys[0].section = "Main"; }},
      {"empty section in the settings file", [&](auto& b) { settings(b).keys[0].section = ""; }},
      {"keyId twice", [&](auto& b) { settings(b).keys[2].keyId = "fps"; }},
      {"keyIds that differ in case", [&](auto& b) {
         settings(b).keys.push_back(plain_key("FPS", "other"));
       }, true},
      {"bad keyId", [&](auto& b) { settings(b).keys[0].keyId = "a.b"; }},
      {"names that differ in case", [&](auto& b) { settings(b).keys.push_back(plain_key("x", "FPS")); }},
      {"alias equal to another key's name", [&](auto& b) {
         controls(b).keys.push_back(controls(b).keys[0]);
         controls(b).keys[1].keyId = "fire";
         controls(b).keys[1].name = "Fire";
         controls(b).keys[1].aliases = {"JUMP"};
       }},
      {"alias equal to its own name", [&](auto& b) { controls(b).keys[0].aliases = {"jump"}; }},
      {"bad alias", [&](auto& b) { controls(b).keys[0].aliases = {"a b"}; }},
      {"alias in the settings file", [&](auto& b) { settings(b).keys[0].aliases = {"frames"}; }},
      {"bad name", [&](auto& b) { settings(b).keys[0].name = "fps limit"; }},
      {"bad binding key", [&](auto& b) { controls(b).keys[0].bindingKeys = {"Space", ""}; }},
      {"malformed domain", [&](auto& b) { settings(b).keys[0].domain = parse(R"({"kind":"enum","allowedValues":[]})"); }},
      {"literal at the top", [&](auto& b) { settings(b).keys[0].domain = parse(R"({"kind":"literal","value":1})"); }},
      {"directory key with a second value", [&](auto& b) {
         settings(b).keys[1].domain = parse(R"({"kind":"enum","allowedValues":["default","custom"]})");
       }},
      {"pipeline_cache_dir not a directory", [&](auto& b) { settings(b).keys[1].directory = false; }},
      {"directory key with another name", [&](auto& b) { settings(b).keys[1].name = "cache_dir"; }},
      {"directory key outside the settings file", [&](auto& b) {
         b[0].files[1].keys[0].directory = true;
         b[0].files[1].keys[0].name = "pipeline_cache_dir";
         b[0].files[1].keys[0].domain = parse(R"({"kind":"enum","allowedValues":["default"]})");
       }},
      {"template that does not parse", [&](auto& b) { settings(b).template_text = "[Graphics\r\n"; }},
      {"template repeating a key", [&](auto& b) { settings(b).template_text = "[Graphics]\nfps=1\nfps=2\n"; }},
      {"template without the keys", [&](auto& b) { settings(b).template_text = "; empty\n"; }, true},
      {"template holding NUL", [&](auto& b) { settings(b).template_text = std::string("[Graphics]\n\0", 12); }},
      {"template too long", [&](auto& b) {
         settings(b).template_text = "[Graphics]\n" + std::string(max_config_file_bytes, ';');
       }},
  };
  for (const auto& c : cases) {
    auto builds = valid_builds();
    ASSERT_FALSE(builds.empty());
    c.change(builds);
    EXPECT_EQ(check_version_configurations("gta6", builds, distribution), c.passes) << c.what;
  }
  EXPECT_FALSE(check_version_configurations("gta5", valid_builds(), distribution));
  EXPECT_FALSE(check_version_configurations("GTA6", valid_builds(), distribution));
  EXPECT_FALSE(check_version_configurations("gta6", valid_builds(), {}));
}

}  // namespace
}  // namespace ridod::content_rules
