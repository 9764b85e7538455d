#include "support/maker_services/gta6_mod_library.hpp"

#include <map>
#include <span>
#include <stdexcept>

#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing {

namespace {

// Bytes large enough that the engine copies each file in a few reads.
std::string padded(std::string head, std::size_t size) {
  // The unit that is repeated. It must not be empty when size is above zero, or the loop would
  // never end.
  const std::string seed = head;
  while (head.size() < size) head += seed;
  // Cuts the last repeat, or a head that was already too long, to the exact size: "abc" at size 8
  // grows to 9 bytes and comes back as "abcabcab".
  head.resize(size);
  return head;
}

// Stores the files in the order given and throws on the first refusal, so a caller never receives
// a partial archive.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [name, content] : files) {
    zip::ZipEntryOptions options;
    // Octal mode of a regular file that its owner may write and everyone may read (rw-r--r--).
    options.unix_mode = 0100644;
    if (!writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options))
      throw std::runtime_error("the GTA6 library's archive refused " + name);
  }
  // Finishing writes the ZIP's central directory, so the bytes may be read only after it.
  if (!writer.finish()) throw std::runtime_error("a GTA6 library archive could not be finished");
  // Copied into a string because the writer ends with this function.
  const auto& raw = writer.bytes();
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// What sets one mod apart from the next. The title is only a view, so it has to point at text that
// lives as long as the table, as the literals below do. Each name in files serves both as the
// archive member and as the install path, while the two flags decide which optional parts the
// mod's JSON item gets.
struct ModDeclaration {
  std::string_view title;
  std::vector<std::string> files;
  bool needs_runtime = false;
  bool traffic = false;
};

// The table is static, so the returned reference stays valid after the call. The transparent
// std::less<> lets find take a string_view without building a string.
const ModDeclaration& declaration_of(std::string_view item) {
  static const std::map<std::string, ModDeclaration, std::less<>> mods{
      {std::string(gta6_lights_item), {"夜间灯光", {"NightLights.asi", "NightLights.ini"}, true, false}},
      {std::string(gta6_calm_traffic_item), {"安静交通", {"CalmTraffic.asi", "CalmTraffic.ini"}, false, true}},
      {std::string(gta6_busy_traffic_item), {"繁忙交通", {"BusyTraffic.asi", "BusyTraffic.ini"}, false, true}},
  };
  const auto found = mods.find(item);
  if (found == mods.end()) throw std::runtime_error("no GTA6 library mod " + std::string(item));
  return found->second;
}

}  // namespace

// Takes the program's bytes, not a path to it. The paths are relative to the runtime's own folder,
// which the package adds.
std::vector<std::pair<std::string, std::string>> gta6_runtime_files(std::string_view executable) {
  return {
      {"bin/vantle.exe", std::string(executable)},
      {"bin/runtime.dat", padded("stand-in vantle runtime data 1.4.0\n", 192 * 1024)},
      {"version.txt", "1.4.0\n"},
  };
}

// Puts every file under one top folder, so "bin/vantle.exe" is stored as "Vantle/bin/vantle.exe".
std::string gta6_runtime_package_bytes(std::string_view executable) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [path, content] : gta6_runtime_files(executable)) files.emplace_back("Vantle/" + path, content);
  return zip_of(files);
}

std::string gta6_mod_artifact(std::string_view item) { return std::string(item) + "-art"; }

// Both the address in the JSON item and the served route come from here, so they cannot drift
// apart. The version in the name is a literal, as is the "version" member of the item, and the two
// have to be changed together.
std::string gta6_mod_archive_path(std::string_view item) {
  return "/artifacts/gta6/" + std::string(item) + "-1.0.0.zip";
}

std::vector<std::string> gta6_mod_files(std::string_view item) { return declaration_of(item).files; }

// Item and name are both part of the repeated text, so two files of a mod differ in content and
// hash although each is 98304 bytes long. The item is not looked up, so an unknown one gets bytes
// too instead of an exception.
std::string gta6_mod_file_bytes(std::string_view item, std::string_view name) {
  return padded("stand-in GTA6 mod " + std::string(item) + " file " + std::string(name) + "\n", 96 * 1024);
}

