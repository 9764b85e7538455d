// The consent files a signed-in player's acceptance of the agreement in
// force leaves in the local data folder.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace ridod::e2e {

inline void write_accepted_consent(const std::filesystem::path& local_data) {
  const std::string at = "2026-12-15T21:06:05.123456700+00:00";
  testing::write_bytes(local_data / "consent-state.json",
                       R"({"upgrade260Checked":false,"accepted":{"version":"privacy-2026-12-08+terms-2026-11-30",)"
                       R"("at":")" + at + R"(","via":"login"}})");
  testing::write_bytes(local_data / "consent.json",
                       R"({"contract":1,"terms":"2026-11-30","scopes":["tools.prepare","tools.autoOpen",)"
                       R"("tools.capture","tools.gameMods","mods.community"],"consentedAt":")" + at + R"("})");
}

}  // namespace ridod::e2e
