// The bodies behind the Path of Exile language commands, run on the
// blocking pool, each answering one JSON record or one failure text.
//
// What this unit promises:
// - One operation on one install at a time: a second status, prepare,
//   apply, rollback or reset of the same install fails at once with
//   "汉化操作进行中: installation"; the game-file lock is taken after that
//   guard by status and reset and inside the library by prepare and apply.
// - Nothing is written before the checks pass (running game, links on the
//   path, the client's layout, the package store, the second game's
//   preflight and memory); what the library writes goes through the
//   install ledger, so the reset gives the game's own bytes back.
// - Progress goes to "poe://localization-progress" or
//   "poe2://localization-progress" with the install path as received.
// - After an apply or rollback (whatever its outcome) and after a
//   successful second-game reset, the tools' facts files of the install
//   are brought up to date; a failure there is logged, never returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/ext_tools/facts_file.hpp"
#include "commands/ledger/ledger_records.hpp"
#include "commands/poe_language/language_services.hpp"
#include "core/json/value.hpp"

namespace ridod::poe_language {

using ledger::Language;
using BodyResult = Result<json::Value, std::string>;

inline constexpr std::string_view poe1_progress_event = "poe://localization-progress";
inline constexpr std::string_view poe2_progress_event = "poe2://localization-progress";
inline constexpr std::string_view poe1_legacy_progress_event = "poe://progress";

void emit_localization_progress(const LanguageServices& services, Game game, std::string_view install_path,
                                std::string_view operation, const poe_localization::LocalizationProgress& progress);

BodyResult poe1_localization_status(const LanguageServices& services, const std::string& install_path,
                                    std::optional<std::uint32_t> region,
                                    const std::optional<std::string>& latest_version);
BodyResult prepare_poe1_language_patch(const LanguageServices& services, const std::string& install_path,
                                       Language language, const std::optional<std::string>& previous_version,
                                       std::optional<std::uint32_t> region, std::string_view operation);
BodyResult apply_poe1_language_patch(const LanguageServices& services, const std::string& install_path,
                                     const std::string& plan_id, bool confirmed, std::string_view operation);
BodyResult rollback_poe1_language_patch(const LanguageServices& services, const std::string& install_path,
                                        const std::string& version, bool confirmed,
                                        std::optional<std::uint32_t> region);
BodyResult reset_poe1_localization(const LanguageServices& services, const std::string& install_path,
                                   const std::optional<std::string>& method);

BodyResult poe2_localization_status(const LanguageServices& services, const std::string& install_path,
                                    std::optional<std::uint32_t> region,
                                    const std::optional<std::string>& latest_version);
BodyResult prepare_poe2_language_patch(const LanguageServices& services, const std::string& install_path,
                                       std::uint32_t region, std::optional<Language> language,
                                       const std::optional<std::string>& previous_version);
BodyResult apply_poe2_language_patch(const LanguageServices& services, const std::string& install_path,
                                     const std::string& plan_id, bool confirmed);
BodyResult reset_poe2_localization(const LanguageServices& services, const std::string& install_path);

// The localization facts of a Path of Exile install ("poe1" or "poe2") as
// its status gives them; none for another game or an unreadable status.
std::optional<ext_tools::LocalizationFacts> install_localization_facts(const LanguageServices& services,
                                                                       std::string_view game, std::string_view dir);

// The facts of the install in the tools' facts files of its game.
void refresh_tool_localization_facts(const LanguageServices& services, Game game, const std::string& install_path);

}  // namespace ridod::poe_language
