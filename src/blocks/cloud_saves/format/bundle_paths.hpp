// Which save files may travel in a cloud bundle: no programs, archives or
// scripts, nothing outside a plain relative path, and nothing from the
// game's log, temporary, overlay or cache folders.
//
// - `has_blocked_extension`: the extension is the text after the last "."
//   of the last "/"-separated segment (the whole segment when it has none);
//   an empty one is never blocked; it is compared ASCII-lowercased with the
//   31 blocked extensions (programs, scripts, packages, archives, links).
// - `is_cloud_bundle_path_included`: a portable relative path, without "%"
//   or "\", without a blocked extension, and with no segment equal to
//   "logs", "temp", "overlay" or "cache" in any letter case.
// - `is_restorable_save_path`: the same without the extension rule; what a
//   restored save folder or file may be named.
#pragma once

#include <string_view>

namespace ridod::cloud_format {

bool has_blocked_extension(std::string_view path);
bool is_cloud_bundle_path_included(std::string_view path);
bool is_restorable_save_path(std::string_view path);

}  // namespace ridod::cloud_format
