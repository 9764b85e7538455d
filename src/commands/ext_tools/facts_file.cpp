#include "commands/ext_tools/facts_file.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/base/failure.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/text/path_text.hpp"
#include "discovery/file_texts.hpp"

namespace ridod::ext_tools {
namespace {

constexpr json::FieldOptions left_out_when_none{.skip_if_none = true};
// Facts files are small; a larger one is not ours and is not read back.
constexpr std::uint64_t facts_file_cap = 1048576;

// A game mod fact names one of its four states and, when it has a reason,
// one of the runtime's reason words; a file holding another does not read.
bool readable_game_mod(const std::optional<GameModFact>& fact) {
  if (!fact) return true;
  constexpr std::array<std::string_view, 4> states = {"active", "pending", "unsupportedBuild", "blocked"};
  if (std::find(states.begin(), states.end(), fact->state) == states.end()) return false;
  if (!fact->reason) return true;
  for (auto r = static_cast<std::uint8_t>(RuntimeBlockReason::game_running);
       r <= static_cast<std::uint8_t>(RuntimeBlockReason::other); ++r) {
    if (runtime_block_reason_word(static_cast<RuntimeBlockReason>(r)) == *fact->reason) return true;
  }
  return false;
}

std::optional<FactsFile> read_previous_facts(const std::filesystem::path& target, std::string_view game) {
  auto text = fs::read_regular_file_capped(target, facts_file_cap);
  if (!text) return std::nullopt;
  auto parsed = json::from_text<FactsFile>(*text);
  if (!parsed || parsed->game != game || !readable_game_mod(parsed->game_mod)) return std::nullopt;
  return std::move(*parsed);
}

std::string trimmed(std::string_view text) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> steam_build_of(const FactSources& sources, std::string_view game, std::string_view dir) {
  if (!sources.steam_app_manifest) return std::nullopt;
  const auto manifest = sources.steam_app_manifest(game, dir);
  if (!manifest) return std::nullopt;
  const auto values = discovery::find_app_manifest_value(*manifest, "buildid");
  if (values.empty()) return std::nullopt;
  std::string build = trimmed(values.front());
  if (build.empty()) return std::nullopt;
  return build;
}

const InstallFacts* find_install(const std::vector<InstallFacts>& installs, std::string_view id) {
  const auto it = std::find_if(installs.begin(), installs.end(), [&](const InstallFacts& i) { return i.install_id == id; });
  return it == installs.end() ? nullptr : &*it;
}

template <class Member>
std::optional<Fact> previous_of(const InstallFacts* previous, Member member) {
  if (previous == nullptr) return std::nullopt;
  return previous->*member;
}

}  // namespace

const json::RecordForm<FieldInput>& json_record(json::Tag<FieldInput>) {
  static const auto declared = json::RecordForm<FieldInput>("FieldInput", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("value", &FieldInput::value)
                                   .field("source", &FieldInput::source)
                                   .field("verified", &FieldInput::verified);
  return declared;
}

const json::RecordForm<InstallInput>& json_record(json::Tag<InstallInput>) {
  static const auto declared =
      json::RecordForm<InstallInput>("InstallInput", json::Casing::camel, json::UnknownKeys::skip)
          .field("dir", &InstallInput::dir)
          .field("dir_source", &InstallInput::dir_source)
          .field("current", &InstallInput::current)
          .field("region", &InstallInput::region)
          .field("channel", &InstallInput::channel);
  return declared;
}

const json::RecordForm<FactsInput>& json_record(json::Tag<FactsInput>) {
  static const auto declared = json::RecordForm<FactsInput>("FactsInput", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("game", &FactsInput::game)
                                   .field("installs", &FactsInput::installs);
  return declared;
}

const json::EnumTable<FactState>& json_enum(json::Tag<FactState>) {
  static const json::EnumTable<FactState> table(
      "FactState", {{"ok", FactState::ok}, {"unknown", FactState::unknown}, {"stale", FactState::stale}});
  return table;
}

const json::RecordForm<Fact>& json_record(json::Tag<Fact>) {
  static const auto declared = json::RecordForm<Fact>("Fact", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("value", &Fact::value)
                                   .field("source", &Fact::source)
                                   .field("verified_at", &Fact::verified_at)
                                   .field("state", &Fact::state);
  return declared;
}

const json::RecordForm<LocalizationFacts>& json_record(json::Tag<LocalizationFacts>) {
  static const auto declared =
      json::RecordForm<LocalizationFacts>("LocalizationFacts", json::Casing::camel, json::UnknownKeys::skip)
          .field("installed_language", &LocalizationFacts::installed_language)
          .field("language", &LocalizationFacts::language)
          .field("chat_language", &LocalizationFacts::chat_language)
          .field("patch_version", &LocalizationFacts::patch_version, left_out_when_none);
  return declared;
}

const json::RecordForm<InstallFacts>& json_record(json::Tag<InstallFacts>) {
  static const auto declared =
      json::RecordForm<InstallFacts>("InstallFacts", json::Casing::camel, json::UnknownKeys::skip)
          .field("install_id", &InstallFacts::install_id)
          .field("current", &InstallFacts::current)
          .field("region", &InstallFacts::region)
          .field("game_dir", &InstallFacts::game_dir)
          .field("channel", &InstallFacts::channel)
          .field("client_build", &InstallFacts::client_build)
          .field("localization", &InstallFacts::localization, left_out_when_none);
  return declared;
}

const json::RecordForm<GameModFact>& json_record(json::Tag<GameModFact>) {
  static const auto declared = json::RecordForm<GameModFact>("GameModFact", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("state", &GameModFact::state)
                                   .field("reason", &GameModFact::reason, left_out_when_none);
  return declared;
}

const json::RecordForm<FactsFile>& json_record(json::Tag<FactsFile>) {
  static const auto declared = json::RecordForm<FactsFile>("FactsFile", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("game_mod", &FactsFile::game_mod, left_out_when_none)
                                   .field("contract", &FactsFile::contract)
                                   .field("written_at", &FactsFile::written_at)
                                   .field("game", &FactsFile::game)
                                   .field("installs", &FactsFile::installs);
  return declared;
}

Fact build_fact(const std::optional<Fact>& previous, const std::optional<std::string>& value,
                const std::optional<std::string>& source, Verified verified, std::string_view written_at) {
  if (verified == Verified::yes) {
    if (value) return Fact{value, source, std::string(written_at), FactState::ok};
    if (previous && previous->value) {
      return Fact{previous->value, previous->source, previous->verified_at, FactState::stale};
    }
    return Fact{};
  }
  // An unverified report is never stored: what was known stays.
  if (previous) return *previous;
  return Fact{};
}

std::mutex& facts_file_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path facts_file_path(const std::filesystem::path& local_folder, std::string_view tool_id) {
  return local_folder / "tools" / std::string(tool_id) / "facts.json";
}

Result<void, std::string> write_tool_facts(const std::filesystem::path& target, const FactsInput& facts,
                                           const std::optional<GameModFact>& game_mod, std::string_view written_at,
                                           const FactSources& sources) {
  std::lock_guard lock(facts_file_lock());
  const std::optional<FactsFile> previous = read_previous_facts(target, facts.game);
  const std::vector<InstallFacts> none;
  const std::vector<InstallFacts>& before = previous ? previous->installs : none;

  // Localization answers by install, a later folder of the same install
  // replacing an earlier one.
  std::map<std::string, LocalizationFacts> localization;
  // Only the Path of Exile games have localization facts to ask for.
  const bool localized_game = facts.game == "poe1" || facts.game == "poe2";
  if (sources.localization && localized_game) {
    for (const auto& input : facts.installs) {
      if (auto found = sources.localization(facts.game, input.dir)) {
        localization.insert_or_assign(text::hash_normalized_root_path(input.dir), std::move(*found));
      }
    }
  }

  std::vector<InstallFacts> installs;
  bool current_taken = false;
  for (const auto& input : facts.installs) {
    const std::string id = text::hash_normalized_root_path(input.dir);
    if (find_install(installs, id) != nullptr) continue;
    const InstallFacts* old = find_install(before, id);
    InstallFacts next;
    next.install_id = id;
    next.region = build_fact(previous_of(old, &InstallFacts::region), input.region.value, input.region.source,
                             input.region.verified ? Verified::yes : Verified::no, written_at);
    next.game_dir = build_fact(previous_of(old, &InstallFacts::game_dir), input.dir, input.dir_source, Verified::yes,
                               written_at);
    next.channel = build_fact(previous_of(old, &InstallFacts::channel), input.channel.value, input.channel.source,
                              input.channel.verified ? Verified::yes : Verified::no, written_at);
    const auto build = steam_build_of(sources, facts.game, input.dir);
    next.client_build = build_fact(previous_of(old, &InstallFacts::client_build), build,
                                   build ? std::optional<std::string>("steam") : std::nullopt, Verified::yes,
                                   written_at);
    if (old != nullptr) next.localization = old->localization;
    next.current = input.current && !current_taken;
    current_taken = current_taken || next.current;
    installs.push_back(std::move(next));
  }
  for (const auto& old : before) {
    if (installs.size() >= max_fact_installs) break;
    if (find_install(installs, old.install_id) != nullptr) continue;
    InstallFacts kept = old;
    kept.current = false;
    installs.push_back(std::move(kept));
  }
  if (installs.size() > max_fact_installs) installs.resize(max_fact_installs);
  for (auto& install : installs) {
    if (auto it = localization.find(install.install_id); it != localization.end()) install.localization = it->second;
  }

  FactsFile file;
  file.game_mod = game_mod;
  file.contract = 1;
  file.written_at = std::string(written_at);
  file.game = facts.game;
  file.installs = std::move(installs);
  auto text = json::to_json_text(file, json::Style::pretty);
  if (!text) return fail(std::string(facts_write_failed_prefix) + text.error().display());
  auto written = fs::write_file_via_temp(target, *text);
  if (!written) return fail(std::string(facts_write_failed_prefix) + written.error().display());
  return ok;
}

Result<void, std::string> update_facts_game_mod(const std::filesystem::path& target, std::string_view game,
                                                std::string_view root, const GameModFact& fact,
                                                std::string_view written_at) {
  std::lock_guard lock(facts_file_lock());
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(target, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    if (status.type() == std::filesystem::file_type::not_found) return ok;
    return fail(ec.message());
  }
  auto text = fs::read_regular_file_capped(target, facts_file_cap);
  if (!text) return fail(text.error().display());
  auto parsed = json::from_text<FactsFile>(*text);
  if (!parsed) return fail(parsed.error().display());
  if (!readable_game_mod(parsed->game_mod)) return fail(std::string("gameMod: unknown state or reason"));
  if (parsed->game != game) return ok;
  const auto current = std::find_if(parsed->installs.begin(), parsed->installs.end(),
                                    [](const InstallFacts& install) { return install.current; });
  if (current == parsed->installs.end() || !current->game_dir.value) return ok;
  if (text::normalize_install_path_for_game(game, *current->game_dir.value) !=
      text::normalize_install_path_for_game(game, root)) {
    return ok;
  }
  if (parsed->game_mod == fact) return ok;
  parsed->game_mod = fact;
  parsed->written_at = std::string(written_at);
  auto written_text = json::to_json_text(*parsed, json::Style::pretty);
  if (!written_text) return fail(written_text.error().display());
  auto written = fs::write_file_via_temp(target, *written_text);
  if (!written) return fail(written.error().display());
  return ok;
}

Result<void, std::string> collect_tool_facts(const content_rules::InstallInfo& install, const FactsInput& facts,
                                             const std::filesystem::path& target, const ToolFactsHooks& hooks) {
  // A tool that is not there (or whose program is gone) reads nothing.
  if (!hooks.installed || !hooks.installed(install)) return ok;
  const std::string written_at = hooks.now_text();
  std::optional<GameModFact> game_mod;
  if (install.game_mod) {
    game_mod = GameModFact{"pending", std::nullopt};
    const auto current = std::find_if(facts.installs.begin(), facts.installs.end(),
                                      [](const InstallInput& i) { return i.current; });
    if (current != facts.installs.end() && hooks.game_mod) {
      if (auto state = hooks.game_mod(*install.game_mod, *current)) game_mod = std::move(*state);
    }
  }
  return write_tool_facts(target, facts, game_mod, written_at, hooks.sources);
}

}  // namespace ridod::ext_tools
