/*
 * Maps the launch options of the content rules to settings the game takes on its command line or
 * in its environment, and works out which values can be offered. An option first becomes a
 * LaunchSetting, or nothing when its target is not accepted; rendering then turns a JSON value
 * into the setting's text, or nothing when the value does not fit. option_availability joins both
 * with the channel and the DLSS status into a constraint and a JSON view, and
 * build_launch_options_answer gathers those views with markers and stored values. Nothing is kept
 * between calls, so each answer depends on its arguments alone.
 */
#include "commands/launch/launch_options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "core/payload/config_payloads.hpp"

namespace ridod::launch {
namespace launch_options_detail {

using content_rules::LaunchOption;
using content_rules::ValueDomain;

constexpr std::string_view custom_prefix = "env_vantle_";

// The runtime's own switches: folders, logs, debugging and start-up control.
constexpr std::array<std::string_view, 37> reserved_suffixes = {
    "DATA_DIR",        "CACHE_DIR",      "PIPELINE_CACHE_DIR", "NO_MODS",        "CAPTURE",
    "CONTROLS_INI",    "D3D12_DRED",     "DESCRIPTOR_STRIPES", "DLSS_LOG",       "DXC_JOBS",
    "EVEN_PACING",     "FSR_FG_VERSION", "GUARD_HOT",          "HAPTICS_LOG",    "HOST_NAME",
    "JOIN_EDGES",      "KEEP_GAME_TAA",  "LOG",                "LOOP_EXIT",      "MEMORY_ORPHANS",
    "MFG_UNLOCKER",    "MFG_UNLOCKER_DLL", "NATIVE_OUTPUT",    "NATIVE_SIZE",    "NO_LIVE_QUADS",
    "OWNERLESS_VIEWS", "PAD_EFFECTS_LOG", "PRELOAD",           "PRELOAD_CPU",    "PRELOAD_FLUSH_S",
    "PRELOAD_THREADS", "SHADER_REPLACE", "STACKS_AT_KILL",     "STREAMLINE_LOG", "TITLE_WATCHDOG",
    "WINE_NO_SPARSE",  "WORKER_STACK_MB"};
// Compared with whole parts between underscores, not with substrings: SHADER_DUMP is refused,
// SHADER_DUMPS is not.
constexpr std::array<std::string_view, 9> reserved_words = {"DIR",  "MOD",   "PATH",  "FILE",   "MODS",
                                                            "DUMP", "TRACE", "DEBUG", "TRAINER"};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Matches exactly, in lower case. It serves slots and, for options without a slot, option ids;
// custom_setting also comes back here for names that belong to a fixed setting.
std::optional<LaunchSetting> fixed_setting(std::string_view target) {
  if (target == "cli_console") return LaunchSetting{SettingKind::console, "--console", SettingPlace::command_line};
  if (target == "cli_stream_budget") {
    return LaunchSetting{SettingKind::stream_budget, "--stream-budget", SettingPlace::command_line};
  }
  if (target == "env_vantle_language") {
    return LaunchSetting{SettingKind::language, "VANTLE_LANGUAGE", SettingPlace::environment};
  }
  if (target == "env_vantle_resolution") {
    return LaunchSetting{SettingKind::resolution, "VANTLE_RESOLUTION", SettingPlace::environment};
  }
  if (target == "env_vantle_upscaler") {
    return LaunchSetting{SettingKind::upscaler, "VANTLE_UPSCALER", SettingPlace::environment};
  }
  if (target == "env_vantle_upscaler_scale") {
    return LaunchSetting{SettingKind::upscaler_scale, "VANTLE_UPSCALER_SCALE", SettingPlace::environment};
  }
  if (target == "env_vantle_controls") {
    return LaunchSetting{SettingKind::controls, "VANTLE_CONTROLS", SettingPlace::environment};
  }
  return std::nullopt;
}

// Builds an environment setting from a free slot name: env_vantle_bloom_level becomes
// VANTLE_BLOOM_LEVEL. Nothing is returned for a malformed or reserved name, and callers treat such
// an option as unsupported.
std::optional<LaunchSetting> custom_setting(const LaunchOption& option, std::string_view slot) {
  // A slot equal to the bare prefix is refused too, so the suffix has at least one character and
  // front() below is valid.
  if (slot.size() <= custom_prefix.size() || slot.substr(0, custom_prefix.size()) != custom_prefix) {
    return std::nullopt;
  }
  const std::string_view suffix = slot.substr(custom_prefix.size());
  if (!is_ascii_alnum(suffix.front())) return std::nullopt;
  std::string upper;
  for (char c : suffix) {
    if (!is_ascii_alnum(c) && c != '_') return std::nullopt;
    upper += ascii_upper(c);
  }
  // Runs on the upper-cased suffix, so spelling a reserved name in lower or mixed case does not
  // get it through.
  if (std::find(reserved_suffixes.begin(), reserved_suffixes.end(), upper) != reserved_suffixes.end()) {
    return std::nullopt;
  }
  // Walks the parts between underscores. MY_MOD_ON gives MY, MOD and ON, and MOD refuses it. At
  // the last part find returns npos, which min cuts to the length; start then becomes length + 1
  // and ends the loop.
  std::size_t start = 0;
  while (start <= upper.size()) {
    const std::size_t end = std::min(upper.find('_', start), upper.size());
    const std::string_view part = std::string_view(upper).substr(start, end - start);
    if (std::find(reserved_words.begin(), reserved_words.end(), part) != reserved_words.end()) return std::nullopt;
    start = end + 1;
  }
  // Reached when the slot's case differs from the fixed target, as in env_vantle_Resolution.
  // Handing it to the fixed setting keeps that setting's value checks; as a custom value any
  // string would be written.
  if (upper == "RESOLUTION" || upper == "LANGUAGE" || upper == "UPSCALER" || upper == "CONTROLS" ||
      upper == "UPSCALER_SCALE") {
    std::string lower = "env_vantle_";
    for (char c : upper) lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return fixed_setting(lower);
  }
  // Of the string domains only colours have a custom form; a key binding gets no setting.
  if (option.domain.kind() == ValueDomain::string) {
    const auto& string_domain = std::get<content_rules::StringDomain>(option.domain.form);
    if (string_domain.format != content_rules::StringFormat::rgbHex) return std::nullopt;
    return LaunchSetting{SettingKind::custom_color, "VANTLE_" + upper, SettingPlace::environment};
  }
  return LaunchSetting{SettingKind::custom_value, "VANTLE_" + upper, SettingPlace::environment};
}

// Gives every numeric JSON kind as a double, so range checks need one form. Strings and booleans
// are not converted. Integers above 2^53 may be rounded, which is why custom values print integers
// directly instead.
std::optional<double> number_of(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::unsigned_int: return static_cast<double>(value.as_unsigned());
    case json::Kind::signed_int: return static_cast<double>(value.as_signed());
    case json::Kind::floating: return value.as_float();
    default: return std::nullopt;
  }
}

// Gives the fewest digits that read back as the same double, such as 0.67, and does not depend on
// the locale. The buffer is larger than any such text, so the empty result is only a fallback.
std::string shortest_decimal(double d) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  if (ec != std::errc{}) return {};
  return std::string(buffer, end);
}

