// The program's update feed on the download service: one JSON document in
// the updater's static form naming this platform's package with its size,
// digest and minisign signature (in Base64, as updaters carry it), and the
// package itself, answered with Range. A release may be signed by another
// key or not at all, and its first download may be cut half-way, so that
// the program's refusals and its resumed download can be seen.
#include <atomic>

#include "core/crypto/digests.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {

void MakerServices::serve_update_feed() {
  if (!options_.update_release) return;
  UpdateRelease& release = *options_.update_release;
  // Hashed once: a release may be as large as the program itself.
  const std::string digest = crypto::sha256_hex(release.package);

  std::string signature;
  switch (release.signature) {
    case UpdateRelease::Signature::maker:
      signature = options_.maker_key->sign(release.package, "ridod_tidewell " + release.version);
      break;
    case UpdateRelease::Signature::other_key:
      signature = TestSigningKey::generate().sign(release.package, "ridod_tidewell " + release.version);
      break;
    case UpdateRelease::Signature::none:
      signature = "untrusted comment: not signed\n";
      break;
  }
  json::Object entry;
  entry.insert_or_assign("url", json::Value("https://" + options_.hosts.download + std::string(update_package_path)));
  entry.insert_or_assign("signature", json::Value(crypto::base64_encode(signature)));
  entry.insert_or_assign("size", json::Value(static_cast<std::uint64_t>(release.package.size())));
  entry.insert_or_assign("sha256", json::Value(digest));
  json::Object platforms;
  platforms.insert_or_assign("linux-x86_64", json::Value(std::move(entry)));
  json::Object feed;
  feed.insert_or_assign("version", json::Value(release.version));
  feed.insert_or_assign("notes", json::Value(release.notes));
  feed.insert_or_assign("pub_date", json::Value("2026-12-18T08:00:00Z"));
  feed.insert_or_assign("platforms", json::Value(std::move(platforms)));
  if (release.agreement_json) {
    if (auto agreement = json::from_text<json::Value>(*release.agreement_json)) {
      feed.insert_or_assign("agreement", std::move(*agreement));
    }
  }
  const std::string document = json::to_text(json::Value(std::move(feed)));
  // The bytes are served from here on, not kept twice.
  ServedFile package;
  package.content = std::make_shared<const std::string>(std::move(release.package));
  package.etag = "\"u-" + digest.substr(0, 16) + "\"";
  server_->handle("/tidewell/v2/update.json", [document](const ServedRequest&) { return json_reply(200, document); });

  auto first = std::make_shared<std::atomic<bool>>(release.cut_first_download);
  const auto pause = release.pause_half_way;
  server_->handle(std::string(update_package_path), [package, first, pause](const ServedRequest& request) {
    Reply reply = package.serve(request);
    const bool body = reply.status == 200 || reply.status == 206;
    if (first->exchange(false) && body) reply.cut_after = (reply.end - reply.begin) / 2;
    if (pause.count() > 0 && body) reply.stall_body = std::pair{(reply.end - reply.begin) / 2, pause};
    return reply;
  });
}

}  // namespace ridod::testing::maker
