/*
 * Turns the bytes of a language table into rows, checks them, and writes them back with one small
 * change. Both patches take the same path: parse_languages_table decodes the texts to UTF-8 and
 * ends in validate_languages_rows, the chosen rows are edited in memory, and
 * serialize_languages_table encodes the result, which is then hashed. Nothing is shared between
 * calls. Rows are looked up by name, so their order is free and is kept on writing. Parsing and
 * patching each have an unguarded body, whose strings and vectors may throw, and a public wrapper
 * that runs it inside without_throwing_allocations.
 */
#include "games/poe_bundle/languages_table.hpp"

#include <algorithm>

#include "core/crypto/sha256.hpp"

namespace ridod::poe_bundle {

namespace {

// Tied to the size of known_languages, the seen_index array and the index limit of 10 in
// validate_languages_rows; a twelfth language means changing them together.
constexpr std::uint32_t row_count = 11;
constexpr std::size_t max_text_units = 256;

// What a row with this name must carry. The tag is not binding for French and Traditional Chinese,
// whose tags may be exchanged; alt_tag binds every row.
struct KnownLanguage {
  std::string_view name;
  std::string_view tag;
  std::string_view alt_tag;
};

constexpr std::array<KnownLanguage, 11> known_languages{{
    {"English", "en", ""},
    {"French", "fr", ""},
    {"German", "de", ""},
    {"Portuguese", "pt-BR", "br"},
    {"Russian", "ru", ""},
    {"Thai", "th", ""},
    {"Traditional Chinese", "zh-TW", ""},
    {"Simplified Chinese", "zh-CN", ""},
    {"Spanish", "es", ""},
    {"Korean", "ko-KR", ""},
    {"Japanese", "ja-JP", "jp"},
}};

constexpr std::string_view french = "French";
constexpr std::string_view traditional_chinese = "Traditional Chinese";
constexpr std::string_view english = "English";

Sha256 digest_of(ByteView bytes) { return crypto::sha256(bytes); }

// Appends one code point as one to four UTF-8 bytes. For example U+00E7 gives 0xC0 | 3 and 0x80 |
// 0x27, the bytes C3 A7. Surrogates are not checked here: read_text refuses or combines them
// first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one text in two passes: units up to the zero unit, which is consumed but not kept, then
// their conversion to UTF-8. The cursor is left on the field that follows.
IoResult<std::string> read_text(RecordCursor& cursor) {
  std::vector<std::uint16_t> units;
  while (true) {
    if (cursor.remaining() < 2) return fail(invalid_data("truncated record"));
    ByteView unit_bytes = RIDOD_TRY(cursor.read_bytes(2));
    auto unit = static_cast<std::uint16_t>(unit_bytes[0] | unit_bytes[1] << 8);
    // The terminator is tested before the limit, so 256 units and their zero are accepted, while a
    // 257th nonzero unit is refused.
    if (unit == 0) break;
    if (units.size() == max_text_units) return fail(invalid_data("Languages string exceeds known layout limit"));
    units.push_back(unit);
  }
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return fail(invalid_data("invalid Languages UTF16"));
      // Consumes the second half of the pair, so the loop does not meet it again and refuse it as
      // unpaired. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      char32_t low = units[++i];
      append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return fail(invalid_data("invalid Languages UTF16"));
    } else {
      append_utf8(text, unit);
    }
  }
  return text;
}

// The inverse of read_text. It expects well-formed UTF-8, as read_text produces, and does not
// apply the 256-unit limit.
void write_text(Bytes& out, std::string_view text) {
  std::size_t i = 0;
  auto put_unit = [&](std::uint32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  while (i < text.size()) {
    auto c = static_cast<std::uint8_t>(text[i]);
    std::uint32_t cp;
    std::size_t len;
    // The lead byte gives the sequence length and the top bits of the code point; each
    // continuation byte then adds six more.
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = cp << 6 | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction: 0x1F600 becomes 0xF600, whose upper ten
      // bits give D83D and lower ten DE00.
      cp -= 0x10000;
      put_unit(0xD800 + (cp >> 10));
      put_unit(0xDC00 + (cp & 0x3FF));
    } else {
      put_unit(cp);
    }
  }
  put_unit(0);
}

// The pointer refers into `rows` and holds only while that vector is neither resized nor
// destroyed; null when no row has the name.
const LanguagesRow* find_row(const std::vector<LanguagesRow>& rows, std::string_view name) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const LanguagesRow& row) { return row.name == name; });
  return it == rows.end() ? nullptr : &*it;
}

}  // namespace

