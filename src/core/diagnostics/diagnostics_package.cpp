/*
 * Builds a diagnostics ZIP with its manifest as the first entry, reads such a manifest back from
 * JSON, and rebuilds a package without its account entry. The writer admits entries against one
 * running total, then packs the archive anew with one entry fewer until it fits. Stripping holds
 * the contents in memory and hands the remaining entries to that same writer, so admission and
 * trimming apply there too. The manifest passed to the writer is shared state: its file list is
 * replaced, while its missing list only grows.
 */
#include "core/diagnostics/diagnostics_package.hpp"

#include <algorithm>
#include <span>

#include "core/json/json.hpp"
#include "core/zip/reader.hpp"
#include "core/zip/writer.hpp"
#include "platform/system.hpp"

namespace ridod::diagnostics {

namespace {

// Tests the name part by part between slashes: "logs/a.txt" passes as "logs" and "a.txt", while
// "logs/" fails because the part after its last slash is empty.
bool name_is_acceptable(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find(':') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string missing_item(std::string_view name) { return "packageLimit:" + std::string(name); }

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace

std::string render_package_manifest(const PackageManifest& manifest) {
  return content_rules::write_diagnostics_manifest_json(manifest);
}

// The manifest is changed even when the call fails: names already noted as missing stay in it,
// after those the caller had put there.
Result<DiagnosticsPackage, std::string> write_diagnostics_package_zip(std::vector<PackageEntry> entries,
                                                                      PackageManifest& manifest, std::uint64_t limit) {
  std::vector<PackageEntry> kept;
  std::uint64_t total = 0;
  // A refused entry does not end the pass, so a smaller one behind it can still fit: of
  // 15,000,000, 6,000,000 and 4,000,000 bytes, the second is refused and the third brings the
  // total to 19,000,000.
  for (auto& entry : entries) {
    if (admit_package_entry(entry.name, entry.bytes.size(), total, manifest.missing)) kept.push_back(std::move(entry));
  }

  // The packed size is known only once the archive is finished, and dropping an entry also changes
  // the manifest inside it, so each round writes everything again. The loop ends because every
  // round that does not return removes one entry.
  for (;;) {
    manifest.files.clear();
    for (const auto& entry : kept) manifest.files.push_back(PackageFile{entry.name, entry.about});

    zip::ZipEntryOptions options;
    options.method = static_cast<std::uint16_t>(zip::Method::deflate);
    options.level = 6;
    options.modified = zip::dos_time_from_utc(platform::wall_now());
    options.unix_mode = 0100644;
    auto writer = zip::ZipWriter::in_memory();
    const std::string manifest_text = render_package_manifest(manifest);
    if (auto added = writer.add("manifest.json", bytes_of(manifest_text), options); !added) {
      return fail(added.error().display());
    }
    for (const auto& entry : kept) {
      if (auto added = writer.add(entry.name, bytes_of(entry.bytes), options); !added) {
        return fail(added.error().display());
      }
    }
    if (auto finished = writer.finish(); !finished) return fail(finished.error().display());
    if (writer.bytes().size() <= limit) {
      return DiagnosticsPackage{std::move(writer.bytes()), manifest};
    }
    // With no entries left only the manifest remains, and that cannot be trimmed. This test also
    // keeps back() and pop_back() below off an empty vector.
    if (kept.empty()) return fail(std::string(manifest_over_limit_text));
    manifest.missing.push_back(missing_item(kept.back().name));
    kept.pop_back();
  }
}

bool admit_package_entry(std::string_view name, std::uint64_t size, std::uint64_t& total,
                         std::vector<std::string>& notes) {
  // The sum saturates instead of wrapping. With a total of 10 and a size of UINT64_MAX it becomes
  // UINT64_MAX and is refused; wrapped, it would be 9 and pass the cap.
  const std::uint64_t next = total > UINT64_MAX - size ? UINT64_MAX : total + size;
  if (!name_is_acceptable(name) || next > package_entry_cap) {
    notes.push_back(missing_item(name));
    return false;
  }
  total = next;
  return true;
}

std::string write_task_file_summary(std::string_view status, std::uint64_t file_count, std::uint64_t size) {
  json::Writer w;
  w.begin_object();
  w.key("status");
  w.string(status);
  w.key("fileCount");
  w.unsigned_int(file_count);
  w.key("size");
  w.unsigned_int(size);
  w.end_object();
  return w.text();
}

// The result is an index into this list, "sent" giving 2, so reordering the keys changes what
// callers receive.
std::optional<std::size_t> match_feedback_book_field(std::string_view key) {
  static constexpr std::string_view keys[] = {"windows", "queued", "sent", "attempts", "next_at", "sources", "delivered"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

namespace {

// A record's members by key from an object, or by position from an array.
const json::Value* manifest_member(const json::Value& v, std::span<const std::string_view> keys, std::string_view key) {
  if (v.is_object()) return v.as_object().find(key);
  if (!v.is_array()) return nullptr;
  // The key's place in `keys` picks the array element: "status" is second among the tool keys, so
  // it reads element 1. An array too short for that gives null.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i < v.as_array().size() ? &v.as_array()[i] : nullptr;
  }
  return nullptr;
}

// Only an array's length is checked here. An object lacking a key passes and is caught later, when
// its member comes back null.
bool manifest_shape_ok(const json::Value& v, std::size_t key_count) {
  return v.is_object() || (v.is_array() && v.as_array().size() == key_count);
}

// An empty array gives an empty list, which callers can tell from the nullopt of an absent member,
// a non-array or a non-string element.
std::optional<std::vector<std::string>> manifest_texts(const json::Value* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

// The index is cast straight to the enum, so the names must stay in the order of its values;
// "timeout" becomes value 3.
std::optional<ToolCheckOutcome> tool_outcome_named(std::string_view name) {
  static constexpr std::string_view names[] = {"ok", "notInstalled", "spawnFailed", "timeout", "overLimit"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == name) return static_cast<ToolCheckOutcome>(i);
  }
  return std::nullopt;
}

constexpr std::uint64_t strip_byte_limit = 20000000;
constexpr std::size_t strip_entry_limit = 4096;

}  // namespace

Result<SchemaManifest, std::string> read_package_manifest(const json::Value& value) {
  const auto bad = [] { return fail(std::string("诊断清单不可读")); };
  static constexpr std::string_view manifest_keys[] = {"schema", "files", "tools", "missing"};
  static constexpr std::string_view file_keys[] = {"name", "about"};
  static constexpr std::string_view tool_keys[] = {"id", "status", "dropped"};
  if (!manifest_shape_ok(value, 4)) return bad();
  const json::Value* schema = manifest_member(value, manifest_keys, "schema");
  const json::Value* files = manifest_member(value, manifest_keys, "files");
  const json::Value* tools = manifest_member(value, manifest_keys, "tools");
  auto missing = manifest_texts(manifest_member(value, manifest_keys, "missing"));
  // The upper bound keeps the cast to 32 bits below from cutting the number short. The null tests
  // come first so that no absent member is dereferenced.
  if (schema == nullptr || schema->kind() != json::Kind::unsigned_int || schema->as_unsigned() > 0xFFFFFFFFu ||
      files == nullptr || !files->is_array() || tools == nullptr || !tools->is_array() || !missing) {
    return bad();
  }
  SchemaManifest out;
  out.schema = static_cast<std::uint32_t>(schema->as_unsigned());
  for (const auto& file : files->as_array()) {
    if (!manifest_shape_ok(file, 2)) return bad();
    const json::Value* name = manifest_member(file, file_keys, "name");
    const json::Value* about = manifest_member(file, file_keys, "about");
    if (name == nullptr || !name->is_string() || about == nullptr || !about->is_string()) return bad();
    out.manifest.files.push_back(PackageFile{name->as_string(), about->as_string()});
  }
  for (const auto& tool : tools->as_array()) {
    if (!manifest_shape_ok(tool, 3)) return bad();
    const json::Value* id = manifest_member(tool, tool_keys, "id");
    const json::Value* status = manifest_member(tool, tool_keys, "status");
    auto dropped = manifest_texts(manifest_member(tool, tool_keys, "dropped"));
    if (id == nullptr || !id->is_string() || status == nullptr || !status->is_string() || !dropped) return bad();
    const auto outcome = tool_outcome_named(status->as_string());
    if (!outcome) return bad();
    out.manifest.tools.push_back(ToolState{id->as_string(), *outcome, std::move(*dropped)});
  }
  out.manifest.missing = std::move(*missing);
  return out;
}

Result<std::optional<DiagnosticsPackage>, std::string> strip_account_from_diagnostics_package(
    std::span<const std::byte> package) {
  zip::ZipReadOptions options;
  auto archive = zip::ZipArchive::open_bytes(package, options);
  if (!archive) return fail(std::string("诊断包不可读"));
  // The account entry is looked for before the entry count and the manifest are checked, so a
  // package without one gives an empty result even if it has no manifest.
  const auto account = archive->find(account_entry_name);
  if (!account || !archive->open_entry(*account)) return std::optional<DiagnosticsPackage>{};
  if (archive->size() > strip_entry_limit) return fail(std::string("诊断包文件过多"));
  const auto manifest_index = archive->find(manifest_entry_name);
  if (!manifest_index) return fail(std::string("诊断清单缺失"));
  auto manifest_reader = archive->open_entry(*manifest_index, strip_byte_limit + 1);
  if (!manifest_reader) return fail(std::string("诊断清单缺失"));
  std::vector<std::byte> manifest_bytes;
  if (!manifest_reader->read_to_end(manifest_bytes)) return fail(std::string("诊断清单不可读"));
  if (manifest_bytes.size() > strip_byte_limit) return fail(std::string("诊断清单过大"));
  const std::string_view manifest_text(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size());
  json::TextReader reader(manifest_text);
  auto manifest_json = reader.value(json::DuplicateKeys::refuse);
  // Anything but whitespace after the JSON value makes the manifest unreadable, as does a repeated
  // key.
  if (!manifest_json || reader.peek_non_ws()) return fail(std::string("诊断清单不可读"));
  auto read = RIDOD_TRY(read_package_manifest(*manifest_json));

  std::vector<PackageEntry> kept;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const zip::ZipEntry& entry = archive->entry(i);
    auto entry_reader = archive->open_entry(i, strip_byte_limit + 1);
    if (!entry_reader) return fail(std::string("诊断包不可读"));
    // The old manifest is skipped because the writer adds a new one. The skip comes after the
    // opening, so an entry that cannot be opened fails the whole call even if it would be left
    // out.
    if (entry.name == account_entry_name || entry.name == manifest_entry_name) continue;
    if (entry.uncompressed_size > strip_byte_limit) return fail(std::string("诊断附件过大"));
    std::vector<std::byte> bytes;
    if (!entry_reader->read_to_end(bytes)) return fail(std::string("诊断附件不可读"));
    // The total counts the bytes really read, while the test above uses the size the entry states
    // and spares reading one that is too large by itself.
    total = total > UINT64_MAX - bytes.size() ? UINT64_MAX : total + bytes.size();
    if (total > strip_byte_limit) return fail(std::string("诊断附件过大"));
    PackageEntry kept_entry;
    kept_entry.name = entry.name;
    kept_entry.bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The first listed file of that name supplies the description; an entry the manifest does not
    // list keeps an empty one.
    for (const auto& file : read.manifest.files) {
      if (file.name == entry.name) {
        kept_entry.about = file.about;
        break;
      }
    }
    kept.push_back(std::move(kept_entry));
  }
  // Moved only now because the loop above still looks up descriptions in it. Its tools and missing
  // names carry over into the new package.
  PackageManifest manifest = std::move(read.manifest);
  auto rebuilt = RIDOD_TRY(write_diagnostics_package_zip(std::move(kept), manifest, strip_byte_limit));
  return std::optional<DiagnosticsPackage>(std::move(rebuilt));
}

}  // namespace ridod::diagnostics
