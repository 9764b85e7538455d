#include "blocks/cloud_saves/legacy/legacy_snapshot.hpp"

#include <algorithm>
#include <set>

#include "blocks/cloud_saves/format/bundle_paths.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/zip/byte_io.hpp"
#include "platform/fs.hpp"

namespace ridod::cloud_legacy {
namespace {

using json::RecordForm;
using json::UnknownKeys;
using json::Casing;
namespace stdfs = std::filesystem;

constexpr std::size_t block = 65536;

bool is_lower_hex_64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_sarc(std::string_view text) {
  if (text.size() != 8 || text.substr(0, 4) != "SARC") return false;
  int value = 0;
  for (const char c : text.substr(4)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 15;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }

std::span<std::byte> as_bytes(std::string& buffer) {
  return std::span<std::byte>(reinterpret_cast<std::byte*>(buffer.data()), buffer.size());
}

// The staging folder's contents go on any fault after it was made.
struct StagingGuard {
  stdfs::path path;
  bool armed = true;
  ~StagingGuard() {
    if (armed) (void)platform::remove_tree(path);
  }
};

ArchiveResult<void> extract_legacy_slots(const zip::ZipArchive& inner, ExpectedEntries expected,
                                         const Manifest& manifest, const stdfs::path& staging) {
  if (inner.size() != expected.size()) return fail(ArchiveFault::invalid);
  const auto saves = staging / "saves";
  if (!platform::make_directory(saves)) return fail(ArchiveFault::storage);
  std::vector<const std::string*> folders;
  for (const auto& d : manifest.tree.directories) folders.push_back(&d);
  std::stable_sort(folders.begin(), folders.end(), [](const std::string* a, const std::string* b) {
    return std::count(a->begin(), a->end(), '/') < std::count(b->begin(), b->end(), '/');
  });
  for (const auto* folder : folders) {
    auto joined = fs::join_checked_relative_path(saves, *folder);
    if (!joined) return fail(ArchiveFault::invalid);
    if (!platform::make_directory(*joined)) return fail(ArchiveFault::storage);
  }
  std::string buffer(block, '\0');
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const auto& entry = inner.entry(i);
    if (entry.is_encrypted()) return fail(ArchiveFault::invalid);
    auto reader = inner.open_entry(i);
    if (!reader) return fail(ArchiveFault::invalid);
    RIDOD_TRY_VOID(require_plain_zip_file(entry));
    auto found = expected.find(entry.name);
    if (found == expected.end()) return fail(ArchiveFault::invalid);
    const SavedFile& file = *found->second;
    expected.erase(found);
    if (entry.uncompressed_size != file.size) return fail(ArchiveFault::invalid);
    auto target = fs::join_checked_relative_path(saves, file.path);
    if (!target) return fail(ArchiveFault::invalid);
    auto out = platform::File::open(*target, platform::OpenOptions{platform::OpenMode::write_new, true, false});
    if (!out) return fail(ArchiveFault::storage);
    std::string head(4, '\0');
    auto first = reader->read_full(as_bytes(head));
    if (!first) return fail(ArchiveFault::invalid);
    head.resize(*first);
    if (looks_like_executable(head)) return fail(ArchiveFault::invalid);
    crypto::Sha256 sha;
    std::uint64_t count = head.size();
    sha.update(head);
    if (!out->write_all(std::string_view(head))) return fail(ArchiveFault::storage);
    for (;;) {
      auto read = reader->read(as_bytes(buffer));
      if (!read) return fail(ArchiveFault::invalid);
      if (*read == 0) break;
      count += *read;
      if (count > file.size) return fail(ArchiveFault::invalid);
      const std::string_view piece(buffer.data(), *read);
      sha.update(piece);
      if (!out->write_all(piece)) return fail(ArchiveFault::storage);
    }
    if (count != file.size || sha.finish_hex() != file.sha256) return fail(ArchiveFault::invalid);
    if (!out->sync()) return fail(ArchiveFault::storage);
    if (!out->close()) return fail(ArchiveFault::storage);
  }
  return ok;
}

ArchiveResult<void> unpack_legacy_archive(const stdfs::path& staging, zip::ZipEntryReader& entry,
                                          std::uint64_t declared, const Manifest& manifest,
                                          ExpectedEntries expected) {
  const auto copy_path = staging / "snapshot.zip";
  auto copy = platform::File::open(copy_path, platform::OpenOptions{platform::OpenMode::write_new, true, false});
  if (!copy) return fail(ArchiveFault::storage);
  {
    crypto::Sha256 sha;
    std::uint64_t count = 0;
    std::string buffer(block, '\0');
    for (;;) {
      auto read = entry.read(as_bytes(buffer));
      if (!read) return fail(ArchiveFault::invalid);
      if (*read == 0) break;
      count += *read;
      if (count > declared) return fail(ArchiveFault::invalid);
      const std::string_view piece(buffer.data(), *read);
      sha.update(piece);
      if (!copy->write_all(piece)) return fail(ArchiveFault::storage);
    }
    if (count != declared || sha.finish_hex() != manifest.archive.sha256) return fail(ArchiveFault::invalid);
    if (!copy->sync() || !copy->close()) return fail(ArchiveFault::storage);
  }
  {
    auto reopened = platform::File::open(copy_path, platform::OpenOptions{platform::OpenMode::read, true, false});
    if (!reopened) return fail(ArchiveFault::storage);
    auto source = zip::file_source(std::move(*reopened));
    if (!source) return fail(ArchiveFault::invalid);
    auto inner = zip::ZipArchive::open(std::move(*source));
    if (!inner) return fail(ArchiveFault::invalid);
    RIDOD_TRY_VOID(extract_legacy_slots(*inner, std::move(expected), manifest, staging));
  }
  if (!platform::remove_file(copy_path)) return fail(ArchiveFault::storage);
  return ok;
}

}  // namespace

std::string_view archive_fault_code(ArchiveFault fault) {
  return fault == ArchiveFault::invalid ? "BACKUP_OBJECT_INVALID" : "BACKUP_STORAGE_UNAVAILABLE";
}

const RecordForm<SavedFile>& json_record(json::Tag<SavedFile>) {
  static const auto declared = RecordForm<SavedFile>("SavedFile", Casing::camel, UnknownKeys::skip)
                                   .field("path", &SavedFile::path)
                                   .field("slot", &SavedFile::slot)
                                   .field("size", &SavedFile::size)
                                   .field("modified_ns", &SavedFile::modified_ns)
                                   .field("sha256", &SavedFile::sha256);
  return declared;
}

const RecordForm<Tree>& json_record(json::Tag<Tree>) {
  static const auto declared = RecordForm<Tree>("Tree", Casing::camel, UnknownKeys::skip)
                                   .field("directories", &Tree::directories)
                                   .field("files", &Tree::files);
  return declared;
}

const RecordForm<Archive>& json_record(json::Tag<Archive>) {
  static const auto declared = RecordForm<Archive>("Archive", Casing::camel, UnknownKeys::skip)
                                   .field("prefix", &Archive::prefix)
                                   .field("sha256", &Archive::sha256);
  return declared;
}

const RecordForm<Manifest>& json_record(json::Tag<Manifest>) {
  static const auto declared = RecordForm<Manifest>("Manifest", Casing::camel, UnknownKeys::skip)
                                   .field("schema", &Manifest::schema)
                                   .field("slots", &Manifest::slots)
                                   .field("missing_slots", &Manifest::missing_slots)
                                   .field("total_bytes", &Manifest::total_bytes)
                                   .field("tree", &Manifest::tree)
                                   .field("archive", &Manifest::archive)
                                   .field("scarlett_title", &Manifest::scarlett_title, {.defaulted = true});
  return declared;
}

bool is_legacy_slot_name(std::string_view name) {
  if (is_sarc(name)) return true;
  const auto tilde = name.find('~');
  if (tilde == std::string_view::npos) return false;
  const auto base = name.substr(0, tilde);
  const auto suffix = name.substr(tilde + 1);
  if (base != "Player" && base != "SettingsProfileSettings" && !is_sarc(base)) return false;
  return suffix.size() == 16 && std::all_of(suffix.begin(), suffix.end(), is_hex);
}

ArchiveResult<ExpectedEntries> validate_legacy_manifest(const Manifest& m) {
  const auto refuse = [] { return fail(ArchiveFault::invalid); };
  if (m.schema != 1 || m.scarlett_title || !m.missing_slots.empty() || m.slots.empty() || m.archive.prefix != "slots" ||
      !is_lower_hex_64(m.archive.sha256)) {
    return refuse();
  }
  for (const auto& slot : m.slots) {
    if (!is_legacy_slot_name(slot)) return refuse();
  }
  if (m.tree.files.empty() || m.total_bytes > max_legacy_total_bytes) return refuse();
  const std::set<std::string_view> slots(m.slots.begin(), m.slots.end());
  if (slots.size() != m.slots.size()) return refuse();
  std::set<std::string> lowered;
  std::set<std::string_view> folders;
  for (const auto& folder : m.tree.directories) {
    if (!cloud_format::is_restorable_save_path(folder) || !slots.contains(first_segment(folder))) return refuse();
    if (!lowered.insert(ascii_lowered(folder)).second || !folders.insert(folder).second) return refuse();
  }
  for (const auto& slot : m.slots) {
    if (!folders.contains(slot)) return refuse();
  }
  for (const auto folder : folders) {
    const auto slash = folder.rfind('/');
    if (slash != std::string_view::npos && !folders.contains(folder.substr(0, slash))) return refuse();
  }
  ExpectedEntries expected;
  std::uint64_t sum = 0;
  for (const auto& file : m.tree.files) {
    const auto slash = file.path.rfind('/');
    if (slash == std::string::npos) return refuse();
    if (!cloud_format::is_restorable_save_path(file.path)) return refuse();
    if (!folders.contains(std::string_view(file.path).substr(0, slash))) return refuse();
    if (!slots.contains(file.slot) || first_segment(file.path) != file.slot) return refuse();
    if (cloud_format::has_blocked_extension(file.path)) return refuse();
    if (!is_lower_hex_64(file.sha256) || file.modified_ns > 999999999) return refuse();
    if (!lowered.insert(ascii_lowered(file.path)).second) return refuse();
    if (sum + file.size < sum) return refuse();
    sum += file.size;
    expected.emplace("slots/" + file.path, &file);
  }
  if (sum != m.total_bytes) return refuse();
  return expected;
}

ArchiveResult<void> require_plain_zip_file(const zip::ZipEntry& entry) {
  const std::string_view name = entry.name;
  if (name.empty() || name.back() == '/' || name.back() == '\\') return fail(ArchiveFault::invalid);
  if (const auto mode = entry.unix_mode(); mode && (*mode & 0xA000) == 0xA000) return fail(ArchiveFault::invalid);
  if (name.find('\0') != std::string_view::npos) return fail(ArchiveFault::invalid);
  if (name.front() == '/' || name.front() == '\\') return fail(ArchiveFault::invalid);
  if (name.size() >= 2 && name[1] == ':') return fail(ArchiveFault::invalid);
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return fail(ArchiveFault::invalid);
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return ok;
}

bool looks_like_executable(std::string_view b) {
  if (b.size() >= 2 && b[0] == 'M' && b[1] == 'Z') return true;
  if (b.size() != 4) return false;
  static constexpr std::string_view signatures[] = {
      "\x4D\x53\x43\x46", "\x7F\x45\x4C\x46", "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE",
      "\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xD0\xCF\x11\xE0"};
  return std::find(std::begin(signatures), std::end(signatures), b) != std::end(signatures);
}

bool looks_like_executable(std::span<const std::byte> first_bytes) {
  return looks_like_executable(
      std::string_view(reinterpret_cast<const char*>(first_bytes.data()), std::min<std::size_t>(first_bytes.size(), 4)));
}

ArchiveResult<std::vector<std::string>> restore_legacy_snapshot(const stdfs::path& object, std::uint64_t expected_size,
                                                                std::string_view expected_sha256,
                                                                const stdfs::path& staging) {
  if (!is_lower_hex_64(expected_sha256) || expected_size < 1 || expected_size > max_legacy_object_bytes) {
    return fail(ArchiveFault::invalid);
  }
  if (!fs::refuse_link_or_reparse_path(object)) return fail(ArchiveFault::storage);
  auto file = platform::File::open(object, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return fail(ArchiveFault::storage);
  auto status = file->metadata();
  if (!status) return fail(ArchiveFault::storage);
  if (status->is_directory() || status->is_link_or_reparse()) return fail(ArchiveFault::invalid);
  {
    crypto::Sha256 sha;
    std::uint64_t count = 0;
    std::string buffer(block, '\0');
    for (;;) {
      auto read = file->read(as_bytes(buffer));
      if (!read) return fail(ArchiveFault::invalid);
      if (*read == 0) break;
      count += *read;
      if (count > expected_size) return fail(ArchiveFault::invalid);
      sha.update(std::string_view(buffer.data(), *read));
    }
    if (count != expected_size || sha.finish_hex() != expected_sha256) return fail(ArchiveFault::invalid);
  }
  if (!file->seek(0)) return fail(ArchiveFault::storage);
  auto source = zip::file_source(std::move(*file));
  if (!source) return fail(ArchiveFault::invalid);
  auto outer = zip::ZipArchive::open(std::move(*source));
  if (!outer || outer->size() != 2) return fail(ArchiveFault::invalid);

  const auto manifest_index = outer->find("manifest.json");
  if (!manifest_index) return fail(ArchiveFault::invalid);
  const auto& manifest_entry = outer->entry(*manifest_index);
  RIDOD_TRY_VOID(require_plain_zip_file(manifest_entry));
  if (manifest_entry.uncompressed_size > max_manifest_bytes) return fail(ArchiveFault::invalid);
  auto manifest_reader = outer->open_entry(*manifest_index, max_manifest_bytes + 1);
  if (!manifest_reader) return fail(ArchiveFault::invalid);
  std::vector<std::byte> manifest_bytes;
  if (!manifest_reader->read_to_end(manifest_bytes) || manifest_bytes.size() > max_manifest_bytes) {
    return fail(ArchiveFault::invalid);
  }
  auto manifest = json::from_text<Manifest>(
      std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()));
  if (!manifest) return fail(ArchiveFault::invalid);
  auto expected = validate_legacy_manifest(*manifest);
  if (!expected) return fail(expected.error());

  const auto snapshot_index = outer->find("snapshot.zip");
  if (!snapshot_index) return fail(ArchiveFault::invalid);
  const auto& snapshot_entry = outer->entry(*snapshot_index);
  RIDOD_TRY_VOID(require_plain_zip_file(snapshot_entry));
  if (snapshot_entry.uncompressed_size > max_legacy_object_bytes) return fail(ArchiveFault::invalid);
  auto snapshot_reader = outer->open_entry(*snapshot_index);
  if (!snapshot_reader) return fail(ArchiveFault::invalid);

  if (auto there = platform::metadata_no_follow(staging); there || there.error().kind() != IoErrorKind::not_found) {
    return fail(there ? ArchiveFault::invalid : ArchiveFault::storage);
  }
  if (!fs::refuse_link_or_reparse_path(staging)) return fail(ArchiveFault::storage);
  if (!platform::make_directory(staging)) return fail(ArchiveFault::storage);
  StagingGuard guard{staging};
  RIDOD_TRY_VOID(unpack_legacy_archive(staging, *snapshot_reader, snapshot_entry.uncompressed_size, *manifest,
                                       std::move(*expected)));
  guard.armed = false;
  return manifest->slots;
}

}  // namespace ridod::cloud_legacy
