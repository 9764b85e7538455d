// The bodies of the Path of Exile language commands of both games, one
// per command and named after it; the program registers each under its
// name, and here they are answered and tested without it.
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

using LanguageServicesRef = std::shared_ptr<const LanguageServices>;

void answer_poe_get_localization_status(shell::CommandCall call, async::Runtime& runtime,
                                        const LanguageServicesRef& services);
void answer_poe_prepare_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                       const LanguageServicesRef& services);
void answer_poe_apply_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                     const LanguageServicesRef& services);
void answer_poe_rollback_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                        const LanguageServicesRef& services);
void answer_poe_reset_localization(shell::CommandCall call, async::Runtime& runtime,
                                   const LanguageServicesRef& services);
void answer_poe2_get_localization_status(shell::CommandCall call, async::Runtime& runtime,
                                         const LanguageServicesRef& services);
void answer_poe2_prepare_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                        const LanguageServicesRef& services);
void answer_poe2_apply_language_patch(shell::CommandCall call, async::Runtime& runtime,
                                      const LanguageServicesRef& services);
void answer_poe2_reset_localization(shell::CommandCall call, async::Runtime& runtime,
                                    const LanguageServicesRef& services);

// `installPath`, `serverRegionId`, `operationId`: the one language-package
// download of the process, then the install's fresh status; the cancel
// stops the download of that operation.
void answer_poe_download_language_package(shell::CommandCall call, async::Runtime& runtime,
                                          const LanguageServicesRef& services);
void answer_poe2_download_language_package(shell::CommandCall call, async::Runtime& runtime,
                                           const LanguageServicesRef& services);
void answer_poe_cancel_language_download(shell::CommandCall call, async::Runtime& runtime,
                                         const LanguageServicesRef& services);
void answer_poe2_cancel_language_download(shell::CommandCall call, async::Runtime& runtime,
                                          const LanguageServicesRef& services);

}  // namespace ridod::poe_language