// A positive whole number up to 1048576, in decimal.
std::optional<std::string> budget_text(const json::Value& value) {
  const auto n = number_of(value);
  // Tested before the cast below, which would be undefined for a value outside the target type.
  // 2048.0 passes and gives 2048; 0.5 and 0 fail, NaN fails the floor comparison and infinity the
  // upper bound.
  if (!n || std::floor(*n) != *n || *n < 1 || *n > 1048576) return std::nullopt;
  return std::to_string(static_cast<std::uint64_t>(*n));
}

bool is_nonzero_u32_digits(std::string_view text) {
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so n stays far below the 64-bit limit however long the text is.
    // Leading zeros are accepted; a text of zeros only is refused at the end.
    if (n > 0xFFFFFFFFULL) return false;
  }
  return n != 0;
}

// The comparison is case-sensitive, and a value that is not a string never matches.
bool one_of(const json::Value& value, std::initializer_list<std::string_view> texts) {
  return value.is_string() && std::find(texts.begin(), texts.end(), value.as_string()) != texts.end();
}

// Keeps integers in their own kind, so large bounds are not rounded by a trip through double.
payload::DomainNumber payload_number(const content_rules::DescriptionNumber& n) {
  switch (n.value.kind()) {
    case json::Kind::unsigned_int: return n.value.as_unsigned();
    case json::Kind::signed_int: return n.value.as_signed();
    default: return n.as_double();
  }
}

