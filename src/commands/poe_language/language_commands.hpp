// The Path of Exile language commands as the dispatcher runs them:
// `poe_get_localization_status`, `poe_prepare_language_patch`,
// `poe_apply_language_patch`, `poe_rollback_language_patch`,
// `poe_reset_localization`, `poe2_get_localization_status` and
// `poe2_reset_localization`.
//
// Each reads its arguments in its fixed order (the first missing or
// malformed one rejects the call with the shell's argument error, and
// nothing runs), runs its body on the runtime's blocking pool and answers
// its record, or rejects with the body's text unchanged. A body that
// throws rejects with the exception's text.
#pragma once

#include <memory>

#include "commands/poe_language/language_services.hpp"
#include "core/async/runtime.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::poe_language {

[[nodiscard]] bool register_poe_language_commands(shell::Dispatcher& dispatcher, async::Runtime& runtime,
                                                  std::shared_ptr<const LanguageServices> services);

}  // namespace ridod::poe_language
