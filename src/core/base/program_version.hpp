// The program's version, and the two texts that tell it to the maker's
// services.
//
// The build gives the version once (RIDOD_PROGRAM_VERSION: the project's
// version, or the release a tree is built as when the same sources are
// built as another release), on the lowest library, so every part of the
// back end sees the same one. Nothing else writes the version out: a tree
// built as 2.10.5 must say 2.10.5 in its user agent, in its client header,
// in a feedback report and where it compares a document's minimum program
// version with its own, not the project's number.
//
//   program_version         "2.10.4"
//   program_user_agent      "RIDOD-Lanternhall/2.10.4"  (the download service)
//   program_client_header   "desktop/2.10.4"            (X-RIDOD-Client)
#pragma once

#include <string_view>

#ifndef RIDOD_PROGRAM_VERSION
#error "the build gives the program's version as RIDOD_PROGRAM_VERSION"
#endif

namespace ridod {

inline constexpr std::string_view program_version = RIDOD_PROGRAM_VERSION;
inline constexpr std::string_view program_user_agent = "RIDOD-Lanternhall/" RIDOD_PROGRAM_VERSION;
inline constexpr std::string_view program_client_header = "desktop/" RIDOD_PROGRAM_VERSION;

}  // namespace ridod