// The domain in the form every value-domain schema is written in.
payload::ValueDomain payload_domain(const ValueDomain& domain) {
  payload::ValueDomain out;
  switch (domain.kind()) {
    case ValueDomain::boolean: out.kind = payload::BooleanDomain{}; break;
    case ValueDomain::enumeration:
      out.kind = payload::EnumDomain{std::get<content_rules::EnumDomain>(domain.form).allowedValues};
      break;
    case ValueDomain::integer: {
      // Fetched by position, not by type: the integer range must stay the third alternative of the
      // form and the number range the fourth. A reordering there has to be followed here.
      const auto& range = std::get<2>(domain.form);
      out.kind = payload::IntegerDomain{payload_number(range.min), payload_number(range.max),
                                        range.step ? std::optional(payload_number(*range.step)) : std::nullopt};
      break;
    }
    case ValueDomain::number: {
      const auto& range = std::get<3>(domain.form);
      out.kind = payload::NumberDomain{payload_number(range.min), payload_number(range.max),
                                       range.step ? std::optional(payload_number(*range.step)) : std::nullopt};
      break;
    }
    case ValueDomain::union_of: {
      payload::UnionDomain members;
      for (const auto& member : std::get<content_rules::UnionDomain>(domain.form).variants) {
        // Members are converted by the same function, so a union inside a union keeps its nesting.
        members.variants.push_back(payload_domain(member));
      }
      out.kind = std::move(members);
      break;
    }
    case ValueDomain::literal:
      out.kind = payload::LiteralDomain{std::get<content_rules::LiteralDomain>(domain.form).value};
      break;
    case ValueDomain::string: {
      const auto& s = std::get<content_rules::StringDomain>(domain.form);
      payload::StringDomain string_domain;
      string_domain.format = s.format == content_rules::StringFormat::rgbHex ? payload::StringFormat::rgb_hex
                                                                              : payload::StringFormat::key_binding;
      // An empty list means no restriction and is left unset, which differs from a list that
      // allows nothing.
      if (!s.allowedValues.empty()) string_domain.allowed_values = s.allowedValues;
      string_domain.multiple = s.multiple;
      string_domain.allow_none = s.allowNone;
      out.kind = std::move(string_domain);
      break;
    }
  }
  return out;
}

struct MachineStatus {
  std::string_view availability;
  std::optional<std::string_view> reason;
};

// Tells whether DLSS can be used here. Missing files are reported before the hardware result, so
// they win when both apply. Each result other than available carries a reason, and
// option_availability relies on that.
MachineStatus machine_status(const ChannelRecord& channel, const GraphicsSelection& graphics) {
  if (channel.dlss_files_missing) return {"unavailable", "component_missing"};
  // The support flag has three states. Comparing with false is true only for a known no; an empty
  // flag falls to the next line and becomes unknown.
  if (graphics.dlss_supported == false) return {"unavailable", "hardware_unsupported"};
  if (!graphics.dlss_supported) return {"unknown", "unverified"};
  return {"available", std::nullopt};
}

json::Value reason_value(std::optional<std::string_view> reason) {
  return reason ? json::Value(*reason) : json::Value(nullptr);
}