// Checks each row on its own first, then the three required rows together, and derives the slot
// state from the French and Traditional Chinese tags. It does not check the number of rows; the
// parser does that.
IoResult<SlotState> validate_languages_rows(const std::vector<LanguagesRow>& rows) {
  std::array<bool, 11> seen_index{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LanguagesRow& row = rows[i];
    bool repeated_name = std::any_of(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(i),
                                     [&](const LanguagesRow& earlier) { return earlier.name == row.name; });
    // The range test must come first: it stops the evaluation before an index above 10 reaches
    // seen_index.
    if (row.index > 10 || seen_index[row.index] || row.name.empty() || row.native_name.empty() || repeated_name ||
        row.flag > 1)
      return fail(invalid_data("invalid/duplicate Languages identity/index/flag"));
    seen_index[row.index] = true;
    auto known = std::find_if(known_languages.begin(), known_languages.end(),
                              [&](const KnownLanguage& language) { return language.name == row.name; });
    if (known == known_languages.end()) return fail(invalid_data("unknown Languages identity; review new layout"));
    if (row.alt_tag != known->alt_tag) return fail(invalid_data("Languages identity/tag mismatch"));
    // These two rows may hold each other's tag, so their tags are left to the pair test at the
    // end, which accepts only a full exchange and refuses, say, "fr" in both.
    if (row.name != french && row.name != traditional_chinese && row.tag != known->tag)
      return fail(invalid_data("Languages identity/tag mismatch"));
  }
  const LanguagesRow* fr = find_row(rows, french);
  const LanguagesRow* tw = find_row(rows, traditional_chinese);
  const LanguagesRow* en = find_row(rows, english);
  if (fr == nullptr || tw == nullptr || en == nullptr) return fail(invalid_data("required Languages identity missing"));
  if (en->native_name != "English" || fr->native_name != "Français" || tw->native_name != "繁體中文" || en->flag != 1 ||
      fr->flag != 1 || tw->flag != 1)
    return fail(invalid_data("unsupported/partial Languages target layout"));
  if (fr->tag == "fr" && tw->tag == "zh-TW") return SlotState::original;
  if (fr->tag == "zh-TW" && tw->tag == "fr") return SlotState::exchanged;
  return fail(invalid_data("inconsistent French/Traditional Chinese slots"));
}

// The row count is compared before any row is stored, and the rows are validated only once the
// whole input has been consumed, so a returned table has accounted for every byte.
static IoResult<LanguagesTable> parse_languages_table_unguarded(ByteView bytes) {
  if (bytes.size() > languages_layout_limit) return fail(invalid_data("Languages.dat exceeds layout limit"));
  if (bytes.size() < 4) return fail(invalid_data("truncated record"));
  RecordCursor cursor(bytes);
  std::uint32_t count = RIDOD_TRY(cursor.read_u32());
  if (count != row_count) return fail(invalid_data("unsupported Languages row count"));
  LanguagesTable table;
  RIDOD_TRY_VOID(reserve_fallibly(table.rows, row_count));
  for (std::uint32_t i = 0; i < row_count; ++i) {
    LanguagesRow row;
    row.index = RIDOD_TRY(cursor.read_u32());
    row.name = RIDOD_TRY(read_text(cursor));
    row.native_name = RIDOD_TRY(read_text(cursor));
    row.tag = RIDOD_TRY(read_text(cursor));
    row.alt_tag = RIDOD_TRY(read_text(cursor));
    row.value1 = RIDOD_TRY(cursor.read_u32());
    row.flag = RIDOD_TRY(cursor.read_u32());
    row.value3 = RIDOD_TRY(cursor.read_u32());
    table.rows.push_back(std::move(row));
  }
  // Takes everything after the last row, so leftover bytes are either the exact trailer or an
  // error.
  ByteView rest = RIDOD_TRY(cursor.read_bytes(cursor.remaining()));
  if (rest.empty()) {
    table.trailer = LanguagesTrailer::absent;
  } else if (rest.size() == 8 && std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0xBB; })) {
    table.trailer = LanguagesTrailer::present;
  } else {
    return fail(invalid_data("unsupported Languages trailing data"));
  }
  table.slots = RIDOD_TRY(validate_languages_rows(table.rows));
  return table;
}

IoResult<LanguagesTable> parse_languages_table(ByteView bytes) {
  return without_throwing_allocations([&]() -> IoResult<LanguagesTable> {
    return parse_languages_table_unguarded(bytes);
  });
}

