// The cloud-save services both cloud benches upload to: the maker's
// stand-in with its S3-protocol object store behind it (parts of 32 MiB),
// the program's network pointed at them, and player 7 signed in. A bench
// that cannot start them stops with the reason: there is nothing to time.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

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

  testing::maker::MakerServices maker;
  http::ScopedNetworkOverrides overrides{maker.overrides()};
  std::unique_ptr<testing::maker::S3ProtocolServer> store;
  std::shared_ptr<sessions::Sessions> sessions = std::make_shared<sessions::Sessions>();
};

}  // namespace ridod::bench
