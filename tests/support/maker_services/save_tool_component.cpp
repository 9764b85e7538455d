// The save-backup tool's archive on the download service: the stand-in
// tool's archive made at configure time, answered with Range like any
// well-behaved file server; each request is noted in
// `Options::save_tool_requests`. Faults: cut (the body ends half-way), 5xx, and
// corrupt (the right size with one byte changed, under its own ETag).
#include <fstream>
#include <sstream>

#include "core/crypto/sha256.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {

namespace {

std::string read_stand_in_archive() {
  std::ifstream in(RIDOD_SAVE_TOOL_STAND_IN_ARCHIVE, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

void MakerServices::serve_save_tool() {
  static const std::string path = "/tidewell/v2/components/ludusavi/0.31.0/ludusavi-v0.31.0-win64.zip";
  ServedFile good;
  good.content = std::make_shared<const std::string>(read_stand_in_archive());
  good.etag = "\"s-" + crypto::sha256_hex(*good.content).substr(0, 16) + "\"";
  ServedFile corrupt = good;
  std::string changed = *good.content;
  if (!changed.empty()) changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x5a);
  corrupt.content = std::make_shared<const std::string>(std::move(changed));
  corrupt.etag = "\"c-" + crypto::sha256_hex(*corrupt.content).substr(0, 16) + "\"";
  addresses_.push_back(ServedAddress{Endpoint::save_tool, options_.hosts.download, path, "save tool"});
  server_->handle(path, [this, good, corrupt](const ServedRequest& request) {
    const Fault f = fault(Endpoint::save_tool);
    const bool refused = f == Fault::server_error || f == Fault::too_many_requests;
    Reply r = refused ? answer(Endpoint::save_tool, {}, request) : (f == Fault::corrupt ? corrupt : good).serve(request);
    if (options_.save_tool_requests) {
      // Every request is a line: the first byte served, or "-" for none.
      std::lock_guard lock(mutex_);
      std::ofstream out(*options_.save_tool_requests, std::ios::binary | std::ios::app);
      if (r.status == 200 || r.status == 206) out << r.begin << "\n";
      else out << "-\n";
    }
    if (f == Fault::cut && (r.status == 200 || r.status == 206)) r.cut_after = (r.end - r.begin) / 2;
    return r;
  });
}

}  // namespace ridod::testing::maker