IoResult<Bytes> serialize_languages_table(const std::vector<LanguagesRow>& rows, LanguagesTrailer trailer) {
  Bytes out;
  // Reserving the full limit up front means that output within it never reallocates. Longer output
  // may still grow and throw, which the catch turns into an error, or is refused by the size check
  // at the end.
  RIDOD_TRY_VOID(reserve_fallibly(out, languages_layout_limit));
  try {
    put_u32(out, static_cast<std::uint32_t>(rows.size()));
    for (const auto& row : rows) {
      put_u32(out, row.index);
      write_text(out, row.name);
      write_text(out, row.native_name);
      write_text(out, row.tag);
      write_text(out, row.alt_tag);
      put_u32(out, row.value1);
      put_u32(out, row.flag);
      put_u32(out, row.value3);
    }
    if (trailer == LanguagesTrailer::present) out.insert(out.end(), 8, 0xBB);
  } catch (const std::bad_alloc&) {
    return fail(allocation_error(AllocationFailure::allocator_error));
  }
  if (out.size() > languages_layout_limit) return fail(invalid_data("serialized Languages exceeds layout limit"));
  return out;
}

static IoResult<LanguagesPatch> patch_languages_french_slot_unguarded(ByteView bytes) {
  LanguagesTable table = RIDOD_TRY(parse_languages_table(bytes));
  LanguagesPatch patch;
  patch.source_sha256 = digest_of(bytes);
  if (table.slots == SlotState::exchanged) {
    // The input is copied rather than serialized again, so a missing trailer stays missing and
    // both digests are equal. Patching twice therefore gives the same bytes as patching once.
    patch.bytes.assign(bytes.begin(), bytes.end());
    patch.output_sha256 = patch.source_sha256;
    patch.changed = false;
    return patch;
  }
  // Neither search can fail: validation inside the parser has already required both rows.
  auto fr = std::find_if(table.rows.begin(), table.rows.end(), [](const LanguagesRow& row) { return row.name == french; });
  auto tw = std::find_if(table.rows.begin(), table.rows.end(),
                         [](const LanguagesRow& row) { return row.name == traditional_chinese; });
  // Only the names move; index, tags, flag and values stay in place. The row tagged "fr" is now
  // named Traditional Chinese, so validating again finds French under "zh-TW" and reports the
  // exchanged state.
  std::swap(fr->name, tw->name);
  std::swap(fr->native_name, tw->native_name);
  (void)RIDOD_TRY(validate_languages_rows(table.rows));
  // The trailer is written even when the source had none, in which case the output is eight bytes
  // longer.
  patch.bytes = RIDOD_TRY(serialize_languages_table(table.rows, LanguagesTrailer::present));
  patch.output_sha256 = digest_of(patch.bytes);
  patch.changed = true;
  return patch;
}

IoResult<LanguagesPatch> patch_languages_french_slot(ByteView bytes) {
  return without_throwing_allocations([&]() -> IoResult<LanguagesPatch> {
    return patch_languages_french_slot_unguarded(bytes);
  });
}

// The recipe name, length and digest are compared before parsing, so any other table is refused
// without being interpreted.
static IoResult<LanguagesPatch> patch_poe2_languages_recipe_unguarded(ByteView bytes, std::string_view recipe,
                                                     const Sha256& expected_source_sha256) {
  if (recipe != poe2_languages_recipe) return fail(invalid_data("unsupported PoE2 Languages recipe"));
  if (bytes.size() != poe2_languages_source_length) return fail(invalid_data("unsupported PoE2 Languages source length"));
  if (digest_of(bytes) != expected_source_sha256) return fail(invalid_data("unsupported PoE2 Languages source digest"));
  LanguagesTable table = RIDOD_TRY(parse_languages_table(bytes));
  LanguagesPatch patch;
  patch.source_sha256 = digest_of(bytes);
  auto row = std::find_if(table.rows.begin(), table.rows.end(),
                          [](const LanguagesRow& r) { return r.name == "Simplified Chinese"; });
  if (row == table.rows.end()) return fail(invalid_data("PoE2 simplified Chinese slot missing"));
  // Every field of the row is pinned, so the edit below changes the flag from 0 to 1 and nothing
  // else.
  if (table.slots != SlotState::original || row->index != 7 || row->native_name != "简体中文" || row->tag != "zh-CN" ||
      !row->alt_tag.empty() || row->value1 != 1 || row->flag != 0 || row->value3 != 0)
    return fail(invalid_data("unsupported PoE2 simplified Chinese slot"));
  row->flag = 1;
  // The trailer is kept as it was read, unlike in the French patch. The flag has a fixed width, so
  // the output is still 688 bytes.
  patch.bytes = RIDOD_TRY(serialize_languages_table(table.rows, table.trailer));
  patch.output_sha256 = digest_of(patch.bytes);
  patch.changed = true;
  return patch;
}

IoResult<LanguagesPatch> patch_poe2_languages_recipe(ByteView bytes, std::string_view recipe,
                                                     const Sha256& expected_source_sha256) {
  return without_throwing_allocations([&]() -> IoResult<LanguagesPatch> {
    return patch_poe2_languages_recipe_unguarded(bytes, recipe, expected_source_sha256);
  });
}

}  // namespace ridod::poe_bundle
