// A game runtime's package on the download service: "runtime.zip" with a
// proxy library and the runtime's own library, and its allow-list file,
// both answered with Range like any well-behaved file server. Faults: cut
// (the body ends half-way), 5xx, slow (an answer that starts before the
// middle stops there for the slow delay, so a download is held in flight).
// With a Visual C++ runtime installer given, its bytes are served the same
// way, under the same faults, at the address the build names for it.
#include <fstream>
#include <iterator>
#include <mutex>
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

// A runtime file's answer under the fault `f` (the error answers aside):
// cut half-way, or held at the file's middle for `slow_delay`.
Reply runtime_file_reply(const ServedFile& file, const ServedRequest& request, Fault f,
                         std::chrono::milliseconds slow_delay) {
  Reply r = file.serve(request);
  if (r.status != 200 && r.status != 206) return r;
  if (f == Fault::cut) r.cut_after = (r.end - r.begin) / 2;
  const std::uint64_t middle = file.content->size() / 2;
  if (f == Fault::slow && r.begin < middle) r.stall_body = std::pair{middle - r.begin, slow_delay};
  return r;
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
      return runtime_file_reply(file, request, f, options_.slow_delay);
    });
  }
}

void MakerServices::serve_vc_runtime_installer() {
  if (!options_.vc_runtime_installer || options_.hosts.vc_runtime_installer.empty()) return;
  std::ifstream in(*options_.vc_runtime_installer, std::ios::binary);
  ServedFile file;
  file.content = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  file.etag = "\"vc-" + std::to_string(file.content->size()) + "\"";
  const std::string_view address = RIDOD_VC_REDIST_ADDRESS;
  const std::string path(address.substr(address.find('/', address.find("://") + 3)));
  addresses_.push_back(
      ServedAddress{Endpoint::runtime_package, options_.hosts.vc_runtime_installer, path, "Visual C++ runtime"});
  server_->handle(path, [this, file](const ServedRequest& request) {
    const Fault f = fault(Endpoint::runtime_package);
    if (f == Fault::server_error || f == Fault::too_many_requests) return answer(Endpoint::runtime_package, {}, request);
    Reply r = runtime_file_reply(file, request, f, options_.slow_delay);
    if (options_.vc_runtime_requests && (r.status == 200 || r.status == 206)) {
      std::lock_guard lock(mutex_);
      std::ofstream(*options_.vc_runtime_requests, std::ios::binary | std::ios::app) << r.begin << "\n";
    }
    return r;
  });
}

}  // namespace ridod::testing::maker