// An empty AllowOnly admits no value, so an option in this state is blocked whatever the page
// sends.
OptionAvailability unavailable_option(std::string_view availability, std::string_view reason) {
  return {AllowOnly{}, json::Value(json::Object{{"availability", availability}, {"reason", reason}})};
}

}  // namespace launch_options_detail

using namespace launch_options_detail;

std::optional<LaunchSetting> launch_setting_of_option(const content_rules::LaunchOption& option) {
  // Once a slot is present it alone decides: if it is not accepted, the option id is not tried as
  // a second chance.
  if (option.slot) {
    // Recognised only as a slot. An option whose id is cli_card_budget but which has no slot gets
    // no setting.
    if (*option.slot == "cli_card_budget") {
      return LaunchSetting{SettingKind::card_budget, "--card-budget", SettingPlace::command_line};
    }
    if (auto fixed = fixed_setting(*option.slot)) return fixed;
    return custom_setting(option, *option.slot);
  }
  // Without a slot only the fixed targets count; a custom target must be a slot.
  return fixed_setting(option.optionId);
}

// Gives the text for the command line or environment. An empty result means the value does not fit
// the setting; option_availability uses that as its test for enumerated values, so tightening a
// case here also removes the value from the offer.
std::optional<std::string> render_launch_setting_value(const LaunchSetting& setting, const json::Value& value) {
  switch (setting.kind) {
    case SettingKind::console:
      if (one_of(value, {"series-s", "series-x"})) return value.as_string();
      return std::nullopt;
    case SettingKind::stream_budget:
    case SettingKind::card_budget: return budget_text(value);
    case SettingKind::language:
      if (one_of(value, {"zh-CN", "zh-TW", "pt-BR", "en", "de", "fr", "pl", "tr", "es", "ru"})) {
        return value.as_string();
      }
      return std::nullopt;
    case SettingKind::resolution: {
      if (!value.is_string()) return std::nullopt;
      const std::string& text = value.as_string();
      // Splits at the first lower-case x, and both sides must be positive 32-bit numbers.
      // 1920x1080 is returned unchanged; 1920X1080 has no separator, and 1920x1080x60 leaves
      // 1080x60 as the second side, which is not all digits.
      const auto x = text.find('x');
      if (x == std::string::npos) return std::nullopt;
      if (!is_nonzero_u32_digits(std::string_view(text).substr(0, x)) ||
          !is_nonzero_u32_digits(std::string_view(text).substr(x + 1))) {
        return std::nullopt;
      }
      return text;
    }
    case SettingKind::upscaler:
      if (one_of(value, {"off", "fsr", "dlss", "dittosr"})) return value.as_string();
      return std::nullopt;
    case SettingKind::upscaler_scale: {
      const auto n = number_of(value);
      // Both ends of the range are accepted. A whole 1 may arrive as an integer and is written as
      // 1.
      if (!n || *n < 0.33 || *n > 1) return std::nullopt;
      return shortest_decimal(*n);
    }
    case SettingKind::controls:
      if (one_of(value, {"auto", "mnk", "pad"})) return value.as_string();
      return std::nullopt;
    case SettingKind::custom_value:
      switch (value.kind()) {
        case json::Kind::boolean: return std::string(value.as_bool() ? "1" : "0");
        case json::Kind::unsigned_int: return std::to_string(value.as_unsigned());
        case json::Kind::signed_int: return std::to_string(value.as_signed());
        case json::Kind::floating: {
          const double d = value.as_float();
          // Whole floating values are written like integers: 3.0 gives 3, and 1e18 gives all its
          // digits instead of an exponent. The bound lies just below the largest signed 64-bit
          // value, so the cast is defined.
          if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
            return std::to_string(static_cast<std::int64_t>(d));
          }
          return shortest_decimal(d);
        }
        case json::Kind::string: return value.as_string();
        default: return std::nullopt;
      }
    case SettingKind::custom_color: {
      if (!value.is_string()) return std::nullopt;
      std::string_view text = value.as_string();
      // The leading # is dropped from a six-digit colour, so #A0b1C2 and A0b1C2 both give A0b1C2.
      // The case of the letters is kept.
      std::string_view digits = !text.empty() && text.front() == '#' ? text.substr(1) : text;
      if (digits.size() == 6 && std::all_of(digits.begin(), digits.end(), is_hex)) return std::string(digits);
      return std::string(text);
    }
  }
  return std::nullopt;
}

