/*
 * Checks the launch option rules, from single values up to whole answers. The first tables cover
 * which setting an option stands for, how a JSON value becomes that setting's text, which values a
 * constraint passes and what a channel and a machine leave available. The later tests build on
 * these: the options answer of a version, the check of options supplied for a launch, the digest
 * of what was observed, and the compatibility answers with their warning texts. Options and
 * domains are built in memory by small helpers, and expected JSON is parsed by json_of, so its
 * spacing does not matter.
 */
#include "commands/launch/launch_options.hpp"

#include <gtest/gtest.h>

#include "commands/launch/game_actions.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/text_reader.hpp"

namespace ridod::launch {
namespace {

using content_rules::LaunchOption;
using content_rules::ValueDomain;

// Text that does not parse fails the running test and gives a default value, so the remaining rows
// of a table still run.
json::Value json_of(std::string_view text) {
  json::TextReader reader(text);
  auto value = reader.value();
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

ValueDomain enum_domain(std::vector<std::string> values) {
  ValueDomain d;
  // The alternative of `form` is picked by its index, here and in the builders below: 1 enum, 2
  // range, 4 union, 6 string. The numbers have to follow the order in which `form` declares its
  // alternatives.
  d.form.emplace<1>(content_rules::EnumDomain{std::move(values)});
  return d;
}
ValueDomain string_domain(content_rules::StringFormat format) {
  ValueDomain d;
  content_rules::StringDomain s;
  s.format = format;
  d.form.emplace<6>(std::move(s));
  return d;
}
ValueDomain integer_domain(std::uint64_t min, std::uint64_t max) {
  ValueDomain d;
  d.form.emplace<2>(content_rules::RangeDomain{{json::Value(min)}, {json::Value(max)}, std::nullopt});
  return d;
}
ValueDomain union_domain() {
  ValueDomain d;
  // Each member is a complete domain of its own: the value is either "a" or a whole number from 0
  // to 9.
  d.form.emplace<4>(content_rules::UnionDomain{{enum_domain({"a"}), integer_domain(0, 9)}});
  return d;
}
// A domain left as constructed serves as the boolean one; the option "flag" further down accepts
// true with it.
ValueDomain boolean_domain() { return ValueDomain{}; }

// The default value is left unset; a test that needs one sets it on the result.
LaunchOption option(std::string id, std::optional<std::string> slot, ValueDomain domain = boolean_domain()) {
  LaunchOption o;
  o.optionId = std::move(id);
  o.slot = std::move(slot);
  o.domain = std::move(domain);
  return o;
}

// The slot names the target, and the option id is used only when there is no slot, and then not
// for every target: "cli_console" and "env_vantle_upscaler" work as ids, while "cli_card_budget"
// and "env_vantle_sharpness" give no setting.
TEST(LaunchOptions, SettingOfEachTarget) {
  struct Case {
    LaunchOption option;
    std::optional<std::string> name;  // none: no setting
    // Rows without a setting can leave this out, since the loop moves on before it compares kinds.
    SettingKind kind = SettingKind::console;
  };
  using content_rules::StringFormat;
  // An environment name is the slot without "env_", in upper case: env_vantle_upscaler_Scale gives
  // VANTLE_UPSCALER_SCALE. After "env_vantle_" an empty rest, a leading underscore or a hyphen
  // gives no setting, and neither do the names here with log, trace or mods in them. Other names
  // become custom settings whose kind follows the domain: rgbHex makes a colour, and keyBinding
  // gives none.
  const std::vector<Case> cases = {
      {option("cli_console", std::nullopt), "--console", SettingKind::console},
      {option("x", "cli_stream_budget"), "--stream-budget", SettingKind::stream_budget},
      {option("cli_card_budget", std::nullopt), std::nullopt},
      {option("x", "cli_card_budget"), "--card-budget", SettingKind::card_budget},
      {option("env_vantle_upscaler", std::nullopt), "VANTLE_UPSCALER", SettingKind::upscaler},
      {option("env_vantle_sharpness", std::nullopt), std::nullopt},
      {option("x", "env_vantle_Language"), "VANTLE_LANGUAGE", SettingKind::language},
      {option("x", "env_vantle_upscaler_Scale"), "VANTLE_UPSCALER_SCALE", SettingKind::upscaler_scale},
      {option("x", "env_vantle_dlss_log"), std::nullopt},
      {option("x", "env_vantle_my_trace_level"), std::nullopt},
      {option("x", "env_vantle_mods_on"), std::nullopt},
      {option("x", "env_vantle_"), std::nullopt},
      {option("x", "env_vantle__lead"), std::nullopt},
      {option("x", "env_vantle_a-b"), std::nullopt},
      {option("x", "env_vantle_fg_backend"), "VANTLE_FG_BACKEND", SettingKind::custom_value},
      {option("x", "env_vantle_hud_tint", string_domain(StringFormat::rgbHex)), "VANTLE_HUD_TINT",
       SettingKind::custom_color},
      {option("x", "env_vantle_hud_key", string_domain(StringFormat::keyBinding)), std::nullopt},
      {option("x", "unknown_slot"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto setting = launch_setting_of_option(c.option);
    SCOPED_TRACE(c.option.optionId + " / " + c.option.slot.value_or("-"));
    // An ASSERT, because the lines below read through the optional; a mismatch ends the test here.
    ASSERT_EQ(setting.has_value(), c.name.has_value());
    if (!setting) continue;
    EXPECT_EQ(setting->name, *c.name);
    EXPECT_EQ(setting->kind, c.kind);
  }
  // What counts is the setting's name, not the values it may take: FG_BACKEND belongs to DLSS
  // without saying so, while the upscaler does not, though "dlss" can be one of its values. That
  // is why the availability rules withhold a DLSS setting whole but only one value of the
  // upscaler.
  EXPECT_TRUE(is_dlss_setting(*launch_setting_of_option(option("x", "env_vantle_fg_backend"))));
  EXPECT_TRUE(is_dlss_setting(*launch_setting_of_option(option("x", "env_vantle_dlss_preset"))));
  EXPECT_FALSE(is_dlss_setting(*launch_setting_of_option(option("x", "env_vantle_upscaler"))));
}

// A value either becomes the exact text handed to the game or gives no text, which means that it
// cannot be used for this setting.
TEST(LaunchOptions, ValueTextOfEachSetting) {
  struct Case {
    SettingKind kind;
    const char* value;
    std::optional<std::string> text;
  };
  // Names match by exact case, so "Series-X" and "zh-cn" fail. A stream budget is a whole number
  // from 1 to 1048576; 2.0 counts as whole and is written "2". A resolution needs two positive
  // numbers without a sign and nothing after them, and 4294967296 is one more than 32 bits can
  // hold. Custom values write true as 1 and false as 0, and null and arrays have no text. A colour
  // loses its "#" only when six hex digits follow, so "#abc12" stays as it is.
  const std::vector<Case> cases = {
      {SettingKind::console, R"("series-x")", "series-x"},
      {SettingKind::console, R"("Series-X")", std::nullopt},
      {SettingKind::stream_budget, "0", std::nullopt},
      {SettingKind::stream_budget, "1.5", std::nullopt},
      {SettingKind::stream_budget, "1048577", std::nullopt},
      {SettingKind::stream_budget, "1048576", "1048576"},
      {SettingKind::card_budget, "2.0", "2"},
      {SettingKind::language, R"("zh-CN")", "zh-CN"},
      {SettingKind::language, R"("zh-cn")", std::nullopt},
      {SettingKind::resolution, R"("1920x1080")", "1920x1080"},
      {SettingKind::resolution, R"("0x1080")", std::nullopt},
      {SettingKind::resolution, R"("1920x")", std::nullopt},
      {SettingKind::resolution, R"("+1920x1080")", std::nullopt},
      {SettingKind::resolution, R"("1920x1080x2")", std::nullopt},
      {SettingKind::resolution, R"("4294967296x1")", std::nullopt},
      {SettingKind::upscaler, R"("dittosr")", "dittosr"},
      {SettingKind::upscaler_scale, "1.0", "1"},
      {SettingKind::upscaler_scale, "0.5", "0.5"},
      {SettingKind::upscaler_scale, "0.32", std::nullopt},
      {SettingKind::controls, R"("pad")", "pad"},
      {SettingKind::custom_value, "true", "1"},
      {SettingKind::custom_value, "false", "0"},
      {SettingKind::custom_value, "-3", "-3"},
      {SettingKind::custom_value, "2.0", "2"},
      {SettingKind::custom_value, "0.25", "0.25"},
      {SettingKind::custom_value, R"("text")", "text"},
      {SettingKind::custom_value, "null", std::nullopt},
      {SettingKind::custom_value, "[1]", std::nullopt},
      {SettingKind::custom_color, R"("#aBc123")", "aBc123"},
      {SettingKind::custom_color, R"("aBc123")", "aBc123"},
      {SettingKind::custom_color, R"("#abc12")", "#abc12"},
      {SettingKind::custom_color, "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The name and the place are the same for each row, so the kind and the value alone decide the
    // text.
    EXPECT_EQ(render_launch_setting_value(LaunchSetting{c.kind, "N", SettingPlace::environment}, json_of(c.value)),
              c.text);
  }
}

// Checks both sides of a constraint: whether it passes a value, and the JSON form in which it is
// shown.
TEST(LaunchOptions, ConstraintsPassTheirValues) {
  struct Case {
    AllowedValues allowed;
    const char* value;
    bool passes;
    const char* view;
  };
  // An empty AllowOnly passes nothing, the opposite of AllowAll, which passes even null. A number
  // limit includes the limit itself and refuses the string "3", since text is not compared as a
  // number. WithoutDlss looks for "dlss" in any case: "DLSS-q" is refused, while "dls" passes.
  const std::vector<Case> cases = {
      {AllowAll{}, "null", true, R"("All")"},
      {AllowOnly{{json::Value("fsr")}}, R"("fsr")", true, R"({"Only":["fsr"]})"},
      {AllowOnly{{json::Value("fsr")}}, R"("dlss")", false, R"({"Only":["fsr"]})"},
      {AllowOnly{}, R"("fsr")", false, R"({"Only":[]})"},
      {AllowNumberAtMost{4}, "4", true, R"({"NumberAtMost":4.0})"},
      {AllowNumberAtMost{4}, "4.5", false, R"({"NumberAtMost":4.0})"},
      {AllowNumberAtMost{4}, R"("3")", false, R"({"NumberAtMost":4.0})"},
      {AllowWithoutDlss{}, R"("DLSS-q")", false, R"("WithoutDlss")"},
      {AllowWithoutDlss{}, R"("dls")", true, R"("WithoutDlss")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(value_allowed_by_constraint(c.allowed, json_of(c.value)), c.passes);
    EXPECT_EQ(allowed_values_view(c.allowed), json_of(c.view));
  }
}

TEST(LaunchOptions, AvailabilityByChannelAndMachine) {
  const ChannelRecord stable{"stable", false};
  // The flag says that the channel lacks its DLSS files. The value is then reported as
  // component_missing, even on a machine that supports DLSS.
  const ChannelRecord no_dlss_files{"stable", true};
  GraphicsSelection known;
  known.dlss_supported = true;
  GraphicsSelection unknown;
  // Support is left unset here, which is not the same as false: unset answers unknown with
  // "unverified", false answers unavailable with "hardware_unsupported".
  GraphicsSelection unsupported;
  unsupported.dlss_supported = false;
  GraphicsSelection other_channel = known;
  // The selection names a channel other than the recorded one. The other selections name none, and
  // the recorded channel then counts.
  other_channel.selected_channel = "beta";
  const auto upscaler = option("up", "env_vantle_upscaler", enum_domain({"fsr", "dlss"}));
  struct Case {
    const char* name;
    LaunchOption option;
    std::optional<ChannelRecord> channel;
    GraphicsSelection graphics;
    const char* allowed;
    const char* view;
  };
  // `allowed` is strict and `view` explains: with DLSS unknown only "fsr" is allowed, yet the view
  // still lists "dlss" and why it is withheld. An enum option stays available as long as one value
  // is; when "dlss" is the only one, the option takes over that value's reason. A value that
  // cannot be rendered, such as the language "xx", is channel_unsupported. A union cannot be
  // listed value by value, so without DLSS it gets the WithoutDlss constraint. A missing channel
  // record leaves nothing allowed, whatever the machine.
  const std::vector<Case> cases = {
      {"no channel record", upscaler, std::nullopt, known, R"({"Only":[]})",
       R"({"availability":"unknown","reason":"unverified"})"},
      {"another channel selected", upscaler, stable, other_channel, R"({"Only":[]})",
       R"({"availability":"unavailable","reason":"channel_unsupported"})"},
      {"card budget id without slot", option("cli_card_budget", std::nullopt, integer_domain(1, 9)), stable, known,
       R"({"Only":[]})", R"({"availability":"unavailable","reason":"channel_unsupported"})"},
      {"upscaler without enum", option("up", "env_vantle_upscaler", string_domain(content_rules::StringFormat::rgbHex)),
       stable, known, R"({"Only":[]})",
       R"({"availability":"unavailable","reason":"channel_unsupported","valueAvailability":[]})"},
      {"dlss unknown", upscaler, stable, unknown, R"({"Only":["fsr"]})",
       R"({"availability":"available","reason":null,"valueAvailability":[
           {"availability":"available","reason":null,"value":"fsr"},
           {"availability":"unknown","reason":"unverified","value":"dlss"}]})"},
      {"dlss files missing", upscaler, no_dlss_files, known, R"({"Only":["fsr"]})",
       R"({"availability":"available","reason":null,"valueAvailability":[
           {"availability":"available","reason":null,"value":"fsr"},
           {"availability":"unavailable","reason":"component_missing","value":"dlss"}]})"},
      {"only dlss on unsupported hardware", option("up", "env_vantle_upscaler", enum_domain({"dlss"})), stable,
       unsupported, R"({"Only":[]})",
       R"({"availability":"unavailable","reason":"hardware_unsupported","valueAvailability":[
           {"availability":"unavailable","reason":"hardware_unsupported","value":"dlss"}]})"},
      {"unrenderable enum value", option("lang", "env_vantle_language", enum_domain({"xx", "en"})), stable, known,
       R"({"Only":["en"]})",
       R"({"availability":"available","reason":null,"valueAvailability":[
           {"availability":"unavailable","reason":"channel_unsupported","value":"xx"},
           {"availability":"available","reason":null,"value":"en"}]})"},
      {"dlss setting without dlss", option("fg", "env_vantle_fg_backend", integer_domain(0, 3)), stable, unknown,
       R"({"Only":[]})", R"({"availability":"unknown","reason":"unverified"})"},
      {"union custom value without dlss", option("u", "env_vantle_quality", union_domain()), stable, unsupported,
       R"("WithoutDlss")", R"({"availability":"available","reason":null})"},
      {"plain setting", option("c", "cli_console", enum_domain({"series-s"})), stable, unsupported, R"("All")",
       R"({"availability":"available","reason":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto availability = option_availability(c.option, c.channel, c.graphics);
    EXPECT_EQ(allowed_values_view(availability.allowed), json_of(c.allowed));
    EXPECT_EQ(availability.view, json_of(c.view));
  }
  // The map is keyed by option id. The unknown machine narrows "up" to "fsr" and leaves "c"
  // unrestricted.
  const std::vector<LaunchOption> version_options = {upscaler, option("c", "cli_console", enum_domain({"series-s"}))};
  EXPECT_EQ(availability_map_view(build_availability_map(version_options, stable, unknown)),
            json_of(R"({"c":"All","up":{"Only":["fsr"]}})"));
}

// Builds the answer for one version from its markers, channel, machine and saved values, first
// without and then with the hardware grant.
TEST(LaunchOptions, AnswerOfAVersion) {
  content_rules::GameVersion version;
  version.versionId = "v1";
  auto console = option("c", "cli_console", enum_domain({"series-s", "series-x"}));
  console.defaultValue = json::Value("series-s");
  version.launchOptions = {console};
  content_rules::Marker a{"bin/game.exe", {}, {}};
  content_rules::Marker b{"data.pak", {}, {}};
  // Two alternative marker sets share `a`. The answer has to list each marker once, so three
  // entries here become two.
  version.folder.anyOf = {{a, b}, {a}};
  // The probe answers nothing for a marker that is present and a reason for one that is not; the
  // reason is passed on into the answer.
  const auto markers = check_version_markers(version, [](const content_rules::Marker& m) -> std::optional<std::string> {
    if (m.path == "data.pak") return std::string("missing_marker");
    return std::nullopt;
  });
  LaunchOptionsInputs inputs;
  // Only a pointer is kept, so the version has to outlive the inputs.
  inputs.version = &version;
  inputs.markers = markers;
  inputs.channel = ChannelRecord{"stable", false};
  inputs.graphics.gpu_ref = "gpu-0";
  inputs.graphics.dlss_supported = true;
  // Differs from the default "series-s" on purpose: the answer must keep the saved choice and the
  // default apart.
  inputs.saved_values = {{"c", json::Value("series-x")}};
  const json::Value expected_options = json_of(R"([{"availability":"available","defaultValue":"series-s",
      "domain":{"allowedValues":["series-s","series-x"],"kind":"enum"},"optionId":"c","reason":null}])");
  // The machine's gpu_ref is set, but without the grant the answer must say null for it.
  auto without_grant = build_launch_options_answer(inputs);
  EXPECT_EQ(json::to_text(without_grant), json::to_text(json_of(std::string(R"({"channelId":"stable","fixedOptions":{},"gpuRef":null,
      "installedChannelId":"stable","markers":[{"name":"bin/game.exe","present":true},
      {"name":"data.pak","present":false,"reason":"missing_marker"}],"options":)") +
                                   json::to_text(expected_options) + R"(,"savedOptions":{"c":"series-x"}})")));
  // With the grant present and the installed channel selected, the same machine's gpu_ref appears
  // in the answer.
  inputs.hardware = HardwareGrant::present;
  inputs.graphics.selected_channel = "stable";
  EXPECT_EQ(*build_launch_options_answer(inputs).as_object().find("gpuRef"), json::Value("gpu-0"));
}

