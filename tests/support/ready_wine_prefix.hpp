// A private, ready Wine prefix for one test, in the time of a copy.
//
// `wineboot --init` takes some fifteen seconds and seven CPU seconds for
// each prefix; a copy of a ready one takes under a second. The first caller
// in a build tree makes one ready prefix (under a lock file, in a folder of
// its own that is renamed into place only when the prefix is complete and
// its server has ended), keyed by the installed Wine's version so that an
// upgraded Wine gets a fresh one. Every caller then gets its own copy: no
// file of the copy is shared with the ready prefix or with another test,
// so tests that run side by side never meet in a prefix. A making that
// fails (wineboot gives up on a machine under the load of a whole test
// run) is tried again from a clean folder, three times in all; the last
// failure's text carries the tail of Wine's own output.
//
// Wine links the user's folders inside the prefix (Desktop, Documents, ...)
// to the home that made it. Each such link, and any other link into the
// making home or prefix, is pointed at the same place in the caller's home
// or prefix, as a `wineboot` run with the caller's home would have left it.
#pragma once

#include <filesystem>
#include <string>

namespace ridod::testing {

// Makes `prefix` (which must not exist yet, or be empty) a ready Wine
// prefix for `home`. Empty on success, else what went wrong.
std::string copy_ready_wine_prefix(const std::filesystem::path& home, const std::filesystem::path& prefix);
// The same from the ready prefixes kept in `cache` instead of the build
// tree's.
std::string copy_ready_wine_prefix(const std::filesystem::path& home, const std::filesystem::path& prefix,
                                   const std::filesystem::path& cache);

}  // namespace ridod::testing