// Judges a setting by its variable name, and only custom ones. The fixed upscaler is never a DLSS
// setting as a whole, because it also has values that work without DLSS; those are judged one by
// one with is_dlss_value.
bool is_dlss_setting(const LaunchSetting& setting) {
  if (setting.kind != SettingKind::custom_value && setting.kind != SettingKind::custom_color) return false;
  return setting.name.starts_with("VANTLE_DLSS_") || setting.name == "VANTLE_FG_BACKEND" ||
         setting.name == "VANTLE_SL_BUFFERS";
}

// True for a string that begins with dlss in any letter case, such as DLSS-Quality. The length
// test comes first because the loop reads four characters.
bool is_dlss_value(const json::Value& value) {
  if (!value.is_string() || value.as_string().size() < 4) return false;
  const std::string& text = value.as_string();
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != "dlss"[i]) return false;
  }
  return true;
}

// Forms without data become plain strings, the others an object with one key: a bound of 60 gives
// {"NumberAtMost": 60}. The last branch takes whatever type is left, so a new form of
// AllowedValues would be shown as WithoutDlss until it gets its own branch.
json::Value allowed_values_view(const AllowedValues& allowed) {
  return std::visit(
      [](const auto& form) -> json::Value {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, AllowAll>) {
          return json::Value("All");
        } else if constexpr (std::is_same_v<Form, AllowOnly>) {
          return json::Value(json::Object{{"Only", json::Value(json::Array(form.values))}});
        } else if constexpr (std::is_same_v<Form, AllowNumberAtMost>) {
          return json::Value(json::Object{{"NumberAtMost", json::Value(form.bound)}});
        } else {
          return json::Value("WithoutDlss");
        }
      },
      allowed);
}

// Must cover the same forms as allowed_values_view, since its last branch also catches any form
// not named.
bool value_allowed_by_constraint(const AllowedValues& allowed, const json::Value& value) {
  return std::visit(
      [&value](const auto& form) -> bool {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, AllowAll>) {
          return true;
        } else if constexpr (std::is_same_v<Form, AllowOnly>) {
          return std::find(form.values.begin(), form.values.end(), value) != form.values.end();
        } else if constexpr (std::is_same_v<Form, AllowNumberAtMost>) {
          const auto n = number_of(value);
          // A value that is not a number fails the bound instead of passing untested.
          return n && *n <= form.bound;
        } else {
          return !is_dlss_value(value);
        }
      },
      allowed);
}