// ---- Compatibility answers ---------------------------------------------------------------

content_rules::GameVersion options_version() {
  content_rules::GameVersion version;
  // "flag" has no slot and takes a boolean; "c" takes only "series-s", so "series-x" is a
  // well-formed value outside its domain.
  version.launchOptions = {option("flag", std::nullopt), option("c", "cli_console", enum_domain({"series-s"}))};
  return version;
}

TEST(CompatibilityAnswers, SuppliedOptionsAreCheckedAgainstTheCatalog) {
  // One error serves all refusals below, so a caller cannot tell from it which rule a set of
  // options broke.
  const auto refused =
      game_error(ErrorCode::invalid_params, "launch options are outside the current signed catalog or available values");
  const auto version = options_version();
  struct Case {
    const char* name;
    std::map<std::string, json::Value> options;
    bool passes;
  };
  std::map<std::string, json::Value> many;
  content_rules::GameVersion wide;
  // Declares 129 options but supplies only 128. The last one is added afterwards with a value that
  // fits its domain, so the count alone can refuse the set.
  for (int i = 0; i < 129; ++i) {
    wide.launchOptions.push_back(option("o" + std::to_string(i), std::nullopt));
    if (i < 128) many.emplace("o" + std::to_string(i), json::Value(true));
  }
  EXPECT_TRUE(check_supplied_launch_options(wide, many).has_value()) << "128 options pass";
  many.emplace("o128", json::Value(false));
  EXPECT_EQ(check_supplied_launch_options(wide, many).error(), refused) << "129 are refused";

  const std::vector<Case> cases = {
      {"declared and in domain", {{"flag", json::Value(true)}, {"c", json::Value("series-s")}}, true},
      {"undeclared", {{"other", json::Value(true)}}, false},
      {"outside the domain", {{"c", json::Value("series-x")}}, false},
      {"null value", {{"flag", json::Value(nullptr)}}, false},
      {"array value", {{"flag", json::Value(json::Array{})}}, false},
      {"string of 257 bytes", {{"c", json::Value(std::string(257, 'a'))}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_supplied_launch_options(version, c.options);
    EXPECT_EQ(checked.has_value(), c.passes);
    // The error may be read only when the check has failed.
    if (!c.passes) {
      EXPECT_EQ(checked.error(), refused);
    }
  }
  // A string of exactly 256 bytes passes the size rule (and then the domain).
  content_rules::GameVersion long_enum;
  // The enum holds this very string, so the size limit is the only rule that could refuse it: 256
  // bytes pass, and the 257 above do not.
  long_enum.launchOptions = {option("e", std::nullopt, enum_domain({std::string(256, 'b')}))};
  EXPECT_TRUE(check_supplied_launch_options(long_enum, {{"e", json::Value(std::string(256, 'b'))}}).has_value());
}

// The digest ties a launch to the item digest, the graphics selection and the save scope, so a
// change in one of them gives another digest.
TEST(CompatibilityAnswers, ObservationsPinTheGraphicsAndScope) {
  GraphicsSelection graphics;
  graphics.selected_channel = "stable";
  graphics.gpu_ref = "gpu-0";
  const ScopeDigest scope{"s", "3", "k"};
  const std::string text = *write_launch_observations("abc", graphics, scope);
  // The exact text matters because it is what gets hashed: another field order, or leaving out the
  // null of an unset field, would change each digest.
  EXPECT_EQ(text,
            R"(["abc",{"selected_channel":"stable","gpu_ref":"gpu-0","dlss_supported":null},{"scope":"s","revision":"3","store_key":"k"}])");
  EXPECT_EQ(*observed_launch_digest("abc", graphics, scope), crypto::sha256_hex(text));
  // Asking twice with the same inputs must agree, so nothing that varies by call, such as the
  // time, may enter the text.
  EXPECT_EQ(*observed_launch_digest("abc", graphics, scope), *observed_launch_digest("abc", graphics, scope));
  GraphicsSelection other = graphics;
  other.gpu_ref = "gpu-1";
  EXPECT_NE(*observed_launch_digest("abc", other, scope), *observed_launch_digest("abc", graphics, scope));
  // Only the revision moves, from 3 to 4, while the scope and the store key stay the same.
  EXPECT_NE(*observed_launch_digest("abc", graphics, ScopeDigest{"s", "4", "k"}),
            *observed_launch_digest("abc", graphics, scope))
      << "another save revision is another launch";

}

// A blocked answer has null for both plan and expiry; a warning does not block, so it carries the
// stored plan's id and its expiry.
TEST(CompatibilityAnswers, AnswersCarryPlanAndReasonOnlyWhereDue) {
  using games::MarkerPresenceReason;
  EXPECT_EQ(blocked_compatibility_answer(BlockerKind::unknown_install, MarkerPresenceReason::marker_mismatch),
            json_of(R"({"blockers":[{"itemIds":[],"kind":"unknown_install","reason":"marker_mismatch"}],
                        "expiresAt":null,"plan":null,"state":"blocked","warnings":[]})"));
  EXPECT_EQ(blocked_compatibility_answer(BlockerKind::unknown_install, std::nullopt),
            json_of(R"({"blockers":[{"itemIds":[],"kind":"unknown_install"}],
                        "expiresAt":null,"plan":null,"state":"blocked","warnings":[]})"));
  // The marker reason is passed in but must be dropped: it belongs to unknown_install alone. Where
  // there is none, the key is left out rather than set to null.
  EXPECT_EQ(blocked_compatibility_answer(BlockerKind::base_mismatch, MarkerPresenceReason::missing_marker),
            json_of(R"({"blockers":[{"itemIds":[],"kind":"base_mismatch"}],
                        "expiresAt":null,"plan":null,"state":"blocked","warnings":[]})"));
  CompatibilityResult warned;
  warned.state = CompatibilityState::warning;
  // The same kind appears twice, once with an item and once without; both entries have to survive
  // into the answer.
  warned.warnings = {{"unverified_build", {"mod-a"}}, {"unverified_build", {}}};
  EXPECT_EQ(compatibility_answer(warned, StoredPlan{"plan-1", "2026-12-17T10:00:00Z"}, std::nullopt),
            json_of(R"({"blockers":[],"expiresAt":"2026-12-17T10:00:00Z","plan":"plan-1","state":"warning",
                        "warnings":[{"itemIds":["mod-a"],"kind":"unverified_build"},
                                    {"itemIds":[],"kind":"unverified_build"}]})"));
  // Each warning gives one sentence, joined by a line break with none at the end. Repeats are
  // kept, so two of one kind say the same thing twice, and the item ids do not show.
  EXPECT_EQ(launch_warning_text(warned.warnings),
            "这个游戏版本的所选项目还没验证，可能失效、显示不全或闪退。\n"
            "这个游戏版本的所选项目还没验证，可能失效、显示不全或闪退。");
  EXPECT_EQ(launch_warning_text({{"missing_d3d12_core", {}}}),
            "缺少微软 D3D12 组件，游戏很可能启动不了，Windows 10 尤其如此。");
}

}  // namespace
}  // namespace ridod::launch
