/*
 * Gathers the facts behind a feedback package and turns them into named entries, mostly
 * pretty-printed JSON. collect_feedback_package drives the work: it builds the environment, game
 * and tool facts, derives the path redactions from the game facts, and then writes the entries,
 * passing all but the account entry through those redactions. A source that cannot be read usually
 * becomes null or a note in a missing list instead of ending the collection. The context is
 * checked in select_feedback_tools, which therefore has to run before collection, since the
 * collecting functions do not repeat the checks. A separate preview tells which entries to expect
 * without building them.
 */
#include "commands/feedback/collect.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <map>
#include <utility>

#include "commands/ledger/ledger_store.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/log/log_sink.hpp"
#include "core/payload/redact_json.hpp"
#include "core/payload/tool_id.hpp"
#include "core/text/path_text.hpp"
#include "core/text/unicode.hpp"
#include "games/game_operations.hpp"
#include "platform/fs.hpp"
#include "platform/os_facts.hpp"

namespace ridod::feedback {

namespace {

namespace stdfs = std::filesystem;

// An empty text passes, so a caller that must refuse empty tests for it itself: the game key and
// region checks do, while an empty language is let through and later falls back to the locale.
bool all_bytes(std::string_view text, bool (*allowed)(char)) {
  return std::all_of(text.begin(), text.end(), allowed);
}
// Spelled-out ASCII ranges do not depend on the C locale, and they simply refuse a byte above
// 0x7F, where std::isalnum on a negative char would be undefined.
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// Lower case only: "cn-1" passes and "CN" does not.
bool is_region_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_language_char(char c) { return is_alnum(c) || c == '-'; }

std::string pretty(const json::Value& value) { return json::to_text(value, json::Style::pretty); }

diagnostics::PackageEntry make_entry(std::string name, std::string about, std::string bytes) {
  return diagnostics::PackageEntry{std::move(name), std::move(about), std::move(bytes)};
}

// Redaction works on the JSON value before it becomes text, so a replacement cannot upset the
// quoting or escapes of the finished entry.
diagnostics::PackageEntry package_json_entry(std::string_view name, std::string about, const json::Value& value,
                                        std::span<const text::PathRedaction> redactions) {
  return make_entry("lanternhall/" + std::string(name), std::move(about),
                    pretty(payload::redact_json_value(redactions, value)));
}

// An absent text becomes null instead of an empty string, so the key stays in the entry and "not
// known" can be told from "known to be empty".
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// A file of the system (os-release is a link on most distributions; the
// files of /proc tell no size), at most `cap` bytes.
std::optional<std::string> read_system_file(const stdfs::path& path, std::size_t cap) {
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, false, false});
  if (!file) return std::nullopt;
  std::string out(cap, '\0');
  auto read = file->read_full(std::as_writable_bytes(std::span<char>(out.data(), out.size())));
  if (!read) return std::nullopt;
  // Without this the unread rest of the buffer would stay in the text as NUL bytes. A file longer
  // than the cap is cut at the cap, not refused.
  out.resize(*read);
  return out;
}

