/*
 * Builds the diagnostics archive in memory in two stages. Entries first pass a name check and a
 * running byte total; then the whole archive, manifest included, is built again with one entry
 * fewer until it fits the limit. Both stages edit the caller's manifest, adding to its missing
 * list and rewriting its files list, so the manifest inside the archive matches the one returned.
 */
#include "blocks/foundation/diagnostics_package.hpp"

#include <algorithm>
#include <span>

#include "core/json/json.hpp"
#include "core/zip/writer.hpp"
#include "platform/system.hpp"

namespace ridod::blocks {

namespace {

// Accepts relative paths whose parts are all real names: "logs/a.txt" passes, while "/a", "C:a",
// "a//b", "a/" and "../a" are refused.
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

// Returns a view, so the text must outlive its use; the manifest text is held in a local for that
// reason.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace

std::string render_package_manifest(const PackageManifest& manifest) {
  return content_rules::write_diagnostics_manifest_json(manifest);
}

Result<DiagnosticsPackage, std::string> write_diagnostics_package_zip(std::vector<PackageEntry> entries,
                                                                      PackageManifest& manifest, std::uint64_t limit) {
  std::vector<PackageEntry> kept;
  std::uint64_t total = 0;
  for (auto& entry : entries) {
    const std::uint64_t size = entry.bytes.size();
    // Stops at the maximum instead of wrapping, so a huge entry cannot look small. With a total of
    // 19999000, an entry of 2000 bytes is left out and the total stays, so a later one of 1000
    // still fits.
    const std::uint64_t next = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    if (!name_is_acceptable(entry.name) || next > package_entry_cap) {
      manifest.missing.push_back(missing_item(entry.name));
      continue;
    }
    total = next;
    kept.push_back(std::move(entry));
  }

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
    // With no entries left only the manifest remains, so nothing more can be dropped and the loop
    // has to end.
    if (kept.empty()) return fail(std::string(manifest_over_limit_text));
    manifest.missing.push_back(missing_item(kept.back().name));
    kept.pop_back();
  }
}

}  // namespace ridod::blocks
