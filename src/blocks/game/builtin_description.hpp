// The game description of GTA6 that the program carries itself, for the
// GTA6 page the preview build mounts without a signed description.
//
// Its digest is what such a page's permit must carry, so the text is
// produced the same way on every call, byte for byte: the stored base
// document with the two stand-in versions ("fixture-a", "fixture-b")
// appended, written compactly with the keys of every object in ascending
// byte order. The stand-in versions are recognised by a marker file of
// their own and start "ridod-dulmer-stub.exe" from the chosen folder, so a
// test machine without the game can run the whole page road.
#pragma once

#include <string>

namespace ridod::blocks::game {

// Produced anew on every call (nothing cached).
std::string builtin_gta6_game_description();

}  // namespace ridod::blocks::game
