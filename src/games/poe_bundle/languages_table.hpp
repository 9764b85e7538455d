// The Languages table ("Data/Languages.dat", "data/balance/languages.dat"
// in the second game): eleven language rows, each an index, four
// NUL-ended UTF-16LE texts (name, native name, tag, alternative tag) and
// three u32 values, then optionally eight 0xBB bytes. The whole file is at
// most 65,536 bytes and every text at most 256 units, both checked before
// anything is kept; unpaired surrogates are refused.
//
// Reading validates the rows against the eleven languages this program
// knows, so a changed layout is refused rather than half understood, and
// reports whether the French and Traditional Chinese slots are exchanged
// (their tags "zh-TW"/"fr" instead of "fr"/"zh-TW").
//
// Two changes are made: the French slot of the first game (the two rows
// exchange their names, so the French tag shows the Traditional Chinese
// names; a table already exchanged is returned unchanged) and the one
// known recipe of the second game (the Simplified Chinese row's flag set,
// on the one table whose SHA-256 is known). Both return the digests before
// and after.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "games/poe_bundle/records.hpp"

namespace ridod::poe_bundle {

inline constexpr std::size_t languages_layout_limit = 65'536;
inline constexpr std::string_view poe2_languages_recipe = "poe2-0.5.5-zh-cn-slot-v1";
inline constexpr std::uint64_t poe2_languages_source_length = 688;

struct LanguagesRow {
  std::uint32_t index = 0;
  std::string name;
  std::string native_name;
  std::string tag;
  std::string alt_tag;
  std::uint32_t value1 = 0;
  std::uint32_t flag = 0;
  std::uint32_t value3 = 0;
  friend bool operator==(const LanguagesRow&, const LanguagesRow&) = default;
};

enum class LanguagesTrailer { absent, present };
enum class SlotState { original, exchanged };

struct LanguagesTable {
  std::vector<LanguagesRow> rows;
  LanguagesTrailer trailer = LanguagesTrailer::absent;
  SlotState slots = SlotState::original;
};

using Sha256 = Sha256Bytes;

struct LanguagesPatch {
  Bytes bytes;
  Sha256 source_sha256{};
  Sha256 output_sha256{};
  bool changed = false;
};

IoResult<LanguagesTable> parse_languages_table(ByteView bytes);
IoResult<SlotState> validate_languages_rows(const std::vector<LanguagesRow>& rows);
IoResult<Bytes> serialize_languages_table(const std::vector<LanguagesRow>& rows, LanguagesTrailer trailer);
IoResult<LanguagesPatch> patch_languages_french_slot(ByteView bytes);

// The recipe applies to one game table only, named by its SHA-256, which
// the caller passes (the language package states the digest of the table
// it was made for).
IoResult<LanguagesPatch> patch_poe2_languages_recipe(ByteView bytes, std::string_view recipe,
                                                     const Sha256& expected_source_sha256);

}  // namespace ridod::poe_bundle
