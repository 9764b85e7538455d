// The naming rules of save folders: which names in a save folder are save
// data at all, the generation names "v" + N of GTA6 save slots, and the
// folder name of a slot derived from its key. Pure functions over one
// name; ASCII letters are folded where a rule says so, nothing else is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ridod::saves {

// "temp"; a name ending in ".gone" (longer than 4), ".ini.new" (longer
// than 7) or ".tmp" (".tmp" itself too); "v" + digits + ".new". ASCII
// letters folded.
bool is_transient_save_file_name(std::string_view name);

// "menu_style.ini", "settings.ini", or a name of 4 characters or more
// ending in ".new", ".dll", ".exe", ".asi", ".sys", ".bat", ".cmd" or
// ".ps1". ASCII letters folded.
bool is_non_save_file_name(std::string_view name);

// N of "v" + N: digits without a leading zero, within 64 bits; case kept.
std::optional<std::uint64_t> parse_v_number_name(std::string_view name);

// The last path component is not empty and made only of ASCII digits.
bool is_all_digits_name(std::string_view last_component);

// The slot folder name of a key: the key with every byte other than an
// ASCII letter, digit, "-" or "_" written as "%XX", cut to 100 characters
// once it grows past 99, then "~" and the key's 64-bit FNV-1a hash as 16
// lowercase hexadecimal digits.
std::string encode_slot_folder_name(std::string_view key);

// The folder name equals the key's slot folder name, ASCII case ignored.
bool matches_slot_folder_name(std::string_view key, std::string_view folder_name);

// Valid UTF-8, and after its first "~" exactly 16 hexadecimal digits.
bool is_slot_folder_name(std::string_view name);

}  // namespace ridod::saves
