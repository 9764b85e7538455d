// A game runtime's package on the download service: "runtime.zip" with a
// proxy library and the runtime's own library, and its allow-list file,
// both answered with Range like any well-behaved file server. Faults: cut
// (the body ends half-way), 5xx.
#include <span>

#include "core/zip/writer.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {

namespace {

RuntimePackageFiles make_runtime_package() {
  RuntimePackageFiles out;
  out.files = {{"dwmapi.dll", "stand-in proxy library"},
               {"ue4ss/UE4SS.dll", std::string(300000, 'r') + "stand-in runtime library"},
               {"ue4ss/UE4SS-settings.ini", "[General]\nEnableHotReload = 0\n"}};
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [path, content] : out.files) {
    zip::ZipEntryOptions options;
    options.unix_mode = 0100644;
    (void)writer.add(path, std::as_bytes(std::span(content.data(), content.size())), options);
  }
  (void)writer.finish();
  const auto& bytes = writer.bytes();
  out.package.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out.gate = R"({"allow":["main"],"policy":1})";
  out.package_path = "/runtimes/ue4ss-la/runtime.zip";
  out.gate_path = "/runtimes/ue4ss-la/allowlist.json";
  return out;
}

}  // namespace

void MakerServices::serve_runtime_package() {
  runtime_package_ = std::make_shared<const RuntimePackageFiles>(make_runtime_package());
  // The same files also stand for VevidovORO's runtime ("ue4ss"), whose
  // addresses carry its own id.
  for (const auto& [path, body] : {std::pair{runtime_package_->package_path, runtime_package_->package},
                                   std::pair{runtime_package_->gate_path, runtime_package_->gate},
                                   std::pair{std::string(mods_runtime_package_path), runtime_package_->package},
                                   std::pair{std::string(mods_runtime_gate_path), runtime_package_->gate}}) {
    ServedFile file;
    file.content = std::make_shared<const std::string>(body);
    file.etag = "\"rt-" + std::to_string(body.size()) + "\"";
    addresses_.push_back(ServedAddress{Endpoint::runtime_package, options_.hosts.download, path, "runtime package"});
    server_->handle(path, [this, file](const ServedRequest& request) {
      const Fault f = fault(Endpoint::runtime_package);
      if (f == Fault::server_error || f == Fault::too_many_requests) return answer(Endpoint::runtime_package, {}, request);
      Reply r = file.serve(request);
      if (f == Fault::cut && (r.status == 200 || r.status == 206)) r.cut_after = (r.end - r.begin) / 2;
      return r;
    });
  }
}

}  // namespace ridod::testing::maker
