// Windows path texts as the program compares, hashes and keys them.
//
// Every function here works on text only and never touches the disk. Inputs
// that are not valid UTF-8 are first made valid (each ill-formed sequence
// becomes U+FFFD). Lowercasing is full Unicode lowercasing.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ridod::text {

// The install folder of a game in the form used to compare and key it:
// "/" turned into "\", trailing "\" removed, lowercased, and for the game
// "lostark" a final "\efgame" cut off so that the client folder and the
// game root compare equal.
std::string normalize_install_path_for_game(std::string_view game_key, std::string_view path);

// The path with "/" turned into "\", a leading "\\?\" removed and then a
// leading "unc\" (any ASCII case) turned into "\\". No case folding and no
// trimming.
std::string strip_verbatim_prefix(std::string_view path);

// The comparable form used by the save, cache, log, runtime and managed-mod
// stores: separators folded, the verbatim prefix (drive or UNC) removed,
// trailing separators removed, lowercased.
std::string normalize_windows_path_text(std::string_view text);

// The comparable form used by the ledger and localization code and by the
// two equality tests below. It trims and lowercases before removing the
// verbatim prefix, and turns a leading "unc\" into "\\" even without one.
std::string normalize_path_for_compare(std::string_view text);

// A path text fit to hand to another program as one argument: at most
// 1024 bytes of valid UTF-8, no double quote, no control character (below
// U+0020, or U+007F to U+009F), and absolute. Empty is not.
bool is_safe_absolute_path_argument(std::string_view text);

// Equal under `normalize_path_for_compare`.
bool paths_equal_normalized(std::string_view text, std::string_view path);

// Equal under `normalize_path_for_compare` followed by
// `normalize_install_path_for_game` for the game.
bool paths_equal_for_game(std::string_view game_key, std::string_view text, std::string_view path);

// The part of `path` below `root`, compared component by component with
// Windows rules and lowercasing, or nothing when the path is not under the
// root or what remains is not made of plain names only. A path equal to the
// root gives an empty path.
std::optional<std::filesystem::path> relative_path_under_root(std::string_view root, std::string_view path);

// A 16-digit lowercase hexadecimal identifier of a game root: the first 8
// bytes of the SHA-256 of the folded, trimmed, lowercased text. A verbatim
// prefix is kept, so "\\?\C:\x" and "C:\x" differ.
std::string hash_normalized_root_path(std::string_view text);

// Sort key of a relative file path in the game runtime's file order: 2 for
// `last`, 0 for `first` or for `base` + "/" + any of `first_names`, and 1
// otherwise. Sorting stably by this key puts the key-0 paths first and
// `last` at the end.
int runtime_file_order_key(std::string_view path, std::string_view last, std::string_view first,
                           std::string_view base, std::span<const std::string> first_names);

}  // namespace ridod::text
