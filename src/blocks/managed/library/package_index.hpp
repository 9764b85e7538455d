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
// - A vantle runtime package keeps every file below its "Vantle/" folder
//   and carries "bin/vantle.exe"; its plan names each file with its path
//   below that folder and its content, in name order, and leaves out the
//   package's own helper scripts, which the program never runs.
// - A package stands for an installed runtime only when its executable is
//   the very one the install recorded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blocks/managed/engine/managed_error.hpp"
#include "blocks/managed/engine/managed_records.hpp"
#include "core/zip/reader.hpp"

namespace ridod::managed {

struct PackageIndex {
  std::shared_ptr<const zip::ZipArchive> archive;
  std::map<std::string, std::size_t> files;  // stored name -> position
};

ManagedResult<PackageIndex> open_package_index(const std::filesystem::path& package);

// One file a vantle runtime package installs.
struct PackageFile {
  std::string archive_member;  // as stored
  std::string managed_path;    // below "Vantle/"
  FileStamp stamp;
  friend bool operator==(const PackageFile&, const PackageFile&) = default;
};

// The files of a vantle runtime package; `InvalidArtifact` for an entry
// outside "Vantle/", a package without "bin/vantle.exe" or an entry whose
// bytes do not match its declared size.
ManagedResult<std::vector<PackageFile>> plan_vantle_package(const std::filesystem::path& package);

// The runtime executable a vantle runtime package holds, "Vantle/bin/
// vantle.exe" byte for byte, when its content is the one an install
// recorded (`expected_sha256`); `InvalidArtifact` for a package without it,
// with an empty one or with another build's. Nothing is written.
ManagedResult<FileStamp> find_recorded_vantle_executable(const std::filesystem::path& package,
                                                         std::string_view expected_sha256);

// The Direct3D 12 core package's one file: "build/native/bin/x64/
// D3D12Core.dll" of the archive, installed as "D3D12Core.dll"; any other
// entry is ignored. `InvalidArtifact` without that entry or when its bytes
// do not match its declared size.
inline constexpr std::string_view d3d12_core_member = "build/native/bin/x64/D3D12Core.dll";
ManagedResult<PackageFile> read_d3d12_core_package(const std::filesystem::path& package);

}  // namespace ridod::managed
