// The directory check of a managed package archive, before any of its
// files is read: every entry must have a safe relative name, be new under
// both its stored and its "/"-normalised spelling, carry UTF-8 names only
// with the UTF-8 flag, be neither encrypted nor a link, reparse point or
// device, and no entry may lie below a file entry.
//
// What this unit promises:
// - Any archive these rules refuse is `InvalidArtifact`, without detail;
//   nothing is extracted from it.
// - The index holds the regular files only, by their stored names, with
//   their positions in the archive; folders are checked, not indexed.
// - Names are compared byte for byte: two names differing only in letter
//   case are two entries, while "a\b" and "a/b" are one name twice.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "blocks/managed/engine/managed_error.hpp"
#include "core/zip/reader.hpp"

namespace ridod::managed {

struct PackageIndex {
  std::shared_ptr<const zip::ZipArchive> archive;
  std::map<std::string, std::size_t> files;  // stored name -> position
};

ManagedResult<PackageIndex> open_package_index(const std::filesystem::path& package);

}  // namespace ridod::managed
