// The cloud-save services both cloud benches upload to: the maker's
// stand-in with its S3-protocol object store behind it (parts of 32 MiB),
// the program's network pointed at them, and player 7 signed in. A bench
// that cannot start them stops with the reason: there is nothing to time.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "blocks/cloud_saves/control/client.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/http/network_settings.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"

namespace ridod::bench {

struct CloudStoreStand {
  CloudStoreStand() {
    auto started = testing::maker::S3ProtocolServer::start();
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::exit(1);
    }
    store = std::move(*started);
    maker.cloud_saves().use_object_store(store->origin(), "ridod-saves");
    maker.cloud_saves().set_part_size(33554432);
    (void)sessions->set_session(sessions::Session{7, "local-services-account"}, sessions::SessionStamp{"login-7", 1});
  }

  // `curl -T` of `file` as one PUT through the same front the program's
  // parts take: the bucket host's TLS, the front's Content-MD5 check and
  // CRC-64 answer, then one PUT to the store. `content_md5` is the file's
  // (Base64), `ca_file` a scratch path for the front's authority.
  bool curl_put_through_front(const std::filesystem::path& file, const std::string& key,
                              const std::string& content_md5, const std::filesystem::path& ca_file) {
    if (!std::filesystem::exists(ca_file)) {
      std::ofstream out(ca_file, std::ios::binary);
      out << maker.ca_pem();
      if (!out) return false;
    }
    maker.cloud_saves().accept_single_put(key);
    const std::string host = cloud_control::built_bucket_host();
    const std::string command = "curl -s -o /dev/null -f -H 'Expect:' -H 'Content-MD5: " + content_md5 +
                                "' --cacert '" + ca_file.string() + "' --connect-to '" + host +
                                ":443:127.0.0.1:" + std::to_string(maker.port()) + "' -T '" + file.string() +
                                "' 'https://" + host + "/" + key + "'";
    return std::system(command.c_str()) == 0;
  }

  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  std::unique_ptr<testing::maker::S3ProtocolServer> store;
  std::shared_ptr<sessions::Sessions> sessions = std::make_shared<sessions::Sessions>();
};

}  // namespace ridod::bench