// Drops the reader's reason for failing, for callers that treat an absent file and an unreadable
// one alike.
std::optional<std::string> read_small_file(const stdfs::path& path, std::uint64_t cap) {
  auto text = log::read_diagnostics_file_capped(path, cap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The kernel release is a one-line file whose closing newline would otherwise end up in the JSON
// text.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// MemTotal in MiB: a byte count of eleven digits would read as a phone
// number to the privacy filter.
std::optional<std::uint64_t> mem_total_mib(std::string_view meminfo) {
  const auto at = meminfo.find("MemTotal:");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t kib = 0;
  bool any = false;
  // Starts after the nine characters of "MemTotal:", skips the padding, and stops at the first
  // character after the digits or at the line's end. "MemTotal:   16384000 kB" gives 16384000 /
  // 1024 = 16000.
  for (std::size_t i = at + 9; i < meminfo.size() && meminfo[i] != '\n'; ++i) {
    if (meminfo[i] >= '0' && meminfo[i] <= '9') {
      kib = kib * 10 + static_cast<std::uint64_t>(meminfo[i] - '0');
      any = true;
    } else if (any) {
      break;
    }
  }
  // A line without digits counts as unknown, not as zero memory.
  if (!any) return std::nullopt;
  return kib / 1024;
}

std::string locale_language() {
  // This is the POSIX order of precedence, and an empty variable counts as unset, also as in
  // POSIX. The first non-empty variable decides alone: LC_ALL=C with LANG=zh_CN.UTF-8 gives
  // "unknown", not "zh-CN".
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string name(value);
    // Cuts off the encoding and the modifier: "zh_CN.UTF-8" becomes "zh_CN" and "de_DE@euro"
    // becomes "de_DE". The underscore then turns into a hyphen, giving "zh-CN" and "de-DE".
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX" || name.empty()) return "unknown";
    std::replace(name.begin(), name.end(), '_', '-');
    // An environment variable may hold arbitrary bytes, and this text goes into JSON, which has to
    // be valid UTF-8.
    if (!text::is_valid_utf8(name)) return "unknown";
    return name;
  }
  return "unknown";
}

// Gives null for a value that is not an object as well as for a missing key, so callers can look
// into parsed JSON of unknown shape without testing its kind first. The pointer leads into the
// value, which must outlive it unchanged.
const json::Value* object_member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

// A missing member or one of another kind counts as unequal, so a record lacking the field does
// not get through a filter on it.
bool text_member_equals(const json::Value& value, std::string_view key, std::string_view expected) {
  const json::Value* member = object_member(value, key);
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

// Works as an allow-list: fields not named here do not reach the package, even when a newer state
// file adds some. A named key that is absent stays absent instead of turning null, and a value
// that is not an object gives an empty object.
json::Value pick_json_keys(const json::Value& value, std::initializer_list<std::string_view> keys) {
  json::Object out;
  for (const auto key : keys) {
    if (const json::Value* member = object_member(value, key)) out.insert_or_assign(std::string(key), *member);
  }
  return json::Value(std::move(out));
}

Result<json::Value, std::string> read_mod_json_file(const stdfs::path& path) {
  // The cap is 8 MiB. A read failure returns with the reader's own text and a parse failure with
  // the fixed one below; the callers in this code look only at whether it failed and add their own
  // note.
  const auto text = RIDOD_TRY(log::read_diagnostics_file_capped(path, 8388608));
  auto value = json::from_text<json::Value>(text);
  if (!value) return fail(std::string("状态格式不可读"));
  return std::move(*value);
}

}  // namespace

// Returns the message of the first check that fails, or nothing when the context is acceptable.
// Each field is optional and passes when absent.
std::optional<std::string> validate_feedback_context(const FeedbackContext& c) {
  if (c.game && (c.game->empty() || c.game->size() > 40 || !all_bytes(*c.game, is_alnum))) return "游戏键不合规";
  if (c.game_dir && !is_safe_absolute_path_argument(*c.game_dir)) return "游戏目录不合规";
  if (c.region && (c.region->empty() || c.region->size() > 32 || !all_bytes(*c.region, is_region_char))) {
    return "区服不合规";
  }
  // At most one tool can be asked for. An empty list is acceptable and selects nothing.
  if (c.tool_ids && (c.tool_ids->size() > 1 ||
                     std::any_of(c.tool_ids->begin(), c.tool_ids->end(),
                                 [](const std::string& id) { return !payload::is_valid_tool_id(id); }))) {
    return "工具列表不合规";
  }
  if (c.account_id && *c.account_id == 0) return "账号编号不合规";
  if (c.language && (c.language->size() > 32 || !all_bytes(*c.language, is_language_char))) return "语言不合规";
  if (c.settings) {
    // These tool ids become the keys of "autoOpen" in the settings entry, so they meet the same id
    // check as the tool list. Up to 128 entries pass.
    const auto& open = c.settings->auto_open;
    if (open.size() > 128 || std::any_of(open.begin(), open.end(), [](const auto& entry) {
          return !payload::is_valid_tool_id(entry.first);
        })) {
      return "设置快照不合规";
    }
  }
  return std::nullopt;
}

Result<std::string, std::string> check_feedback_description(std::string description) {
  // NUL characters are removed before the counting, so they use up none of the limit, and the text
  // handed back is the one without them.
  std::erase(description, '\0');
  std::size_t characters = 0;
  bool visible = false;
  std::size_t i = 0;
  while (i < description.size()) {
    // Moves i past the scalar it decodes, which is what ends the loop. One malformed sequence
    // refuses the whole text. The count is of Unicode scalars, not bytes: 1000 Han characters of
    // three bytes each, 3000 bytes in all, still pass.
    const auto c = text::next_utf8_scalar(description, i);
    if (!c) return fail(std::string(description_invalid_text));
    ++characters;
    // The list is Unicode's White_Space set, so a description made only of ideographic spaces
    // (0x3000) or no-break spaces (0xA0) is refused like an empty one.
    const bool space = *c == U' ' || (*c >= 0x09 && *c <= 0x0D) || *c == 0x85 || *c == 0xA0 || *c == 0x1680 ||
                       (*c >= 0x2000 && *c <= 0x200A) || *c == 0x2028 || *c == 0x2029 || *c == 0x202F ||
                       *c == 0x205F || *c == 0x3000;
    visible = visible || !space;
  }
  if (!visible || characters > 1000) return fail(std::string(description_invalid_text));
  return description;
}

Result<std::vector<ToolEntry>, std::string> select_feedback_tools(const FeedbackContext& context,
                                                                  const std::vector<ToolEntry>& entries) {
  if (auto message = validate_feedback_context(context)) return fail(std::move(*message));
  std::vector<ToolEntry> selected;
  // No list means no tools, not all of them.
  if (!context.tool_ids) return selected;
  // Each id asked for must be listed, and under the chosen game when there is one, before anything
  // is selected. An unknown id fails the call instead of being dropped quietly.
  for (const auto& id : *context.tool_ids) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const ToolEntry& entry) {
      return entry.id == id && (!context.game || entry.game == *context.game);
    });
    if (it == entries.end()) return fail(std::string(tool_not_listed_text));
  }
  for (const auto& entry : entries) {
    if (std::find(context.tool_ids->begin(), context.tool_ids->end(), entry.id) != context.tool_ids->end()) {
      selected.push_back(entry);
    }
  }
  return selected;
}

// Only the exact identifier counts as stable. Of the others, one ending in ".rc" is a release
// candidate, and the rest, an empty identifier included, read as "test".
std::string channel_word(std::string_view identifier) {
  if (identifier == "com.ridod.tidewell") return "stable";
  if (identifier.size() >= 3 && identifier.ends_with(".rc")) return "rc";
  return "test";
}

