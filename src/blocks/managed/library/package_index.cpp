#include "blocks/managed/library/package_index.hpp"

#include <algorithm>

#include "blocks/managed/engine/managed_paths.hpp"

namespace ridod::managed {

namespace {

ManagedInstallError invalid_package() { return ManagedInstallError::of(ManagedInstallError::Kind::invalid_artifact); }

bool is_utf8_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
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

}  // namespace

ManagedResult<PackageIndex> open_package_index(const std::filesystem::path& package) {
  auto opened = zip::ZipArchive::open_file(package);
  if (!opened) return fail(invalid_package());
  auto archive = std::make_shared<const zip::ZipArchive>(std::move(*opened));

  // The central directory, record by record.
  std::map<std::string, bool> stored;      // stored name -> folder
  std::map<std::string, bool> normalised;  // normalised name -> folder
  for (const auto& entry : archive->entries()) {
    if ((entry.external_attributes & zip::dos_reparse_point) != 0) return fail(invalid_package());
    const std::string& raw = entry.raw_name;
    const bool wide = std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (wide && (!entry.utf8_flag() || !is_utf8_text(raw))) return fail(invalid_package());
    std::string name = raw;
    std::replace(name.begin(), name.end(), '\\', '/');
    bool folder = false;
    if (!name.empty() && name.back() == '/') {
      name.pop_back();
      folder = true;
    }
    if (!is_safe_game_path(name)) return fail(invalid_package());
    if (!stored.emplace(raw, folder).second || !normalised.emplace(name, folder).second) {
      return fail(invalid_package());
    }
  }
  // The directory ends where the end records begin.
  const auto& info = archive->info();
  const std::uint64_t end = info.cd_start + info.cd_size;
  const std::uint64_t records = info.zip64 && info.zip64_eocd_offset ? *info.zip64_eocd_offset : info.eocd_offset;
  if (end != records) return fail(invalid_package());
  // Nothing lies below a file.
  for (const auto& [name, folder] : normalised) {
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
    index.files.emplace(entry.raw_name, entry.index);
  }
  return index;
}

}  // namespace ridod::managed