// Decides in stages: channel, setting, whole-setting DLSS, then single values. The first stage
// that fails answers for the whole option. The constraint and the view are built together, so what
// the page is shown agrees with what is allowed.
OptionAvailability option_availability(const content_rules::LaunchOption& option,
                                       const std::optional<ChannelRecord>& channel,
                                       const GraphicsSelection& graphics) {
  // Without a channel record nothing can be judged, so the answer is unknown rather than
  // unavailable, and still no value is allowed.
  if (!channel) return unavailable_option("unknown", "unverified");
  // A channel chosen by the player takes the place of the installed one. If the two differ, the
  // installed record says nothing about the chosen channel and every option is refused.
  const std::string& in_force = graphics.selected_channel ? *graphics.selected_channel : channel->channel_id;
  if (in_force != channel->channel_id) return unavailable_option("unavailable", "channel_unsupported");
  const auto setting = launch_setting_of_option(option);
  if (!setting) return unavailable_option("unavailable", "channel_unsupported");
  const MachineStatus status = machine_status(*channel, graphics);
  const bool machine_ok = status.availability == "available";
  if (is_dlss_setting(*setting) && !machine_ok) {
    // The reason can be read without a test because machine_status leaves it empty only for
    // available.
    return unavailable_option(status.availability, *status.reason);
  }
  const bool is_enum = option.domain.kind() == ValueDomain::enumeration;
  // Listed options get a verdict for each value. The upscaler is listed even when its domain is no
  // enumeration; then there are no values to go through and it ends as unavailable. Language and
  // custom settings are listed only with an enumeration.
  const bool listed = setting->kind == SettingKind::upscaler ||
                      (is_enum && (setting->kind == SettingKind::language || setting->kind == SettingKind::custom_value));
  if (!listed) {
    // A union can mix DLSS names with other values and is not enumerated here, so the constraint
    // shuts out just the DLSS strings while DLSS cannot be used. The option itself still counts as
    // available.
    const bool without_dlss =
        option.domain.kind() == ValueDomain::union_of && setting->kind == SettingKind::custom_value && !machine_ok;
    AllowedValues allowed = without_dlss ? AllowedValues{AllowWithoutDlss{}} : AllowedValues{AllowAll{}};
    return {std::move(allowed), json::Value(json::Object{{"availability", "available"}, {"reason", nullptr}})};
  }
  // Starts from the worst case, which stands when the domain has no values or when none of them
  // can be rendered.
  std::string_view overall = "unavailable";
  std::optional<std::string_view> overall_reason = "channel_unsupported";
  std::vector<json::Value> allowed;
  json::Array entries;
  if (is_enum) {
    for (const std::string& text : std::get<content_rules::EnumDomain>(option.domain.form).allowedValues) {
      const json::Value v(text);
      std::string_view availability = "available";
      std::optional<std::string_view> reason;
      // Rendering serves as the test and its text is thrown away. It comes before the DLSS check,
      // so a name the setting does not know is reported as a channel matter even if it begins with
      // dlss.
      if (!render_launch_setting_value(*setting, v)) {
        availability = "unavailable";
        reason = "channel_unsupported";
      } else if (is_dlss_value(v) && !machine_ok) {
        availability = status.availability;
        reason = status.reason;
        // Lets the machine's reason replace the starting one, which matters only if no value turns
        // out usable. An upscaler offering just dlss, with support not yet known, ends as unknown
        // and unverified; with missing files it ends as unavailable and component_missing.
        if (status.availability == "unknown") {
          overall = "unknown";
          overall_reason = "unverified";
        } else if (overall_reason == "channel_unsupported") {
          overall = status.availability;
          overall_reason = status.reason;
        }
      } else {
        allowed.push_back(v);
      }
      entries.push_back(json::Value(
          json::Object{{"value", v}, {"availability", availability}, {"reason", reason_value(reason)}}));
    }
  }
  // One usable value is enough. With off and dlss on unsupported hardware the option is available,
  // only off is allowed, and the entry for dlss carries hardware_unsupported.
  if (!allowed.empty()) {
    overall = "available";
    overall_reason.reset();
  }
  return {AllowOnly{std::move(allowed)},
          json::Value(json::Object{{"availability", overall},
                                   {"reason", reason_value(overall_reason)},
                                   {"valueAvailability", json::Value(std::move(entries))}})};
}

AvailabilityMap build_availability_map(std::span<const content_rules::LaunchOption> options,
                                       const std::optional<ChannelRecord>& channel,
                                       const GraphicsSelection& graphics) {
  AvailabilityMap map;
  for (const auto& option : options) {
    // If two options share an id, the later one's constraint replaces the earlier one's.
    map.insert_or_assign(option.optionId, option_availability(option, channel, graphics).allowed);
  }
  return map;
}

json::Value availability_map_view(const AvailabilityMap& map) {
  json::Object view;
  for (const auto& [id, allowed] : map) view.insert_or_assign(id, allowed_values_view(allowed));
  return json::Value(std::move(view));
}