json::Value environment_value(const CollectionFacts& facts, const FeedbackContext& context) {
  json::Object env;
  env.insert_or_assign("channel", json::Value(channel_word(facts.app_identifier)));
  env.insert_or_assign("commit", json::Value(facts.commit));
  // Stays null when there is no display source or it gives no list. That differs from an empty
  // array, which says the list was read and held no displays.
  json::Value displays;
  if (facts.displays) {
    if (auto list = facts.displays()) {
      json::Array array;
      // At most 16 displays are written; further ones are left out without a note.
      for (std::size_t i = 0; i < list->size() && i < 16; ++i) {
        json::Object display;
        display.insert_or_assign("width", json::Value(static_cast<std::uint64_t>((*list)[i].width)));
        display.insert_or_assign("height", json::Value(static_cast<std::uint64_t>((*list)[i].height)));
        display.insert_or_assign("scale", json::Value((*list)[i].scale));
        array.emplace_back(std::move(display));
      }
      displays = json::Value(std::move(array));
    }
  }
  env.insert_or_assign("displays", std::move(displays));
  env.insert_or_assign("language", json::Value(context.language && !context.language->empty() ? *context.language
                                                                                               : locale_language()));
  // The operating system as Linux tells it: the distribution's own name and
  // version (os-release), the kernel release and the memory size.
  json::Object os;
  os.insert_or_assign("arch", json::Value("x64"));
  const auto release = read_system_file(facts.os_release, 65536);
  // An unreadable os-release is treated as one without fields, so the lookups below need no case
  // of their own for it.
  const auto fields = release ? platform::parse_os_release(*release) : std::map<std::string, std::string>{};
  const auto field = [&](const char* key) -> json::Value {
    const auto it = fields.find(key);
    return it == fields.end() ? json::Value() : json::Value(it->second);
  };
  os.insert_or_assign("name", field("PRETTY_NAME"));
  const auto version = fields.find("VERSION_ID");
  // The version falls back to the word "unknown", where the name above falls back to null. A
  // reader of the entry has to expect both forms.
  os.insert_or_assign("version", json::Value(version == fields.end() ? std::string("unknown") : version->second));
  const auto kernel = read_system_file(facts.kernel_release, 4096);
  os.insert_or_assign("kernel", kernel ? json::Value(trim(*kernel)) : json::Value());
  const auto meminfo = read_system_file(facts.meminfo, 1048576);
  const auto memory = meminfo ? mem_total_mib(*meminfo) : std::nullopt;
  os.insert_or_assign("memoryMiB", memory ? json::Value(*memory) : json::Value());
  env.insert_or_assign("os", json::Value(std::move(os)));
  env.insert_or_assign("version", json::Value(facts.version));
  return json::Value(std::move(env));
}

std::optional<std::string> app_manifest_build_id(std::string_view manifest) {
  // `"key"  "value"` pairs of the app manifest; the first "buildid" whose
  // value is a quoted text counts, compared without regard to ASCII case.
  std::size_t at = 0;
  // Returns the text between the next two quote marks and leaves `at` just after the closing one.
  // When no complete pair is left, `at` does not move.
  const auto next_quoted = [&]() -> std::optional<std::string_view> {
    const auto open = manifest.find('"', at);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = manifest.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    at = close + 1;
    return manifest.substr(open + 1, close - open - 1);
  };
  // The walk goes from one quoted text to the next, not pair by pair, so section names that have
  // no value cannot put it out of step. The cost is that values are tried as keys too.
  while (auto key = next_quoted()) {
    // Seven is the length of "buildid"; the test spares copying and lowering the other texts.
    if (key->size() != 7) continue;
    std::string lowered(*key);
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lowered != "buildid") continue;
    // The value must follow on the same line.
    const auto line_end = manifest.find('\n', at);
    // Remembers the place after the key. If the next quoted text closes on a later line, it is not
    // this key's value, and the walk resumes here so that the same text gets its turn as a key.
    const auto saved = at;
    auto value = next_quoted();
    if (!value || (line_end != std::string_view::npos && at > line_end)) {
      at = saved;
      continue;
    }
    return std::string(*value);
  }
  return std::nullopt;
}

namespace {

// Null stands alike for no manifest source, no manifest for this folder, and a manifest without a
// build id.
json::Value build_id_of(const GameFinderFacts& finder, std::string_view game, std::string_view folder) {
  if (!finder.app_manifest) return json::Value();
  const auto manifest = finder.app_manifest(game, folder);
  if (!manifest) return json::Value();
  const auto id = app_manifest_build_id(*manifest);
  return id ? json::Value(*id) : json::Value();
}

bool names_regular_file(const std::optional<std::string>& exe) {
  if (!exe || exe->empty()) return false;
  // The metadata is that of the path itself, so a symbolic link gives false even when it leads to
  // an executable.
  auto status = platform::metadata_no_follow(stdfs::path(*exe));
  return status && status->is_regular();
}

}  // namespace

json::Value game_value(const GameFinderFacts& finder, const FeedbackContext& context) {
  json::Object game;
  // Without a game the value holds only a null "game"; "candidates" and the other keys are absent.
  // Code that reads the value, such as build_game_redactions, has to allow for that.
  if (!context.game) {
    game.insert_or_assign("game", json::Value());
    return json::Value(std::move(game));
  }
  const std::string& key = *context.game;
  json::Array candidates;
  if (finder.candidates) {
    for (const auto& candidate : finder.candidates(key)) {
      json::Object fact;
      fact.insert_or_assign("buildid", build_id_of(finder, key, candidate.path));
      json::Array evidence;
      for (const auto& row : candidate.evidence) evidence.emplace_back(row);
      fact.insert_or_assign("evidence", json::Value(std::move(evidence)));
      fact.insert_or_assign("exe", optional_text(candidate.exe));
      fact.insert_or_assign("exeExists", json::Value(names_regular_file(candidate.exe)));
      // build_game_redactions reads the candidates' folders back from this key. Renaming or
      // dropping it would leave those paths out of the redaction list.
      fact.insert_or_assign("path", json::Value(candidate.path));
      fact.insert_or_assign("platform", optional_text(candidate.platform));
      fact.insert_or_assign("source", json::Value(candidate.source));
      candidates.emplace_back(std::move(fact));
    }
  }
  game.insert_or_assign("candidates", json::Value(std::move(candidates)));
  game.insert_or_assign("game", json::Value(key));
  json::Value leads = finder.leads ? finder.leads(key) : json::Value(json::Array{});
  // Whatever the source returns, "leads" ends up an array: a value of another kind is replaced by
  // an empty one.
  if (!leads.is_array()) leads = json::Value(json::Array{});
  game.insert_or_assign("leads", std::move(leads));
  game.insert_or_assign("region", optional_text(context.region));
  // The chosen folder gets its own lookup because it need not be among the candidates.
  game.insert_or_assign("selectedBuildId",
                        context.game_dir ? build_id_of(finder, key, *context.game_dir) : json::Value());
  game.insert_or_assign("selectedDir", optional_text(context.game_dir));
  return json::Value(std::move(game));
}

