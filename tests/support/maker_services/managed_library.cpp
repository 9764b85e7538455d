/*
 * Builds a small mod archive in memory and the JSON that describes it. File contents are computed
 * from their names alone, and both the zip and the per-file sizes and hashes come from that one
 * function, so the listing matches what the archive unpacks to. The archive is built on first use
 * and then shared by later callers.
 */
#include "support/maker_services/managed_library.hpp"

#include <span>
#include <stdexcept>

#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"

namespace ridod::testing {

// Gives "/artifacts/pbz/standin-skin-1.0.0.zip"; the version is also written out in the items
// JSON, so change both together.
std::string managed_library_archive_path() {
  return "/artifacts/" + std::string(managed_library_game) + "/" + std::string(managed_library_item) + "-1.0.0.zip";
}

std::string managed_library_file_bytes(std::string_view name) {
  // Large enough that the engine's copy takes a few reads.
  std::string bytes = "stand-in skin file " + std::string(name) + "\n";
  while (bytes.size() < 256 * 1024) bytes += bytes.substr(0, 4096);
  return bytes;
}

const std::string& managed_library_archive_bytes() {
  // If the build throws, the static stays uninitialised and the next call tries again.
  static const std::string bytes = [] {
    auto writer = zip::ZipWriter::in_memory();
    for (const auto name : managed_library_files) {
      const std::string content = managed_library_file_bytes(name);
      if (!writer.add(name, std::as_bytes(std::span(content.data(), content.size())), zip::ZipEntryOptions{}))
        throw std::runtime_error("the managed library's archive refused " + std::string(name));
    }
    if (!writer.finish()) throw std::runtime_error("the managed library's archive could not be finished");
    const auto& raw = writer.bytes();
    // Copied out because the writer dies with this lambda.
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
  }();
  return bytes;
}

std::string managed_library_items(std::string_view download_host) {
  std::string files;
  for (const auto name : managed_library_files) {
    const std::string content = managed_library_file_bytes(name);
    if (!files.empty()) files += ",";
    files += R"({"archiveMember":")" + std::string(name) + R"(","path":")" + std::string(name) + R"(","size":)" +
             std::to_string(content.size()) + R"(,"sha256":")" + crypto::sha256_hex(content) + R"("})";
  }
  // Size and hash are taken from the same cached bytes that callers of the archive function get.
  const auto& archive = managed_library_archive_bytes();
  return R"([{"artifactId":")" + std::string(managed_library_item) +
         R"(-art","version":"1.0.0","purpose":"mod","format":"zip","url":"https://)" + std::string(download_host) +
         managed_library_archive_path() + R"(","redirectHosts":[],"size":)" + std::to_string(archive.size()) +
         R"(,"sha256":")" + crypto::sha256_hex(archive) +
         R"(","upstreamLicense":{"source":"Ridod","evidenceUrl":"https://www.ridod.example/licence",)"
         R"("redistribution":"maker-owned","bundledComponents":[],"repackage":null},"sourceArchiveSha256":null,)"
         R"("itemId":")" + std::string(managed_library_item) +
         R"(","title":"Stand-in skin","installPlans":[{"adapterId":"pak-mods-dir","files":[)" + files +
         R"(]}],"dependencies":[],"exclusiveGroups":[],"builds":[],"incompatibleBuilds":[]}])";
}

}  // namespace ridod::testing
