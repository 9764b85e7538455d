// One signed block page the whole program mounts, for the composition tests
// that follow a page's calls through the program's own hosts.
//
// What it promises:
// - `block_list_signing_key` gives the maker key whose public half this
//   build has as its built-in block list key (read from the key file the
//   build was configured with); none when the build has no such file, and
//   the tests that need a signed page skip.
// - `ServedSignedPage` serves, on a local HTTPS server standing in for the
//   program's block download host (the network settings point there for
//   its life), a block list signed with that key that names one release:
//   the page archive and the game description made by `make_release` from
//   the options given, with their signature files, signed by a release key
//   of its own. The release's features are added to its record in the list.
// - `plant_steam_game` lays out a Steam library in a home holding one game
//   folder with the given program file, so the game library's Steam finder
//   finds it; the folder comes back canonical, as the finders name it.
// - `mount_signed_page` asks the program to mount the page of a game the
//   way the main view does (`block_preview_permit`, mode "mount") once the
//   block list is in force, and gives the mounted page's digest, or why it
//   was not mounted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http/network_settings.hpp"
#include "core/base/result.hpp"
#include "program/support/hosted_program.hpp"
#include "support/maker_services/documents.hpp"
#include "support_https/https_server.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::program::testing {

std::optional<ridod::testing::TestSigningKey> block_list_signing_key();

class ServedSignedPage {
public:
  ServedSignedPage(const ridod::testing::TestSigningKey& list_key, ridod::testing::ReleaseOptions options,
                   std::vector<std::string> features = {});
  ServedSignedPage(const ServedSignedPage&) = delete;
  ServedSignedPage& operator=(const ServedSignedPage&) = delete;

  const ridod::testing::ReleaseFiles& release() const { return release_; }

private:
  ridod::testing::TestSigningKey release_key_ = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides network_;
  ridod::testing::ReleaseFiles release_;
};

std::filesystem::path plant_steam_game(const std::filesystem::path& home, const std::string& app_id,
                                       const std::string& install_dir, const std::string& program);

Result<std::string, std::string> mount_signed_page(HostedProgram& run, const std::string& game);

}  // namespace ridod::program::testing
