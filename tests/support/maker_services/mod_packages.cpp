// The stand-in's community-mod packages (see mod_packages.hpp).
#include "support/maker_services/mod_packages.hpp"

#include <span>

#include "core/zip/writer.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {

ModPackage make_mod_package(const std::string& id) {
  ModPackage out;
  out.main_lua = "main of " + id;
  auto writer = zip::ZipWriter::in_memory();
  zip::ZipEntryOptions options;
  options.unix_mode = 0100644;
  (void)writer.add("Scripts/main.lua", std::as_bytes(std::span(out.main_lua.data(), out.main_lua.size())), options);
  (void)writer.finish();
  const auto& bytes = writer.bytes();
  out.zip.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

void MakerServices::serve_mod_packages() {
  for (const char* id : {"lantern-lights", "harbor-helper", "future-tweaks", "picture-faults"}) {
    const std::string version = mod_package_version;
    const std::string path = "/mods/files/" + std::string(id) + "/" + version + "/" + id + "-" + version + ".zip";
    ServedFile file;
    file.content = std::make_shared<const std::string>(make_mod_package(id).zip);
    file.etag = "\"mod-" + std::string(id) + "\"";
    addresses_.push_back(ServedAddress{Endpoint::mod_package, options_.hosts.download, path, "mod package"});
    server_->handle(path, [this, file](const ServedRequest& request) {
      const Fault f = fault(Endpoint::mod_package);
      if (f == Fault::server_error || f == Fault::too_many_requests) return answer(Endpoint::mod_package, {}, request);
      Reply r = file.serve(request);
      if (f == Fault::cut && (r.status == 200 || r.status == 206)) r.cut_after = (r.end - r.begin) / 2;
      return r;
    });
  }
}

}  // namespace ridod::testing::maker
