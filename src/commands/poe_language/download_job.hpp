// One language-package download: the current package of a server region
// fetched into the package store, with progress, and its cancel.
//
// What this unit promises:
// - At most one download runs in the whole program, for both games; a
//   second one is refused ("汉化操作进行中: package download"), a second
//   operation on the same install earlier ("汉化操作进行中: installation").
//   Nothing is made before those checks and the region, path, running-game
//   and client checks pass.
// - Each download writes into a file named by a fresh random nonce, so no
//   two downloads ever share one file.
// - Progress goes to "poe://localization-download-progress" or
//   "poe2://localization-download-progress" with the install path as the
//   page sent it.
// - A cancel (matched by install key and operation id) or the end of the
//   sign-in the download began under stops the transfer where it stands;
//   the download file and the cache's partial file are removed, and the
//   cancel answers true only once that clean-up is done. A cancel after
//   the package began to be committed answers false and the download goes
//   on.
// - Success means the package was checked and stored (package_preparation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "commands/poe_language/language_services.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/async/runtime.hpp"

namespace ridod::poe_language {

inline constexpr std::string_view download_cancelled_text = "poe_cn_download_cancelled";

asio::awaitable<Result<void, std::string>> run_language_package_download(const LanguageServices& services,
                                                                        async::Runtime& runtime, Game game,
                                                                        std::string install_path,
                                                                        std::uint32_t server_region,
                                                                        std::string operation_id);

// True when the running download of this install and operation was stopped
// and left nothing behind; false otherwise. Waits for the job's end.
Result<bool, std::string> cancel_language_package_download(Game game, const std::string& install_path,
                                                           const std::string& operation_id);

}  // namespace ridod::poe_language
