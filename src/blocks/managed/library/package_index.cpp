/*
 * Checks the directory of a package archive as a whole, then hashes chosen members to describe
 * them by size and SHA-256. open_package_index yields a map from names to positions together with
 * the open archive. The package readers refuse a linked path first, build that index, and hand its
 * positions to hash_package_entry. A fault ends the call with an error and no partial result.
 */
#include "blocks/managed/library/package_index.hpp"

#include <algorithm>
#include <array>

#include "blocks/managed/engine/managed_paths.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"

namespace ridod::managed {

namespace {

ManagedInstallError invalid_package() { return ManagedInstallError::of(ManagedInstallError::Kind::invalid_artifact); }

// The lead byte fixes the sequence length and the bytes after it must be continuation bytes. For
// C3 A9, C3 gives length 2 and A9 masks to 80, so it passes; A9 on its own matches no lead pattern
// and is refused.
bool is_utf8_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    // A sequence cut short by the end of the text stops here, before text[i + k] could read past
    // it.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

constexpr std::uint32_t unix_type_mask = 0xF000;
constexpr std::uint32_t unix_folder = 0x4000;
constexpr std::uint32_t unix_regular = 0x8000;

constexpr std::string_view package_top = "Vantle/";
constexpr std::string_view package_executable = "bin/vantle.exe";
constexpr std::array<std::string_view, 3> package_scripts = {
    "update-from-old-folder.cmd", "bin/update-from-old-folder.ps1", "2b-Optional-Defender-Exclusion-RunAsAdmin.bat"};

// Folds ASCII letters only, independent of the locale. The sizes are compared first because this
// form of std::equal reads b without a bound of its own.
bool equals_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The content of one entry, read to one byte past its declared size.
ManagedResult<FileStamp> hash_package_entry(const zip::ZipArchive& archive, std::size_t position) {
  const auto declared = archive.entry(position).uncompressed_size;
  // Staying below max_stamp_size also keeps declared + 1 from wrapping around when the reader is
  // opened.
  if (declared >= max_stamp_size) return fail(ManagedInstallError::of(ManagedInstallError::Kind::invalid_plan));
  auto reader = archive.open_entry(position, declared + 1);
  if (!reader) return fail(invalid_package());
  crypto::Sha256 digest;
  std::array<std::byte, 64 * 1024> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    auto got = reader->read(buffer);
    if (!got) return fail(invalid_package());
    if (*got == 0) break;
    digest.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
    total += *got;
  }
  // Catches short and long content alike: with 10 bytes declared, a total of 9 or 11 is refused,
  // so a stamp's size always equals the declared one.
  if (total != declared) return fail(invalid_package());
  return FileStamp{total, digest.finish_hex()};
}

}  // namespace

ManagedResult<PackageIndex> open_package_index(const std::filesystem::path& package) {
  auto opened = zip::ZipArchive::open_file(package);
  if (!opened) return fail(invalid_package());
  // Shared ownership lets the returned index keep the archive alive; its positions have meaning
  // only together with this archive.
  auto archive = std::make_shared<const zip::ZipArchive>(std::move(*opened));

  // The central directory, record by record.
  std::map<std::string, bool> stored;      // stored name -> folder
  std::map<std::string, bool> normalised;  // normalised name -> folder
  for (const auto& entry : archive->entries()) {
    if ((entry.external_attributes & zip::dos_reparse_point) != 0) return fail(invalid_package());
    const std::string& raw = entry.raw_name;
    // Pure ASCII names need no UTF-8 flag; a single byte from 0x80 up requires both the flag and
    // well-formed text.
    const bool wide = std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (wide && (!entry.utf8_flag() || !is_utf8_text(raw))) return fail(invalid_package());
    std::string name = raw;
    std::replace(name.begin(), name.end(), '\\', '/');
    bool folder = false;
    // A trailing slash marks a folder and comes off before the path check, so "Vantle\bin\"
    // becomes "Vantle/bin" with folder set.
    if (!name.empty() && name.back() == '/') {
      name.pop_back();
      folder = true;
    }
    if (!is_safe_game_path(name)) return fail(invalid_package());
    // Both spellings must be new. "bin" and "bin/" differ as stored but normalise to the same
    // name, so a file and a folder cannot share it.
    if (!stored.emplace(raw, folder).second || !normalised.emplace(name, folder).second) {
      return fail(invalid_package());
    }
  }
  // The directory ends where the end records begin.
  const auto& info = archive->info();
  const std::uint64_t end = info.cd_start + info.cd_size;
  // With zip64 the 64-bit end record comes first, so its offset is the boundary. A directory at
  // 1000 of 200 bytes needs its end records at 1200 exactly; a gap or an overlap is refused.
  const std::uint64_t records = info.zip64 && info.zip64_eocd_offset ? *info.zip64_eocd_offset : info.eocd_offset;
  if (end != records) return fail(invalid_package());
  // Nothing lies below a file.
  for (const auto& [name, folder] : normalised) {
    // Tests each ancestor: for "a/b/c" these are "a" and "a/b". A parent without an entry of its
    // own is fine. This needs the finished map, since a parent may be listed after its child.
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const auto parent = normalised.find(name.substr(0, slash));
      if (parent != normalised.end() && !parent->second) return fail(invalid_package());
    }
  }
  // Each entry's own kind.
  PackageIndex index{archive, {}};
  for (const auto& entry : archive->entries()) {
    const auto found = stored.find(entry.raw_name);
    if (found == stored.end() || entry.is_encrypted()) return fail(invalid_package());
    const bool folder = found->second;
    // An entry without a Unix mode gives 0, and then the trailing slash alone tells file from
    // folder. A folder or regular type must agree with the slash, and any other type, such as a
    // symbolic link, is refused.
    const std::uint32_t type = entry.unix_mode().value_or(0) & unix_type_mask;
    if (type == unix_folder) {
      if (!folder) return fail(invalid_package());
      continue;
    }
    if (type == unix_regular) {
      if (folder) return fail(invalid_package());
    } else if (type != 0) {
      return fail(invalid_package());
    } else if (folder) {
      continue;
    }
    // The key keeps the stored spelling, so a later lookup with "/" does not find a member stored
    // with "\".
    index.files.emplace(entry.raw_name, entry.index);
  }
  return index;
}