json::Value write_launch_option_view(const content_rules::LaunchOption& option,
                                     const std::optional<ChannelRecord>& channel, const GraphicsSelection& graphics) {
  // Extends the availability view instead of nesting it, so availability, reason and any
  // valueAvailability sit beside the option's own keys.
  json::Value view = option_availability(option, channel, graphics).view;
  json::Object& object = view.as_object();
  object.insert_or_assign("optionId", option.optionId);
  object.insert_or_assign("domain", payload::write_value_domain_value(payload_domain(option.domain)));
  // Without a default the key is absent, not null.
  if (option.defaultValue) object.insert_or_assign("defaultValue", *option.defaultValue);
  return view;
}

json::Value marker_entry_view(const MarkerEntry& entry) {
  json::Object view{{"name", entry.name}, {"present", entry.present}};
  // A reason is written only for a marker that is missing.
  if (!entry.present && entry.reason) view.insert_or_assign("reason", *entry.reason);
  return json::Value(std::move(view));
}

// Flattens the alternative groups into one list in order of first appearance. It reports single
// markers and does not decide whether any group is complete.
std::vector<MarkerEntry> check_version_markers(const content_rules::GameVersion& version, const MarkerChecker& check) {
  std::vector<MarkerEntry> entries;
  std::set<std::string> seen;
  for (const auto& group : version.folder.anyOf) {
    for (const auto& marker : group) {
      // A path named in several groups is checked and listed once; its first marker is the one
      // given to the checker.
      if (!seen.insert(marker.path).second) continue;
      // The checker answers with nothing when the marker is there, otherwise with the reason it is
      // not.
      auto reason = check(marker);
      entries.push_back(MarkerEntry{marker.path, !reason.has_value(), std::move(reason)});
    }
  }
  return entries;
}

// Writes every key in each answer, with null or an empty container where there is nothing to tell,
// so a reader need not test for missing keys.
json::Value build_launch_options_answer(const LaunchOptionsInputs& inputs) {
  json::Object answer;
  // The chosen channel comes before the installed one. installedChannelId below always reports the
  // installed one, so the two differ while a switch is chosen but not installed.
  if (inputs.graphics.selected_channel) {
    answer.insert_or_assign("channelId", *inputs.graphics.selected_channel);
  } else if (inputs.channel) {
    answer.insert_or_assign("channelId", inputs.channel->channel_id);
  } else {
    answer.insert_or_assign("channelId", nullptr);
  }
  json::Object fixed;
  for (const auto& [id, value] : inputs.running_values) fixed.insert_or_assign(id, value);
  answer.insert_or_assign("fixedOptions", std::move(fixed));
  // Needs both the hardware grant and a known reference; if either is lacking the answer holds
  // null.
  answer.insert_or_assign("gpuRef", inputs.hardware == HardwareGrant::present && inputs.graphics.gpu_ref
                                        ? json::Value(*inputs.graphics.gpu_ref)
                                        : json::Value(nullptr));
  answer.insert_or_assign("installedChannelId",
                          inputs.channel ? json::Value(inputs.channel->channel_id) : json::Value(nullptr));
  json::Array markers;
  for (const auto& entry : inputs.markers) markers.push_back(marker_entry_view(entry));
  answer.insert_or_assign("markers", std::move(markers));
  json::Array options;
  // A null version is allowed and gives an empty options array; the markers and stored values are
  // still written.
  if (inputs.version != nullptr) {
    for (const auto& option : inputs.version->launchOptions) {
      options.push_back(write_launch_option_view(option, inputs.channel, inputs.graphics));
    }
  }
  answer.insert_or_assign("options", std::move(options));
  json::Object saved;
  // Stored values are copied as they are, without a check against the constraints above, so one
  // may name a value that is not available now.
  for (const auto& [id, value] : inputs.saved_values) saved.insert_or_assign(id, value);
  answer.insert_or_assign("savedOptions", std::move(saved));
  return json::Value(std::move(answer));
}

}  // namespace ridod::launch
