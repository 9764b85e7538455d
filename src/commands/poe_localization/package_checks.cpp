/*
 * Decides whether a language package can be used and which cached one suits the current index. An
 * archive enters through validate_language_package_archive, which walks the raw ZIP records, then
 * lets the ZIP reader open it, then reads entries under caps and hands back manifest bytes and
 * payload files keyed by path. Parsed descriptions go through validate_package_metadata or, for
 * Path of Exile 2, validate_language_package_manifest; both build on check_payload_path, whose
 * returned hash exposes duplicate targets. The selection and warning functions compare digests as
 * plain text, which works because the description checks accept a single spelling. No state is
 * kept between calls.
 */
#include "commands/poe_localization/package_checks.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_set>

#include "core/text/unicode.hpp"
#include "core/zip/reader.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/path_table.hpp"

namespace ridod::poe_localization {

namespace {

using K = LocalizationErrorKind;

// The return type is deduced from fail, so the same value converts to a LocResult of whatever type
// the calling check returns.
auto incompatible(std::string_view detail) { return fail(kind_message_text(K::package_incompatible, detail)); }

// Code points below U+0020 and U+007F to U+009F.
bool has_control_character(std::string_view text) {
  // Works on UTF-8 bytes. U+0080 to U+009F are encoded as C2 followed by 80 to 9F, so C2 85 is
  // refused while C2 A0 and C3 A9 pass. The cast to unsigned matters where char is signed: a byte
  // such as E6 would otherwise be negative and count as below 0x20.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Gives no value unless each piece between dots is a complete decimal number that fits 64 bits.
// "3.25" yields 3 and 25; "3..1", "3.25b" and an oversized piece yield nothing, and the caller
// falls back to text order.
std::optional<std::vector<std::uint64_t>> dotted_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // std::from_chars does not accept a leading plus, so one is removed first; a lone "+" then
    // becomes empty and is refused.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// Numbers are compared piece by piece, so "3.9" is below "3.10" although it sorts after it as
// text. A shorter list that is a prefix is lower ("3" before "3.0"), and "3.01" equals "3.1". If
// either side is not dotted numbers, both are compared as text.
int compare_versions(std::string_view a, std::string_view b) {
  auto na = dotted_numbers(a);
  auto nb = dotted_numbers(b);
  if (na && nb) {
    if (*na < *nb) return -1;
    if (*nb < *na) return 1;
    return 0;
  }
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Little-endian: bytes 34 12 give 0x1234. There is no bounds check, so the caller must know that
// at + 1 lies inside the view.
std::uint32_t u16_at(ByteView bytes, std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); }

LocResult<void> check_zip_structure(ByteView archive) {
  const std::uint64_t n = archive.size();
  if (n < 22) return incompatible("ZIP end record missing");
  // The end record has 22 fixed bytes and a comment of at most 65,535, so it cannot start more
  // than 65,557 bytes before the end.
  const std::uint64_t tail_start = n > 65'557 ? n - 65'557 : 0;
  std::optional<std::uint64_t> end_record;
  // The decrement sits in the condition, so the body sees n - 22 first and tail_start last,
  // without an unsigned wrap when tail_start is 0. A signature alone does not count: the comment
  // length must reach exactly to the end of the archive, which passes over signature bytes that
  // merely occur inside a comment.
  for (std::uint64_t p = n - 22 + 1; p-- > tail_start;) {
    if (poe_bundle::load_u32(&archive[p]) == 0x06054B50u && u16_at(archive, p + 20) == n - p - 22) {
      end_record = p;
      break;
    }
  }
  if (!end_record) return incompatible("ZIP end record missing");
  const auto p = *end_record;
  const std::uint64_t count = u16_at(archive, p + 10);
  // Both disk numbers must be 0 and the count on this disk must equal the total. A ZIP64 archive
  // that stores 0xFFFF as its count fails here too, being above 4,096.
  if (count > package_entry_limit || u16_at(archive, p + 4) != 0 || u16_at(archive, p + 6) != 0 ||
      u16_at(archive, p + 8) != count) {
    return incompatible("ZIP directory count/disk exceeds v1");
  }
  const std::uint64_t size = poe_bundle::load_u32(&archive[p + 12]);
  const std::uint64_t offset = poe_bundle::load_u32(&archive[p + 16]);
  // The sum is done in 64 bits, so two large 32-bit fields cannot wrap around to p. Equality also
  // guarantees offset <= p, which keeps n - q below from going negative.
  if (offset + size != p) return incompatible("unsupported ZIP directory layout");
  std::set<std::string> names;
  std::uint64_t q = offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (n - q < 46) return incompatible(poe_bundle::failed_to_fill_whole_buffer);
    if (poe_bundle::load_u32(&archive[q]) != 0x02014B50u) return incompatible("ZIP directory record missing");
    if (u16_at(archive, q + 6) > 20) return incompatible("ZIP64/non-v1 entry encoding refused");
    const std::uint64_t name_len = u16_at(archive, q + 28);
    // 1,032 is the 8 bytes of "payload/" plus the 1,024 bytes that check_payload_path allows for a
    // path.
    if (name_len == 0 || name_len > 1'032) return incompatible("ZIP name/record exceeds limit");
    // A record is 46 fixed bytes followed by name, extra field and comment. The end is checked
    // against p before the name is copied, so the name is not read past the directory.
    const std::uint64_t end = q + 46 + name_len + u16_at(archive, q + 30) + u16_at(archive, q + 32);
    if (end > p) return incompatible("ZIP name/record exceeds limit");
    std::string name(reinterpret_cast<const char*>(&archive[q + 46]), name_len);
    // This catches names that are equal byte for byte; payload names that differ but hash alike
    // are caught later in validate_language_package_archive.
    if (!names.insert(std::move(name)).second) return incompatible("duplicate ZIP name");
    q = end;
  }
  if (q != p) return incompatible("ZIP count differs from directory");
  return ok;
}

// The declared size is held to the cap before the entry is opened, and the bytes actually read
// must then match it exactly, so an entry that unpacks to fewer or more bytes than it declares is
// refused.
LocResult<Bytes> read_zip_entry_capped(const zip::ZipArchive& archive, std::size_t index, std::uint64_t declared,
                                       std::uint64_t cap) {
  if (declared > cap) return incompatible("entry exceeds limit");
  auto reader = archive.open_entry(index, cap + 1);
  if (!reader) return incompatible(reader.error().display());
  std::vector<std::byte> content;
  if (auto read = reader->read_to_end(content); !read) return incompatible(read.error().display());
  if (content.size() != declared) return incompatible("entry size differs");
  Bytes bytes(content.size());
  std::transform(content.begin(), content.end(), bytes.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
  return bytes;
}

}  // namespace

bool same_package(const PackageMetadata& a, const PackageMetadata& b) {
  // The optional source digest takes part as well: a file without one differs from the same file
  // with one.
  auto same_file = [](const ledger::Payload& x, const ledger::Payload& y) {
    return x.path == y.path && x.size == y.size && x.sha256 == y.sha256 && x.source_sha256 == y.source_sha256;
  };
  return a.source_index_sha256 == b.source_index_sha256 && a.version == b.version &&
         std::equal(a.files.begin(), a.files.end(), b.files.begin(), b.files.end(), same_file);
}

// Uppercase digits are refused because digests are compared elsewhere as text, where "AB" and "ab"
// would count as different.
bool is_lower_hex_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The limit of 128 is in bytes, so text outside ASCII reaches it with fewer characters.
bool is_plain_description_text(std::string_view text) {
  return !text.empty() && text.size() <= 128 && !has_control_character(text);
}

// Returns the path's hash so that callers can find duplicates without hashing again. The Languages
// table is recognised by that hash rather than by its spelling.
LocResult<std::uint64_t> check_payload_path(std::string_view path) {
  if (path.size() > 1'024 || has_control_character(path)) return incompatible("invalid payload path");
  if (auto checked = check_relative_path_text(path); !checked) return incompatible(checked.error());
  const auto hash = poe_bundle::path_hash(path);
  if (hash == poe_bundle::path_hash("Data/Languages.dat")) return incompatible("Languages belongs to core");
  return hash;
}

LocResult<void> validate_package_metadata(const PackageMetadata& metadata) {
  // 4,095 files plus the manifest make up the 4,096 entries an archive may have.
  if (!is_lower_hex_sha256(metadata.source_index_sha256) || !is_plain_description_text(metadata.version) ||
      metadata.files.empty() || metadata.files.size() > 4'095) {
    return incompatible("invalid package description");
  }
  std::unordered_set<std::uint64_t> hashes;
  std::uint64_t total = 0;
  // The first file decides for the whole package: either each file names its source digest or none
  // does. Reading front() relies on the empty list having been refused above.
  const bool with_sources = metadata.files.front().source_sha256.has_value();
  for (const auto& file : metadata.files) {
    const auto hash = RIDOD_TRY(check_payload_path(file.path));
    if (!hashes.insert(hash).second) return incompatible("invalid package target");
    if (!is_lower_hex_sha256(file.sha256) || file.size > package_file_limit) return incompatible("invalid package target");
    if (file.source_sha256.has_value() != with_sources) return incompatible("invalid package target");
    if (file.source_sha256 && !is_lower_hex_sha256(*file.source_sha256)) return incompatible("invalid package target");
    total += file.size;  // each at most 128 MiB and at most 4,095 files: no overflow
    if (total > package_total_limit) return incompatible("payload total exceeds limit");
  }
  return ok;
}

// Path of Exile 2 has a second location for the table, so both are refused. Source paths of added
// files pass through here too, which means the table cannot be cited as a source either.
LocResult<std::uint64_t> check_poe2_payload_path(std::string_view path) {
  const auto hash = RIDOD_TRY(check_payload_path(path));
  if (hash == poe_bundle::path_hash("data/balance/languages.dat")) {
    return incompatible("PoE2 Languages belongs to the recipe");
  }
  return hash;
}

LocResult<void> validate_language_package_manifest(const Poe2PackageMetadata& m) {
  const auto& build = m.client_build.value;
  const bool build_ok = !build.empty() && build.size() <= 32 &&
                        std::all_of(build.begin(), build.end(), [](char c) { return c >= '0' && c <= '9'; });
  // These are exact identity matches, so a manifest for another recipe or schema is refused even
  // if its files are well formed.
  if (m.schema_version != 3 || m.game != "poe2" || m.client != "bundles2" || m.language != ledger::Language::zh_cn ||
      m.recipe_id != "poe2-0.5.5-zh-cn-slot-v1" || !is_plain_description_text(m.package_version) ||
      !is_plain_description_text(m.schema_revision) || !is_plain_description_text(m.glossary_version) ||
      m.client_build.kind != "steamBuildId" || !build_ok || !is_lower_hex_sha256(m.source_index_sha256) ||
      !is_lower_hex_sha256(m.sources_sha256) || m.files.empty() || m.files.size() > 4'095) {
    return incompatible("invalid PoE2 manifest identity/recipe");
  }
  std::unordered_set<std::uint64_t> hashes;
  std::uint64_t total = 0;
  constexpr std::string_view simplified = "data/balance/simplified chinese/";
  constexpr std::string_view suffix = ".datc64";
  for (const auto& file : m.files) {
    const auto hash = RIDOD_TRY(check_poe2_payload_path(file.path));
    if (!hashes.insert(hash).second) return incompatible("invalid PoE2 payload target");
    if (!is_lower_hex_sha256(file.sha256) || !is_lower_hex_sha256(file.source_sha256) ||
        file.size > package_file_limit) {
      return incompatible("invalid PoE2 payload target");
    }
    // An add creates a path the index does not have, so it must name the official table it derives
    // from; a replace must not name one.
    if (file.op == PackageEntryOp::add) {
      if (!file.source_path) return incompatible("PoE2 payload operation/source combination");
      if (auto fresh = poe_bundle::validate_new_virtual_path(file.path); !fresh) {
        return incompatible(fresh.error().display());
      }
      RIDOD_TRY(check_poe2_payload_path(*file.source_path));
      const auto path = text::to_lower(file.path);
      // 39 is the 32 bytes of the folder prefix plus the 7 of the suffix. Without this test the
      // subtraction that cuts out the table name could wrap on a shorter path.
      if (path.size() < 39 || !path.starts_with(simplified) || !path.ends_with(suffix)) {
        return incompatible("PoE2 add must target a simplified Chinese table");
      }
      // "Data/Balance/Simplified Chinese/Mods.datc64" gives the table "mods", whose source must
      // then be "data/balance/mods.datc64" or the same name under "traditional chinese". A further
      // slash would mean a subfolder and is refused.
      const auto table = path.substr(simplified.size(), path.size() - simplified.size() - suffix.size());
      if (table.empty() || table.find('/') != std::string::npos) {
        return incompatible("PoE2 add must target a simplified Chinese table");
      }
      const auto source = text::to_lower(*file.source_path);
      if (source != "data/balance/" + table + ".datc64" && source != "data/balance/traditional chinese/" + table + ".datc64") {
        return incompatible("PoE2 add must cite the matching official source table");
      }
    } else if (file.source_path) {
      return incompatible("PoE2 payload operation/source combination");
    }
    if (total + file.size < total) return incompatible("size overflow");
    total += file.size;
    if (total > package_total_limit) return incompatible("payload total exceeds limit");
  }
  return ok;
}

// Returns a position in candidates, or nothing when the list is empty or no version equals the
// requested one. Without a requested version each candidate competes.
std::optional<std::size_t> select_package_metadata(const std::vector<PackageMetadata>& candidates,
                                                   std::string_view index_digest,
                                                   const std::optional<std::string>& version) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (version && c.version != *version) continue;
    if (!best) {
      best = i;
      continue;
    }
    const auto& b = candidates[*best];
    const bool c_match = c.source_index_sha256 == index_digest;
    const bool b_match = b.source_index_sha256 == index_digest;
    bool not_worse = false;
    // An index match outranks the version: a matching 3.24 beats a 3.25 built for another index.
    // With the match equal the higher version wins, then the greater digest text, which makes the
    // choice between different sources predictable.
    if (c_match != b_match) {
      not_worse = c_match;
    } else if (const int order = compare_versions(c.version, b.version); order != 0) {
      not_worse = order > 0;
    } else {
      not_worse = c.source_index_sha256 >= b.source_index_sha256;
    }
    if (not_worse) best = i;
  }
  return best;
}

// No warnings means the package was built for this very index. Otherwise a mismatch is reported,
// and a second warning is added when a file carries no source digest.
std::vector<LocalizationWarning> package_compatibility_warnings(const PackageMetadata& metadata,
                                                                std::string_view index_digest) {
  if (metadata.source_index_sha256 == index_digest) return {};
  std::vector<LocalizationWarning> warnings{LocalizationWarning::version_mismatch};
  if (std::any_of(metadata.files.begin(), metadata.files.end(), [](const auto& f) { return !f.source_sha256; })) {
    warnings.push_back(LocalizationWarning::legacy_package_unverified_sources);
  }
  return warnings;
}

LocResult<PackageArchive> validate_language_package_archive(Bytes archive) {
  if (archive.size() > package_archive_limit) return incompatible("archive exceeds limit");
  // The raw walk must come before the ZIP reader opens the archive, since the limits on names,
  // layout and count are settled there.
  RIDOD_TRY(check_zip_structure(archive));
  auto opened = zip::ZipArchive::open_bytes(std::as_bytes(std::span(archive)));
  if (!opened) return incompatible(opened.error().display());
  if (opened->size() > package_entry_limit) return incompatible("too many ZIP entries");
  // An archive without a manifest is a successful result of its own, not a failure, and its
  // entries are neither read nor checked further.
  if (!std::any_of(opened->entries().begin(), opened->entries().end(),
                   [](const zip::ZipEntry& e) { return e.name == "manifest.json"; })) {
    return PackageArchive(NoManifest{});
  }
  AcceptedPackage accepted;
  bool manifest_seen = false;
  std::unordered_set<std::uint64_t> hashes;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < opened->size(); ++i) {
    const auto& entry = opened->entry(i);
    const auto mode = entry.unix_mode();
    // In the Unix type bits a regular file is 0x8000, which the mask 0x7000 leaves at zero. A
    // folder (0x4000), a symbolic link (0xA000) or a device sets at least one masked bit. Entries
    // without a Unix mode are judged by kind and name.
    if (entry.kind() == zip::EntryKind::directory || entry.name_marks_directory() ||
        (mode && (*mode & 0x7000u) != 0)) {
      return incompatible("directories/links/special entries refused");
    }
    if (entry.name == "manifest.json") {
      if (manifest_seen) return incompatible("duplicate manifest");
      manifest_seen = true;
      accepted.manifest = RIDOD_TRY(read_zip_entry_capped(*opened, i, entry.uncompressed_size, package_manifest_limit));
    } else if (entry.name.size() >= 8 && entry.name.starts_with("payload/")) {
      const auto rest = entry.name.substr(8);
      // The key drops "payload/", so it has the form of the paths in the manifest. The manifest
      // bytes are returned unparsed and are not compared with these files here.
      const auto hash = RIDOD_TRY(check_payload_path(rest));
      if (!hashes.insert(hash).second) return incompatible("duplicate payload/hash alias");
      if (total + entry.uncompressed_size < total) return incompatible("size overflow");
      total += entry.uncompressed_size;
      if (total > package_total_limit) return incompatible("payload total exceeds limit");
      accepted.payload[rest] = RIDOD_TRY(read_zip_entry_capped(*opened, i, entry.uncompressed_size, package_file_limit));
    } else {
      return incompatible("unexpected ZIP entry");
    }
  }
  if (!manifest_seen) return incompatible("manifest missing");
  return PackageArchive(std::move(accepted));
}

}  // namespace ridod::poe_localization
