// Older cloud checkpoints of GTA6 saves: one ZIP object holding
// "manifest.json" and the inner archive "snapshot.zip". The program only
// restores them; nothing here writes the format.
//
// What it promises:
// - The manifest's four records read from objects (unknown keys skipped,
//   a key twice refused) or arrays, and `validate_legacy_manifest` refuses
//   anything but slots of the known names, folders closed under parents,
//   files inside them with restorable, unblocked and case-distinct paths,
//   and sizes that add up to the total of at most 2 GiB.
// - `restore_legacy_snapshot` checks the object's exact size and SHA-256
//   first, reads the manifest through a 4 MiB cap, creates the staging
//   folder (which must not exist), copies "snapshot.zip" into it while
//   digesting it, and writes every listed file once with its size and
//   digest checked and flushed; a program's signature refuses a file. On
//   any fault after the staging folder was made, it is removed whole.
// - Every failure is `invalid` (the content) or `storage` (the local
//   files); the object file is only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/zip/reader.hpp"

namespace ridod::cloud_legacy {

enum class ArchiveFault : std::uint8_t { invalid, storage };
std::string_view archive_fault_code(ArchiveFault fault);

template <class T>
using ArchiveResult = Result<T, ArchiveFault>;

inline constexpr std::uint64_t max_manifest_bytes = 4194304;
inline constexpr std::uint64_t max_legacy_object_bytes = 2151677952;
inline constexpr std::uint64_t max_legacy_total_bytes = 2147483648;

struct SavedFile {
  std::string path;
  std::string slot;
  std::uint64_t size = 0;
  std::uint32_t modified_ns = 0;
  std::string sha256;
  friend bool operator==(const SavedFile&, const SavedFile&) = default;
};
const json::RecordForm<SavedFile>& json_record(json::Tag<SavedFile>);

struct Tree {
  std::vector<std::string> directories;
  std::vector<SavedFile> files;
  friend bool operator==(const Tree&, const Tree&) = default;
};
const json::RecordForm<Tree>& json_record(json::Tag<Tree>);

struct Archive {
  std::string prefix;
  std::string sha256;
  friend bool operator==(const Archive&, const Archive&) = default;
};
const json::RecordForm<Archive>& json_record(json::Tag<Archive>);

struct Manifest {
  std::uint32_t schema = 0;
  std::vector<std::string> slots;
  std::vector<std::string> missing_slots;
  std::uint64_t total_bytes = 0;
  Tree tree;
  Archive archive;
  std::optional<std::string> scarlett_title;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};
const json::RecordForm<Manifest>& json_record(json::Tag<Manifest>);

// Entry name ("slots/" + path) to the file it must hold.
using ExpectedEntries = std::map<std::string, const SavedFile*>;

bool is_legacy_slot_name(std::string_view name);
ArchiveResult<ExpectedEntries> validate_legacy_manifest(const Manifest& manifest);

// Not a folder, not a link, a name that stays inside the archive.
ArchiveResult<void> require_plain_zip_file(const zip::ZipEntry& entry);
// "MZ", or a cabinet, ELF, Mach-O or compound-document signature.
bool looks_like_executable(std::span<const std::byte> first_bytes);
bool looks_like_executable(std::string_view first_bytes);

// The manifest's slots, the files restored below `staging / "saves"`.
ArchiveResult<std::vector<std::string>> restore_legacy_snapshot(const std::filesystem::path& object,
                                                                std::uint64_t expected_size,
                                                                std::string_view expected_sha256,
                                                                const std::filesystem::path& staging);

}  // namespace ridod::cloud_legacy