json::Value tools_value(const stdfs::path& roaming, const FeedbackContext& context, const std::vector<ToolEntry>& tools,
                        const ToolFactSources& sources) {
  json::Value launches;
  // The file is one object keyed by tool id. If it is missing, unreadable or not JSON, `launches`
  // stays null, object_member finds nothing in it, and each tool's "lastLaunch" is null.
  if (auto text = read_small_file(roaming / "feedback" / "last-launch.json", 262144)) {
    if (auto value = json::from_text<json::Value>(*text)) launches = std::move(*value);
  }
  // Listed once per package; none leaves every "running" null.
  std::optional<std::vector<std::string>> running;
  if (sources.running_tool_ids) running = sources.running_tool_ids();
  json::Array out;
  for (const auto& tool : tools) {
    json::Object fact;
    fact.insert_or_assign("game", json::Value(tool.game));
    fact.insert_or_assign("id", json::Value(tool.id));
    const json::Value* last = object_member(launches, tool.id);
    fact.insert_or_assign("lastLaunch", last != nullptr ? *last : json::Value());
    fact.insert_or_assign("name", json::Value(tool.name));
    // Without a probe source the default fact is written, so "probe" is an object with its three
    // keys either way.
    const ToolProbeFact probed = sources.probe ? sources.probe(tool) : ToolProbeFact{};
    json::Object probe;
    probe.insert_or_assign("install", json::Value(probed.install));
    probe.insert_or_assign("needsReinstall", json::Value(probed.needs_reinstall));
    probe.insert_or_assign("version", optional_text(probed.version));
    fact.insert_or_assign("probe", json::Value(std::move(probe)));
    fact.insert_or_assign("running", running ? json::Value(std::find(running->begin(), running->end(), tool.id) !=
                                                           running->end())
                                             : json::Value());
    json::Value runtime;
    // Null and "unavailable" mean different things: null is for a tool that has no game mod or a
    // context without a game folder, "unavailable" for a case where a status was due but no object
    // came back.
    if (tool.game_mod && context.game_dir) {
      std::optional<json::Value> status;
      if (sources.runtime_status) status = sources.runtime_status(tool, *context.game_dir);
      if (status && status->is_object()) {
        runtime = std::move(*status);
      } else {
        json::Object unavailable;
        unavailable.insert_or_assign("state", json::Value("unavailable"));
        runtime = json::Value(std::move(unavailable));
      }
    }
    fact.insert_or_assign("runtime", std::move(runtime));
    json::Value uninstall;
    if (sources.uninstall) {
      // Null means that no uninstall entry was found. When one is found, its missing fields are
      // null inside the object.
      if (auto entry = sources.uninstall(tool)) {
        json::Object object;
        object.insert_or_assign("displayVersion", optional_text(entry->display_version));
        object.insert_or_assign("installLocation", optional_text(entry->install_location));
        object.insert_or_assign("mainBinaryName", optional_text(entry->main_binary_name));
        uninstall = json::Value(std::move(object));
      }
    }
    fact.insert_or_assign("uninstall", std::move(uninstall));
    fact.insert_or_assign("uninstallKey", json::Value(tool.uninstall_key));
    out.emplace_back(std::move(fact));
  }
  return json::Value(std::move(out));
}