ManagedResult<std::vector<PackageFile>> plan_vantle_package(const std::filesystem::path& package) {
  // The index judges only the archive's contents, so the path leading to it is checked here,
  // before it is opened.
  if (auto refused = fs::refuse_link_or_reparse_path(package); !refused) return fail(from_status(refused.error()));
  auto index = open_package_index(package);
  if (!index) return fail(std::move(index).error());
  std::vector<PackageFile> files;
  bool executable = false;
  for (const auto& [name, position] : index->files) {
    if (!name.starts_with(package_top) || name.find('\\') != std::string::npos) return fail(invalid_package());
    const std::string managed_path = name.substr(package_top.size());
    // Helper scripts are skipped before hashing, whatever their letter case, so their content is
    // never read here.
    if (std::any_of(package_scripts.begin(), package_scripts.end(),
                    [&](std::string_view script) { return equals_ascii_case(managed_path, script); })) {
      continue;
    }
    if (equals_ascii_case(managed_path, package_executable)) executable = true;
    auto stamp = hash_package_entry(*index->archive, position);
    if (!stamp) return fail(std::move(stamp).error());
    files.push_back(PackageFile{name, managed_path, *stamp});
  }
  // Checked after the loop, so an archive without any files is refused too.
  if (!executable) return fail(invalid_package());
  return files;
}

ManagedResult<FileStamp> find_recorded_vantle_executable(const std::filesystem::path& package,
                                                         std::string_view expected_sha256) {
  if (auto refused = fs::refuse_link_or_reparse_path(package); !refused) return fail(from_status(refused.error()));
  auto index = open_package_index(package);
  if (!index) return fail(std::move(index).error());
  const auto found = index->files.find(std::string(package_top) + std::string(package_executable));
  if (found == index->files.end()) return fail(invalid_package());
  auto stamp = hash_package_entry(*index->archive, found->second);
  if (!stamp) return fail(std::move(stamp).error());
  // The digest is compared as text, so the expected value must use the same hex letter case as
  // finish_hex.
  if (stamp->size == 0 || stamp->sha256 != expected_sha256) return fail(invalid_package());
  return *stamp;
}

ManagedResult<PackageFile> read_d3d12_core_package(const std::filesystem::path& package) {
  if (auto refused = fs::refuse_link_or_reparse_path(package); !refused) return fail(from_status(refused.error()));
  auto index = open_package_index(package);
  if (!index) return fail(std::move(index).error());
  const auto found = index->files.find(std::string(d3d12_core_member));
  if (found == index->files.end()) return fail(invalid_package());
  auto stamp = hash_package_entry(*index->archive, found->second);
  if (!stamp) return fail(std::move(stamp).error());
  // The index is released on return, so the result names the member by its stored name and not by
  // its position.
  return PackageFile{found->first, "D3D12Core.dll", *stamp};
}

}  // namespace ridod::managed