// All archives are built on the first call and kept, so later calls return references to the same
// bytes. If a build throws, the static stays uninitialised and the next call tries again.
const std::string& gta6_mod_archive_bytes(std::string_view item) {
  static const std::map<std::string, std::string, std::less<>> archives = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto id : gta6_mod_items) {
      std::vector<std::pair<std::string, std::string>> files;
      for (const auto& name : gta6_mod_files(id)) files.emplace_back(name, gta6_mod_file_bytes(id, name));
      out.emplace(std::string(id), zip_of(files));
    }
    return out;
  }();
  const auto found = archives.find(item);
  if (found == archives.end()) throw std::runtime_error("no GTA6 library mod " + std::string(item));
  return found->second;
}

std::string gta6_mod_library_items(std::string_view download_host) {
  std::string items;
  for (const auto id : gta6_mod_items) {
    const auto& mod = declaration_of(id);
    std::string files;
    for (const auto& name : mod.files) {
      // Size and hash here are those of the unpacked file; the item's own size and sha256 further
      // down are those of the whole archive.
      const std::string content = gta6_mod_file_bytes(id, name);
      if (!files.empty()) files += ",";
      files += R"({"archiveMember":")" + name + R"(","path":")" + name + R"(","size":)" +
               std::to_string(content.size()) + R"(,"sha256":")" + crypto::sha256_hex(content) + R"("})";
    }
    const auto& archive = gta6_mod_archive_bytes(id);
    // Both traffic mods name the same group, which is what makes them exclude each other; a mod
    // outside it gets an empty array.
    const std::string groups =
        mod.traffic ? R"([{"groupId":")" + std::string(gta6_traffic_group) + R"(","allowNone":false}])" : "[]";
    // Carries its own leading comma, so an empty string drops the whole member and the JSON around
    // it stays valid.
    const std::string runtimes =
        mod.needs_runtime ? R"(,"runtimeRequirements":[{"id":"vantle","version":")" +
                                std::string(gta6_runtime_version) + R"("}])"
                          : std::string();
    if (!items.empty()) items += ",";
    items += R"({"artifactId":")" + gta6_mod_artifact(id) +
             R"(","version":"1.0.0","purpose":"mod","format":"zip","url":"https://)" + std::string(download_host) +
             gta6_mod_archive_path(id) + R"(","redirectHosts":[],"size":)" + std::to_string(archive.size()) +
             R"(,"sha256":")" + crypto::sha256_hex(archive) +
             R"(","upstreamLicense":{"source":"Ridod","evidenceUrl":"https://www.ridod.example/licence",)"
             R"("redistribution":"maker-owned","bundledComponents":[],"repackage":null},"sourceArchiveSha256":null,)"
             R"("itemId":")" + std::string(id) + R"(","title":")" + std::string(mod.title) +
             R"(","installPlans":[{"adapterId":"vantle-mods","files":[)" + files +
             R"(]}],"dependencies":[],"exclusiveGroups":)" + groups + runtimes +
             R"(,"builds":[],"incompatibleBuilds":[]})";
  }
  return "[" + items + "]";
}

namespace maker {

// The bytes are fixed when this runs: the package is built here around the program
// runtime_program() returns at that moment.
void MakerServices::serve_gta6_mod_library() {
  std::vector<std::pair<std::string, std::string>> served{
      {std::string(gta6_runtime_package_path), gta6_runtime_package_bytes(runtime_program())}};
  for (const auto id : gta6_mod_items) served.emplace_back(gta6_mod_archive_path(id), gta6_mod_archive_bytes(id));
  for (auto& [path, bytes] : served) {
    // The handler keeps its own copy of this record, but the content is behind a shared pointer,
    // so the archive itself is not duplicated.
    ServedFile file;
    file.content = std::make_shared<const std::string>(std::move(bytes));
    // Derived from the content set just above, so equal bytes give an equal tag; the inner quotes
    // belong to the HTTP ETag syntax.
    file.etag = "\"g-" + crypto::sha256_hex(*file.content).substr(0, 16) + "\"";
    addresses_.push_back(ServedAddress{Endpoint::page_artifact, options_.hosts.download, path, "block download"});
    // The fault is looked up on every request, so one set later still takes effect. It belongs to
    // the shared page_artifact endpoint and therefore hits the package and all the archives alike.
    // Two faults are answered here without the file; any other value goes on to the file's own
    // serving. The handler holds this, so the object must outlive its use by the server.
    server_->handle(path, [this, file](const ServedRequest& request) {
      const Fault f = fault(Endpoint::page_artifact);
      if (f == Fault::server_error || f == Fault::too_many_requests) return answer(Endpoint::page_artifact, {}, request);
      return file.serve(request);
    });
  }
}

}  // namespace maker

}  // namespace ridod::testing