// Notes on what could not be read go both into the summary's own "missing" list and into
// out.missing, which the collector adds to the notes of the whole package. None of them stops the
// other parts of the summary.
ModsSummary summarize_mods_for_feedback(const stdfs::path& local_data, const stdfs::path& ledger_path,
                                        const FeedbackContext& context) {
  ModsSummary out;
  const std::optional<std::string> game_filter = context.game;
  // The records name an installation by a hash of its root path, not by the path, so the chosen
  // folder is hashed to be compared. This works only while the hash here is the one the records
  // were written with.
  const std::optional<std::string> root_filter =
      context.game_dir ? std::optional<std::string>(text::hash_normalized_root_path(*context.game_dir)) : std::nullopt;
  const auto passes = [&](const json::Value& record) {
    if (game_filter && !text_member_equals(record, "game", *game_filter)) return false;
    if (root_filter && !text_member_equals(record, "installId", *root_filter)) return false;
    return true;
  };

  json::Array mods;
  if (auto state = read_mod_json_file(local_data / "mods" / "state.json"); !state) {
    out.missing.emplace_back("没有可读的 Mod 状态");
  } else if (const json::Value* entries = object_member(*state, "entries"); entries == nullptr || !entries->is_array()) {
    out.missing.emplace_back("Mod 状态格式不可读");
  } else {
    for (const auto& entry : entries->as_array()) {
      // This limit counts the mods kept, so records that fail the filter do not use it up.
      if (mods.size() >= 1000) break;
      if (!passes(entry)) continue;
      mods.push_back(pick_json_keys(entry, {"game", "installId", "modId", "installedVersion", "desiredEnabled",
                                            "appliedEnabled", "pending", "pendingAction", "removeRequested"}));
    }
  }

  json::Array failures;
  const stdfs::path failure_folder = local_data / "mods" / "failures";
  // No note is added when the folder's metadata cannot be had, as when it does not exist: having
  // no failures on record is ordinary. The notes below are for a folder that is there but cannot
  // be used.
  if (platform::metadata_no_follow(failure_folder)) {
    if (!log::check_diagnostics_path(failure_folder)) {
      out.missing.emplace_back("Mod 失败记录路径不可读");
    } else if (auto listed = platform::list_directory(failure_folder); !listed) {
      out.missing.emplace_back("Mod 失败记录目录不可读");
    } else {
      std::size_t seen = 0;
      for (const auto& entry : *listed) {
        // Unlike the mod limit, this one counts the directory entries looked at, including those
        // that are not JSON files or do not pass the filter.
        if (++seen > 1024) break;
        const std::string_view name = entry.name;
        const auto dot = name.rfind('.');
        // Only the last extension counts, in exact case: "a.json" is read, while "a.json.tmp" and
        // "a.JSON" are passed over.
        if (dot == std::string_view::npos || name.substr(dot + 1) != "json") continue;
        auto record = read_mod_json_file(failure_folder / entry.name);
        // One bad file costs only itself. The note is added once for each such file, so the same
        // text can stand in the list several times.
        if (!record) {
          out.missing.emplace_back("有 Mod 失败记录不可读");
          continue;
        }
        if (!passes(*record)) continue;
        json::Object summary;
        const json::Value* game = object_member(*record, "game");
        const json::Value* install = object_member(*record, "installId");
        summary.insert_or_assign("game", game != nullptr ? *game : json::Value());
        summary.insert_or_assign("installId", install != nullptr ? *install : json::Value());
        const json::Value* failure = object_member(*record, "failure");
        // "lastFailure" is an object in any case: it is empty when the record has no "failure" or
        // one that is not an object.
        summary.insert_or_assign("lastFailure", failure != nullptr ? pick_json_keys(*failure, {"opId", "modIds", "rollback", "at"})
                                                                   : json::Value(json::Object{}));
        failures.emplace_back(std::move(summary));
      }
    }
  }

  // Starts out as a failure so that the result can be declared outside the block that holds the
  // lock.
  Result<json::Value, std::string> ledger = fail(std::string());
  {
    // The lock keeps the program's game file operations out while the ledger is read. It ends with
    // the block, before the counting, which can go over as many as 80,000 records (four lists of
    // 20,000).
    auto guard = async::lock_game_file_operations();
    ledger = read_mod_json_file(ledger_path);
  }
  // Keyed by game and root path, so one game installed in two folders gives two runtimes. The
  // map's sorted order also makes the order of the output independent of the order in the ledger.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::uint64_t>> groups;
  if (!ledger) {
    out.missing.emplace_back("没有可读的运行组件台账");
  } else {
    // Pairs each ledger list with the counter its records raise. A list that is missing or not an
    // array is skipped below without a note, leaving its counter at zero.
    static constexpr std::pair<std::string_view, std::string_view> lists[] = {
        {"entries", "files"}, {"created_dirs", "directoryInstalls"}, {"empty_dirs", "ownedDirectories"},
        {"deferred_empty_dirs", "deferredDirectories"}};
    for (const auto& [list_name, counter] : lists) {
      const json::Value* list = object_member(*ledger, list_name);
      if (list == nullptr || !list->is_array()) continue;
      std::size_t looked = 0;
      for (const auto& record : list->as_array()) {
        if (++looked > 20000) break;
        const json::Value* game = object_member(record, "game");
        const json::Value* root = object_member(record, "root");
        if (game == nullptr || !game->is_string() || root == nullptr || !root->is_string()) continue;
        const std::string& game_text = game->as_string();
        if (game_text.size() < 8 || !game_text.ends_with("-runtime")) continue;
        // "-runtime" is eight characters long: "abc-runtime", with eleven, keeps its first three,
        // "abc", which is the form the context's game key has.
        const std::string key = game_text.substr(0, game_text.size() - 8);
        if (game_filter && key != *game_filter) continue;
        if (root_filter && text::hash_normalized_root_path(root->as_string()) != *root_filter) continue;
        auto& counters = groups[{key, root->as_string()}];
        // Gives each runtime all five counters, including those no record raises. try_emplace
        // leaves an existing count alone, so repeating this for each record does no harm.
        for (const auto* name : {"files", "pendingFiles", "directoryInstalls", "ownedDirectories", "deferredDirectories"}) {
          counters.try_emplace(name, 0);
        }
        ++counters[std::string(counter)];
        if (list_name == "entries") {
          const json::Value* committed = object_member(record, "committed");
          // Pending files are counted among "files" as well. Three entries of which one has
          // "committed" set to true give files 3 and pendingFiles 2; a missing or non-boolean
          // "committed" counts as pending.
          if (committed == nullptr || !committed->is_bool() || !committed->as_bool()) ++counters["pendingFiles"];
        }
      }
    }
  }
  json::Array runtimes;
  for (const auto& [group, counters] : groups) {
    json::Object runtime;
    runtime.insert_or_assign("game", json::Value(group.first));
    // The root path serves only for grouping and hashing. The package gets this fixed text
    // instead, since the path can hold the user's name.
    runtime.insert_or_assign("root", json::Value("<game>"));
    // Still the plain hash at this point; salt_install_ids replaces it before the entry is
    // written.
    runtime.insert_or_assign("installId", json::Value(text::hash_normalized_root_path(group.second)));
    for (const auto& [name, count] : counters) runtime.insert_or_assign(name, json::Value(count));
    runtimes.emplace_back(std::move(runtime));
  }

  json::Array missing;
  for (const auto& note : out.missing) missing.emplace_back(note);
  json::Object summary;
  summary.insert_or_assign("lastFailures", json::Value(std::move(failures)));
  summary.insert_or_assign("missing", json::Value(std::move(missing)));
  summary.insert_or_assign("mods", json::Value(std::move(mods)));
  summary.insert_or_assign("runtimes", json::Value(std::move(runtimes)));
  summary.insert_or_assign("schema", json::Value(1));
  out.value = json::Value(std::move(summary));
  return out;
}

