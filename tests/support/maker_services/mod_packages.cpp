// The stand-in's community-mod packages (see mod_packages.hpp).
#include "support/maker_services/mod_packages.hpp"

#include <cstdint>
#include <fstream>
#include <span>

#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {

// The id and any version other than the default go into the script, so packages of different mods
// or releases differ in content and digest. entry_text builds the package again with the same
// arguments to state its digest and size, so the result may depend on nothing but the arguments.
ModPackage make_mod_package(const std::string& id, ModPackageSize size, const std::string& version) {
  ModPackage out;
  out.main_lua = "main of " + id;
  if (version != mod_package_version) out.main_lua += " " + version;
  auto writer = zip::ZipWriter::in_memory();
  zip::ZipEntryOptions options;
  options.unix_mode = 0100644;
  if (size == ModPackageSize::large) {
    // A comment of letters from a fixed sequence, stored as it is.
    out.main_lua += "\n-- ";
    // A xorshift generator: the start value must not be zero, since zero would stay zero. Letters
    // alone keep the filler on one Lua comment line.
    std::uint32_t state = 2463534242u;
    for (std::size_t i = 0; i < (std::size_t{3} << 20); ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      out.main_lua.push_back(static_cast<char>('a' + state % 26));
    }
    // Compression would shrink text of only 26 letters well below 3 MiB.
    options.method = static_cast<std::uint16_t>(zip::Method::stored);
  }
  (void)writer.add("Scripts/main.lua", std::as_bytes(std::span(out.main_lua.data(), out.main_lua.size())), options);
  (void)writer.finish();
  const auto& bytes = writer.bytes();
  out.zip.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

void MakerServices::serve_mod_packages() {
  for (const char* id : {"lantern-lights", "harbor-helper", "future-tweaks", "picture-faults"}) {
    serve_mod_package(id, mod_package_version, ModPackageAddress::listed);
  }
}

void MakerServices::serve_mod_package(const std::string& id, const std::string& version, ModPackageAddress address) {
  ServedFile file;
  file.content = std::make_shared<const std::string>(make_mod_package(id, options_.mod_package_size, version).zip);
  // The quotes are part of the tag: "mod-harbor-helper" at the default version,
  // "mod-harbor-helper-1.3.0" at the newer one.
  file.etag = "\"mod-" + id + (version == mod_package_version ? "" : "-" + version) + "\"";
  // The same bytes at the address of each catalogue series: the first
  // names the release, the second the package's digest.
  for (const std::string& path : {"/mods/files/" + id + "/" + version + "/" + id + "-" + version + ".zip",
                                  "/mods/v2/files/" + id + "/" + crypto::sha256_hex(*file.content) + ".zip"}) {
    // Any other value still sets the handlers but leaves addresses_ as it was.
    if (address == ModPackageAddress::listed) {
      addresses_.push_back(ServedAddress{Endpoint::mod_package, options_.hosts.download, path, "mod package"});
    }
    server_->handle(path, [this, file, id](const ServedRequest& request) {
      const Fault f = fault(Endpoint::mod_package);
      if (f == Fault::server_error || f == Fault::too_many_requests) return answer(Endpoint::mod_package, {}, request);
      Reply r = file.serve(request);
      if (r.status != 200 && r.status != 206) return r;
      if (options_.mod_package_requests) {
        // Handlers may run at once; the lock keeps their appended lines whole. A resumed download
        // shows as a start other than 0.
        std::lock_guard lock(mutex_);
        std::ofstream(*options_.mod_package_requests, std::ios::binary | std::ios::app) << id << " " << r.begin << "\n";
      }
      // Half of this reply, not of the file: a range of 1000 bytes ends after 500.
      if (f == Fault::cut) r.cut_after = (r.end - r.begin) / 2;
      // The first half comes at once, the rest only after the slow delay.
      const std::uint64_t middle = file.content->size() / 2;
      // The stall counts from the reply's start: with 1000 bytes and a range from 200, it comes
      // after 300. A range from the middle on is not delayed.
      if (f == Fault::slow && r.begin < middle) r.stall_body = std::pair{middle - r.begin, options_.slow_delay};
      return r;
    });
  }
}

}  // namespace ridod::testing::maker
