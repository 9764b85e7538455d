// The signed mod library the stand-in publishes with VevidovORO's release,
// and the one mod it offers: "standin-skin" 1.0.0, whose archive (served
// on the download host at `managed_library_archive_path`, Range answered)
// holds three package files that the managed engine installs into the
// game's pak mods folder. The archive's bytes are the same in every run.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace ridod::testing {

inline constexpr std::string_view managed_library_game = "pbz";
inline constexpr std::string_view managed_library_item = "standin-skin";
inline constexpr std::uint64_t managed_library_seq = 1;
// The files the mod places below "VevidovORO/Content/Paks/~mods".
inline constexpr std::array<std::string_view, 3> managed_library_files = {
    "StandInSkin_P.pak", "StandInSkin_P.ucas", "StandInSkin_P.utoc"};

std::string managed_library_archive_path();
const std::string& managed_library_archive_bytes();
// The bytes of one of `managed_library_files` inside the archive.
std::string managed_library_file_bytes(std::string_view name);
// The "items" array of the library document (JSON text).
std::string managed_library_items(std::string_view download_host);

}  // namespace ridod::testing