namespace {

// The "at" of a panic record: the text is one JSON object whose "at" is an
// integer in the signed 64-bit range.
std::optional<std::int64_t> panic_record_at(std::string_view bytes) {
  json::TextReader reader(bytes);
  auto value = reader.value();
  // Asking for the end of the text refuses a record with something after its object, such as a
  // second object.
  if (!value || !reader.end() || !value->is_object()) return std::nullopt;
  const json::Value* at = value->as_object().find("at");
  if (at == nullptr) return std::nullopt;
  if (at->kind() == json::Kind::signed_int) return at->as_signed();
  // An unsigned number is accepted only up to the signed maximum, as a larger one would turn
  // negative in the cast. Fractions and texts fall through to no result.
  if (at->kind() == json::Kind::unsigned_int &&
      at->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(at->as_unsigned());
  }
  return std::nullopt;
}

constexpr std::uint64_t panic_record_cap = 20480;

// A root id is an unsalted hash of a game folder's path, and that path
// holds the user's name: whoever guesses the path can confirm it from the
// id. In the package each id becomes a hash of a salt drawn for this
// package alone and the id, so equal ids stay equal within the package and
// nothing outside it can be checked against them. Without random bytes the
// ids are left out (null).
void salt_install_ids(json::Value& summary) {
  if (!summary.is_object()) return;
  const auto salt = crypto::random_hex_id();
  const auto salted = [&](json::Value& id) {
    if (!id.is_string()) return;
    // The first sixteen hexadecimal digits keep 64 bits of the hash. The salt is a local value and
    // is written nowhere, and the one salt serves all three lists, so a mod and its runtime can
    // still be matched.
    id = salt ? json::Value(crypto::sha256_hex(*salt + ":" + id.as_string()).substr(0, 16)) : json::Value();
  };
  // These are the lists of summarize_mods_for_feedback whose items carry an "installId". A new
  // list with such ids has to be named here too, or its ids go out unsalted.
  for (const char* list : {"mods", "lastFailures", "runtimes"}) {
    json::Value* items = summary.as_object().find(list);
    if (items == nullptr || !items->is_array()) continue;
    for (auto& item : items->as_array()) {
      if (!item.is_object()) continue;
      if (json::Value* id = item.as_object().find("installId")) salted(*id);
    }
  }
}

}  // namespace

// Fails only when the log folder is missing, is not a directory or does not pass the path check. A
// day that has no file or cannot be opened is skipped, so an empty text is a success, and the
// collector notes it as "no logs" just like a failure.
Result<std::string, std::string> read_recent_log_text(const stdfs::path& roaming, int days, std::int64_t now,
                                                      std::span<const text::PathRedaction> redactions,
                                                      std::uint64_t cap) {
  const stdfs::path logs = roaming / "logs";
  auto status = platform::metadata_no_follow(logs);
  if (!status || !status->is_directory()) return fail(std::string("没有日志"));
  RIDOD_TRY_VOID(log::check_diagnostics_path(logs));
  // The daily writer waits while its files are read.
  std::unique_lock<std::mutex> appends;
  // The lock is taken only when the installed sink writes to this very folder; otherwise `appends`
  // stays empty. It comes before the sizes are measured and is held until the function returns, so
  // the sink cannot append between measuring and reading.
  if (log::LogSink* sink = log::installed_log_sink(); sink != nullptr && sink->logs_folder() == logs) {
    appends = sink->lock_appends();
  }
  // Oldest day first; each file contributes its newest part so that the
  // whole stays within the cap, the newest lines winning.
  std::vector<stdfs::path> files;
  // With days = 3, `back` runs 2, 1, 0: the day before yesterday, yesterday, today.
  for (int back = days - 1; back >= 0; --back) {
    const std::int64_t day = now - static_cast<std::int64_t>(back) * 86400;
    // Takes the time back to midnight UTC; the double remainder keeps this right for negative
    // times too. 90000 loses 3600 and gives 86400, while -1 loses 86399 and gives -86400. The
    // first ten characters of the stamp are the date, which names the file.
    const std::string stamp = format_rfc3339(UtcTime{day - ((day % 86400) + 86400) % 86400, 0}, UtcSuffix::z);
    files.push_back(logs / (stamp.substr(0, 10) + ".log"));
  }
  std::vector<std::uint64_t> sizes;
  for (const auto& file : files) {
    auto meta = platform::metadata_no_follow(file);
    // A file that is missing or not regular counts as empty, which keeps `sizes` in step with
    // `files` and makes the read loop skip it.
    sizes.push_back(meta && meta->is_regular() ? meta->size : 0);
  }
  std::uint64_t budget = cap;
  std::vector<std::uint64_t> take(files.size(), 0);
  // Shares out the budget from the newest file backwards. With a cap of 10 and sizes 6, 5, 4,
  // oldest first, today gets 4, yesterday 5 and the oldest day the remaining 1. The index is
  // tested before it is lowered, so the unsigned count cannot wrap inside the loop.
  for (std::size_t i = files.size(); i-- > 0;) {
    take[i] = std::min(sizes[i], budget);
    budget -= take[i];
  }
  std::string out;
  constexpr std::uint64_t piece = 1024 * 1024;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (take[i] == 0) continue;
    auto file = platform::File::open(files[i], platform::OpenOptions{platform::OpenMode::read, true, false});
    if (!file) continue;
    // Skips the older part of a file that does not fit whole: of size 6 with 1 to take, reading
    // starts at byte 5.
    std::uint64_t offset = sizes[i] - take[i];
    if (!file->seek(offset)) continue;
    bool first = offset > 0;
    std::string carry;
    while (offset < sizes[i]) {
      std::string chunk(static_cast<std::size_t>(std::min(piece, sizes[i] - offset)), '\0');
      auto read = file->read_full(std::as_writable_bytes(std::span<char>(chunk.data(), chunk.size())));
      // A failed read or a file shorter than measured ends this file early. What was already read
      // is kept.
      if (!read || *read == 0) break;
      chunk.resize(*read);
      offset += *read;
      // Puts the unfinished line of the previous piece back in front of its continuation.
      chunk = carry + chunk;
      carry.clear();
      if (first) {
        // A cut line at the start of the kept part is dropped.
        const auto newline = chunk.find('\n');
        chunk = newline == std::string::npos ? std::string() : chunk.substr(newline + 1);
        first = false;
      }
      // Redact whole lines only: a secret is never split across pieces.
      const auto last_newline = chunk.rfind('\n');
      // While more of the file is to come, the text after the last newline waits in `carry`; a
      // piece with no newline waits as a whole. The last piece goes out complete, even if its
      // final line has no newline.
      if (offset < sizes[i] && last_newline != std::string::npos) {
        carry = chunk.substr(last_newline + 1);
        chunk.resize(last_newline + 1);
      } else if (offset < sizes[i]) {
        carry = std::move(chunk);
        continue;
      }
      // Cutting only after newlines also keeps multi-byte characters whole for the UTF-8 repair,
      // because a newline byte cannot occur inside a UTF-8 sequence.
      out += text::redact_text(redactions, text::lossy_utf8(chunk));
    }
    // Text is left over here only when reading stopped before the measured size, since the last
    // piece of a full read leaves nothing in `carry`.
    if (!carry.empty()) out += text::redact_text(redactions, text::lossy_utf8(carry));
  }
  // The last panic, when it happened within the same days: a crash is often
  // the very thing the feedback is about.
  if (auto record = log::read_diagnostics_file_capped(logs / "panic-last.json", panic_record_cap)) {
    const auto at = panic_record_at(*record);
    // This window is counted back in seconds from now, while the files above go by UTC calendar
    // days. A record dated later than now, or one without a usable "at", is left out.
    const std::int64_t from = now - static_cast<std::int64_t>(days) * 86400;
    if (at && *at >= from && *at <= now) out += text::redact_text(redactions, text::lossy_utf8(*record));
  }
  return out;
}

// Needs the game value before redaction, as game_value returns it; from a redacted one it would
// collect the replacement texts instead of the real folders.
std::vector<text::PathRedaction> build_game_redactions(const FeedbackContext& context, const json::Value& game) {
  std::vector<std::string> names;
  if (context.game_dir) names.push_back(*context.game_dir);
  if (const json::Value* candidates = object_member(game, "candidates"); candidates != nullptr && candidates->is_array()) {
    for (const auto& candidate : candidates->as_array()) {
      const json::Value* path = object_member(candidate, "path");
      if (path != nullptr && path->is_string()) names.push_back(path->as_string());
    }
  }
  // The user's own folders join the game folders in the one list of the
  // program-wide redaction.
  return text::build_privacy_redactions(names);
}

CollectedPackage collect_feedback_package(const CollectionFacts& facts, const stdfs::path& roaming,
                                          const FeedbackContext& context, const std::vector<ToolEntry>& tools,
                                          std::int64_t now) {
  CollectedPackage out;
  // The caller gets this environment value unredacted, beside the redacted entry built from it
  // below.
  out.environment = environment_value(facts, context);
  const json::Value game = game_value(facts.finder, context);
  const json::Value tool_facts = tools_value(roaming, context, tools, facts.tool_sources);

  json::Object settings;
  // Null means that a switch's state is not known, which is kept apart from false, meaning off.
  // This holds for the settings below as well.
  json::Value autostart;
  if (facts.autostart) {
    if (auto on = facts.autostart()) autostart = json::Value(*on);
  }
  settings.insert_or_assign("trayAutostart", std::move(autostart));
  const auto& s = context.settings;
  settings.insert_or_assign("autoPrepare", s && s->auto_prepare ? json::Value(*s->auto_prepare) : json::Value());
  // A snapshot without tools gives an empty "autoOpen" object, and no snapshot at all gives null.
  if (s) {
    json::Object open;
    for (const auto& [id, on] : s->auto_open) open.insert_or_assign(id, json::Value(on));
    settings.insert_or_assign("autoOpen", json::Value(std::move(open)));
  } else {
    settings.insert_or_assign("autoOpen", json::Value());
  }
  settings.insert_or_assign("sendErrorReports",
                            s && s->send_error_reports ? json::Value(*s->send_error_reports) : json::Value());

  // Has to come after the game facts, which supply the folders, and before the first entry. The
  // list is also returned with the package, so the caller holds the same redactions.
  out.redactions = build_game_redactions(context, game);
  const auto& redactions = out.redactions;

  json::Value environment = payload::redact_json_value(redactions, out.environment);
  // A commit id is a long run of letters and digits that the redaction could alter, so the build's
  // own value is put back. It comes from the facts of the program and not from the user.
  if (const json::Value* commit = object_member(out.environment, "commit");
      commit != nullptr && commit->is_string() && commit->as_string() == facts.commit) {
    environment.as_object().insert_or_assign("commit", *commit);
  }
  out.files.push_back(make_entry("lanternhall/environment.json", "系统和Lanternhall版本", pretty(environment)));
  out.files.push_back(package_json_entry("game.json", "游戏查找结果和线索", game, redactions));
  out.files.push_back(package_json_entry("tools.json", "工具安装和运行信息", tool_facts, redactions));
  out.files.push_back(package_json_entry("settings.json", "相关设置的开关状态", json::Value(std::move(settings)), redactions));

  // The note is added both when reading fails and when the three days hold no text. There is then
  // no log entry in the package.
  auto log_text = read_recent_log_text(roaming, 3, now, redactions);
  if (log_text && !log_text->empty()) {
    out.files.push_back(make_entry("lanternhall/logs/recent.log", "Lanternhall日志（最近 3 天）", std::move(*log_text)));
  } else {
    out.missing.emplace_back("没有日志");
  }

  std::vector<json::Value> reports;
  if (facts.recent_reports) {
    if (auto read = facts.recent_reports(20)) reports = std::move(*read);
  }
  // Unlike the log, the reports entry is written even when there are none: it then holds an empty
  // array, next to the note.
  if (reports.empty()) out.missing.emplace_back("没有错误报告");
  json::Array report_array(reports.begin(), reports.end());
  out.files.push_back(package_json_entry("reports.json", "最近 20 条错误报告", json::Value(std::move(report_array)), redactions));

  if (context.account_id) {
    // Written by hand because a number needs no escaping. The entry exists only when the context
    // names an account.
    out.files.push_back(make_entry("lanternhall/account.json", "登录账号 id",
                                   "{\"accountId\":" + std::to_string(*context.account_id) + "}"));
  }

  json::Value mods_value;
  // The ledger is the one the runtime engine keeps, in the roaming data
  // folder; the local folder may still hold an older copy.
  const auto ledger_file = ledger::install_ledger_path();
  // Both paths are needed for the summary, the local folder for the mod state and the ledger file
  // for the runtimes. If either is unknown, neither part is attempted and the entry says only that
  // it is unavailable.
  if (!facts.local_data || !ledger_file) {
    json::Object unavailable;
    unavailable.insert_or_assign("unavailable", json::Value(true));
    mods_value = json::Value(std::move(unavailable));
    out.missing.emplace_back("Mod 状态摘要不可读");
  } else {
    auto mods = summarize_mods_for_feedback(*facts.local_data, *ledger_file, context);
    mods_value = std::move(mods.value);
    // Must follow the summary, whose filters compare the unsalted ids, and precede the entry,
    // which should hold only salted ones.
    salt_install_ids(mods_value);
    for (auto& note : mods.missing) out.missing.push_back(std::move(note));
  }
  out.files.push_back(package_json_entry("mods.json", "Mod 和运行组件状态摘要", mods_value, redactions));
  return out;
}

// The names and descriptions are repeated here by hand, so an entry added to
// collect_feedback_package or renamed there needs the same change here. The only sources asked are
// the log folder's metadata, the recent reports and the tool probes.
PackagePreview preview_feedback_package(const CollectionFacts& facts, const stdfs::path& roaming,
                                        const FeedbackContext& context, const std::vector<ToolEntry>& tools) {
  PackagePreview out;
  const auto logs = platform::metadata_no_follow(roaming / "logs");
  bool reports = false;
  if (facts.recent_reports) {
    auto read = facts.recent_reports(20);
    // A failed read and an empty list both show the reports as not available, although the package
    // still gets its reports entry with an empty array.
    reports = read && !read->empty();
  }
  out.files.push_back({"lanternhall/environment.json", "系统和Lanternhall版本", true});
  out.files.push_back({"lanternhall/game.json", "游戏查找结果和线索", context.game.has_value()});
  out.files.push_back({"lanternhall/tools.json", "工具安装和运行信息", true});
  out.files.push_back({"lanternhall/settings.json", "相关设置的开关状态", true});
  out.files.push_back({"lanternhall/mods.json", "Mod 和运行组件状态摘要", true});
  // Names the folder, not a file, and checks only that the folder is there. Whether it holds lines
  // from the last three days shows only when the package is collected.
  out.files.push_back({"lanternhall/logs/", "最近 3 天Lanternhall日志", logs && logs->is_directory()});
  out.files.push_back({"lanternhall/reports.json", "最近 20 条错误报告", reports});
  // A tool's own diagnostics are asked of it only when it is installed
  // (`collect_tool_diagnostics`), the same probe the tools facts use.
  for (const auto& tool : tools) {
    // Without a probe source each tool counts as not installed, so its diagnostics are listed but
    // shown as not available.
    const bool installed = facts.tool_sources.probe && facts.tool_sources.probe(tool).install == "installed";
    out.files.push_back({"tools/" + tool.id + "/diagnostics.json", tool.name + "自己的诊断", installed});
  }
  if (context.account_id) out.files.push_back({"lanternhall/account.json", "登录账号 id", true});
  out.account_included = context.account_id.has_value();
  return out;
}

json::Value package_preview_value(const PackagePreview& preview) {
  json::Writer w;
  w.begin_object();
  w.key("files");
  w.begin_array();
  for (const auto& file : preview.files) {
    w.begin_object();
    w.key("name");
    w.string(file.name);
    w.key("about");
    w.string(file.about);
    w.key("available");
    w.boolean(file.available);
    w.end_object();
  }
  w.end_array();
  w.key("accountIncluded");
  w.boolean(preview.account_included);
  w.end_object();
  // The written text is parsed back to give the caller a value. The dereference has no failure
  // branch and relies on the writer's text being valid JSON, so the begin and end calls above have
  // to stay paired.
  return *json::from_text<json::Value>(w.text());
}

// Only passes the call on, so the id is made and stored in one place, the log module.
Result<std::string, std::string> load_or_create_install_id(const stdfs::path& roaming) {
  return log::load_or_create_install_id(roaming);
}

}  // namespace ridod::feedback
