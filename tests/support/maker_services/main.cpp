// maker_services: the stand-in for the maker's services as a program, for
// `scripts/run --local-services` and for tests that start the real
// program against it.
//
//   maker_services --key-file PATH --public-key
//       prints the public half of the maker key (made and kept in PATH,
//       mode 0600, on first use) and exits: the build settings take it.
//   maker_services --key-file PATH --state-dir DIR [--port N]
//                  [--fault ENDPOINT=FAULT]... [--slow-ms N] [--tools-catalogue] [--tool-installer PATH] [--signed-tool-installer PATH] [--cloud-save-grant]
//                  [--vc-runtime-installer PATH] [--block-list-seconds N]
//                  [--mods-catalogue-v1]
//                  [--page-game NAME] [--pbz-page-game NAME] [--decodable-art]
//                  [--update-release VERSION=PACKAGE [--update-agreement JSON]]
//                  [--no-block-page GAME]... [--silent-page GAME]... [--large-mod-packages]
//                  [--mods-required-dependency]
//                  [--runtime-build-sha256 HEX] [--runtime-program FILE] [--object-store] [--pbz-store-launch]
//                  [--wechat-confirm-seconds N] [--cloud-snapshots GAME=N]...
//       serves until SIGTERM or SIGINT. Writes DIR/ca.pem, DIR/services.env
//       (the environment a test build of the program reads) and
//       DIR/addresses.txt, then prints "ready <port>" on standard output.
//       services.env also names the web view's way in: a tunnelling proxy
//       for the service hosts and the certificate the server presents.
//       Faults can be switched later by POST
//       https://<any service host>/__maker/fault?endpoint=E&fault=F.
//       --page-game names the program the pages' game descriptions launch
//       (a file name; "ridod-page-game.exe" without it): each test run
//       gives its own, so runs side by side never see each other's game.
//       --pbz-page-game names VevidovORO's program apart from GTA6's, so
//       that one running never reads as the other running.
//       --decodable-art serves every game's store picture, and the mods
//       catalogue's pictures that are meant to be served, as ones that
//       decode (without it, some are broken on purpose for the tests of
//       the program's refusals).
//       --update-release VERSION=PACKAGE publishes the program's update
//       feed offering that version, the file's bytes as its package;
//       --update-agreement adds the agreement the release asks to be
//       accepted (the feed's "agreement" JSON, {version, summary}).
//       --mods-catalogue-v1 publishes the mods catalogue in the first
//       area only, whose package addresses its items carry.
//       --no-block-page GAME leaves the game out of the block list: its
//       game page is then always the program's built-in page.
//       --silent-page GAME serves the game's page with a script that
//       silences the page's side of the bridge: the page loads, is bound
//       and never answers, as a page that never applies its theme.
//       --large-mod-packages makes the community-mod packages 3 MiB.
//       --mods-required-dependency has "lantern-lights" require "picture-faults".
//       --runtime-build-sha256 HEX declares GTA6's configuration build for
//       the managed runtime whose executable has that SHA-256 instead of
//       the configured runtime's bytes (a test's own stub runtime).
//       --runtime-program FILE publishes GTA6's runtime build with FILE's
//       bytes as its "bin/vantle.exe" (a program a run starts once the
//       build is installed); the package's declared size and digest and
//       the configuration build's digest follow them.
//       --pbz-store-launch has VevidovORO's page launch the game through
//       its store (the Steam address its library entry gives), as the
//       real game starts, instead of the page's program.
//       --object-store puts a real S3-protocol store (moto, a child
//       process) behind the cloud saves' bucket front. The cloud saves'
//       refusals, object limit and held parts are switched by POST
//       https://<any service host>/__maker/cloud-saves?... (its GET
//       answers the parts stored, uploads created and ready snapshots).
//       --wechat-confirm-seconds N takes every WeChat code as scanned and
//       confirmed N seconds after it was made (without it, never).
//       --cloud-snapshots GAME=N starts the cloud saves' catalogue with N
//       ready automatic snapshots of that game for the stand-in's account
//       (at most the quota's count of the game's archive kind), listed in
//       pages as an account's uploads are.
//       --vc-runtime-installer PATH serves the file's bytes at the address
//       the build names for the Visual C++ runtime installer (its host is
//       then one of the service hosts), under the runtime package's faults;
//       each answer's first byte is noted in DIR/vc-runtime-requests.txt.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/maker_services/connect_proxy.hpp"
#include "support/maker_services/maker_key.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/maker_services/s3_protocol_server.hpp"

namespace {

namespace maker = ridod::testing::maker;
using ridod::testing::TestSigningKey;

int usage(const std::string& why) {
  std::cerr << "maker_services: " << why << "\n"
            << "usage: maker_services --key-file PATH (--public-key | --state-dir DIR [--port N]\n"
            << "       [--fault ENDPOINT=FAULT]... [--slow-ms N] [--tools-catalogue] [--tool-installer PATH] [--signed-tool-installer PATH] [--cloud-save-grant] [--vc-runtime-installer PATH] [--page-game NAME] [--pbz-page-game NAME] [--decodable-art]\n"
            << "       [--block-list-seconds N]\n"
            << "       [--update-release VERSION=PACKAGE [--update-agreement JSON]] [--mods-catalogue-v1] [--no-block-page GAME]... [--silent-page GAME]... [--large-mod-packages]\n"
            << "       [--mods-required-dependency] [--runtime-build-sha256 HEX] [--object-store] [--pbz-store-launch]\n"
            << "       [--wechat-confirm-seconds N] [--cloud-snapshots GAME=N]...)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::filesystem::path> key_file;
  std::optional<std::filesystem::path> state_dir;
  bool public_key = false;
  maker::MakerServices::Options options;
  options.control = true;
  std::vector<std::pair<maker::Endpoint, maker::Fault>> faults;
  bool object_store = false;
  std::vector<std::pair<std::string, std::size_t>> cloud_snapshots;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--public-key") {
      public_key = true;
    } else if (a == "--key-file" && has_value) {
      key_file = args[++i];
    } else if (a == "--state-dir" && has_value) {
      state_dir = args[++i];
    } else if (a == "--port" && has_value) {
      const int port = std::atoi(args[++i].c_str());
      if (port <= 0 || port > 65535) return usage("bad port");
      options.port = static_cast<std::uint16_t>(port);
    } else if (a == "--page-game" && has_value) {
      const std::string name = args[++i];
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return usage("bad page game name " + name);
      options.page_game_executable = name;
    } else if (a == "--pbz-page-game" && has_value) {
      const std::string name = args[++i];
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return usage("bad page game name " + name);
      options.pbz_page_game_executable = name;
    } else if (a == "--decodable-art") {
      options.store_art = maker::StoreArt::decodable;
    } else if (a == "--pbz-store-launch") {
      options.pbz_store_launch = true;
    } else if (a == "--tools-catalogue") {
      options.tools_catalogue = true;
    } else if (a == "--runtime-build-sha256" && has_value) {
      const std::string digest = args[++i];
      if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        return usage("bad runtime build digest");
      options.runtime_build_sha256 = digest;
    } else if (a == "--runtime-program" && has_value) {
      // The GTA6 runtime build's "bin/vantle.exe" holds this program.
      std::ifstream in(args[++i], std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return usage("unreadable runtime program");
      if (bytes.empty()) return usage("no runtime program at " + args[i]);
      options.runtime_program = std::move(bytes);
    } else if (a == "--mods-catalogue-v1") {
      options.mods_catalogue = maker::ModsCatalogueLayouts::v1_only;
    } else if (a == "--tool-installer" && has_value) {
      options.tool_installer = std::filesystem::path(args[++i]);
    } else if (a == "--signed-tool-installer" && has_value) {
      options.signed_tool_installer = std::filesystem::path(args[++i]);
    } else if (a == "--vc-runtime-installer" && has_value) {
      options.vc_runtime_installer = std::filesystem::path(args[++i]);
    } else if (a == "--cloud-save-grant") {
      options.cloud_save_grant = true;
    } else if (a == "--object-store") {
      // The cloud saves' bucket front stands before a real S3-protocol store.
      object_store = true;
    } else if (a == "--block-list-seconds" && has_value) {
      // A block list that expires this many seconds after the start.
      const long seconds = std::atol(args[++i].c_str());
      if (seconds <= 0) return usage("bad block list lifetime");
      options.block_list_lifetime = std::chrono::seconds(seconds);
    } else if (a == "--update-release" && has_value) {
      // VERSION=PACKAGE: the update feed offers that version with the file's bytes as its package.
      const std::string release = args[++i];
      const auto eq = release.find('=');
      if (eq == std::string::npos || eq == 0) return usage("bad update release " + release);
      std::ifstream in(release.substr(eq + 1), std::ios::binary);
      if (!in) return usage("the update package cannot be read: " + release.substr(eq + 1));
      maker::UpdateRelease offered;
      offered.version = release.substr(0, eq);
      offered.notes = "修复了一些问题";
      // Read whole in one call: a release may be as large as the program.
      in.seekg(0, std::ios::end);
      offered.package.resize(static_cast<std::size_t>(in.tellg()));
      in.seekg(0);
      if (!in.read(offered.package.data(), static_cast<std::streamsize>(offered.package.size())))
        return usage("the update package cannot be read: " + release.substr(eq + 1));
      options.update_release = std::move(offered);
    } else if (a == "--update-agreement" && has_value) {
      // The agreement the release asks to be accepted, as the feed's JSON.
      if (!options.update_release) return usage("--update-agreement comes after --update-release");
      options.update_release->agreement_json = args[++i];
    } else if (a == "--wechat-confirm-seconds" && has_value) {
      const long seconds = std::atol(args[++i].c_str());
      if (seconds <= 0 || seconds > 3600) return usage("bad WeChat confirmation delay");
      options.wechat_confirm_delay = std::chrono::seconds(seconds);
    } else if (a == "--cloud-snapshots" && has_value) {
      // GAME=N: the catalogue starts with N of that game's snapshots.
      const std::string seed = args[++i];
      const auto eq = seed.find('=');
      const std::string game = seed.substr(0, eq);
      const auto& known = maker::supported_game_keys();
      if (eq == std::string::npos || std::find(known.begin(), known.end(), game) == known.end())
        return usage("bad cloud snapshots " + seed);
      const std::string count = seed.substr(eq + 1);
      if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(count) > maker::CloudSavesStandIn::max_snapshots_per_kind)
        return usage("bad cloud snapshot count " + seed);
      cloud_snapshots.emplace_back(game, std::stoul(count));
    } else if (a == "--mods-required-dependency") {
      options.mod_required_dependency = true;
    } else if (a == "--large-mod-packages") {
      options.mod_package_size = maker::ModPackageSize::large;
    } else if (a == "--no-block-page" && has_value) {
      // The block list leaves this game out: its game page stays the built-in one.
      const std::string game = args[++i];
      const auto& known = maker::supported_game_keys();
      if (std::find(known.begin(), known.end(), game) == known.end()) return usage("unknown game " + game);
      options.games_without_block_page.push_back(game);
    } else if (a == "--silent-page" && has_value) {
      const std::string game = args[++i];
      const auto& known = maker::supported_game_keys();
      if (std::find(known.begin(), known.end(), game) == known.end()) return usage("unknown game " + game);
      options.games_with_silent_page.push_back(game);
    } else if (a == "--slow-ms" && has_value) {
      options.slow_delay = std::chrono::milliseconds(std::atol(args[++i].c_str()));
    } else if (a == "--fault" && has_value) {
      const std::string fault_arg = args[++i];
      const auto eq = fault_arg.find('=');
      const auto endpoint = maker::parse_endpoint_word(fault_arg.substr(0, eq));
      const auto fault = eq == std::string::npos ? std::nullopt : maker::parse_fault_word(fault_arg.substr(eq + 1));
      if (!endpoint || !fault || !maker::endpoint_takes_fault(*endpoint, *fault)) return usage("bad fault " + fault_arg);
      faults.emplace_back(*endpoint, *fault);
    } else {
      return usage("unknown argument " + a);
    }
  }
  if (!key_file) return usage("--key-file is needed");
  auto key = maker::load_or_make_maker_key(*key_file);
  if (!key) return usage("the key file cannot be read or written: " + key_file->string());
  if (public_key) {
    std::cout << key->public_key_base64() << std::endl;
    return 0;
  }
  if (!state_dir) return usage("--state-dir is needed");

  // SIGTERM and SIGINT are taken by sigwait below, in every thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  options.maker_key = std::move(*key);
  options.received_reports = *state_dir / "received-reports.jsonl";
  options.artifact_requests = *state_dir / "artifact-requests.txt";
  options.tool_package_requests = *state_dir / "tool-package-requests.txt";
  options.vc_runtime_requests = *state_dir / "vc-runtime-requests.txt";
  options.voice_pack_requests = *state_dir / "voice-pack-requests.txt";
  options.mod_package_requests = *state_dir / "mod-package-requests.txt";
  options.save_tool_requests = *state_dir / "save-tool-requests.txt";
  // The store outlives the services whose bucket front forwards to it.
  std::unique_ptr<maker::S3ProtocolServer> store;
  maker::MakerServices services(std::move(options));
  for (const auto& [endpoint, fault] : faults) services.set_fault(endpoint, fault);
  for (const auto& [game, count] : cloud_snapshots) {
    if (!services.cloud_saves().seed_snapshots(game, count)) return usage("too many cloud snapshots of " + game);
  }
  if (object_store) {
    auto started = maker::S3ProtocolServer::start();
    if (!started) {
      std::cerr << "maker_services: the object store cannot start: " << started.error() << "\n";
      return 1;
    }
    store = std::move(*started);
    if (!services.cloud_saves().use_object_store(store->origin(), "ridod-saves")) {
      std::cerr << "maker_services: the object store made no bucket\n";
      return 1;
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(*state_dir, ec);
  const auto ca = *state_dir / "ca.pem";
  std::string addresses;
  for (const auto& a : services.served_addresses()) {
    addresses += std::string(maker::endpoint_word(a.endpoint)) + "\thttps://" + a.host + a.path + "\t" + a.client + "\n";
  }
  // The web view reaches the same services through a tunnelling proxy and
  // takes the server's certificate for their host names.
  maker::ConnectProxy proxy(services.host_names(), services.port());
  if (proxy.port() == 0) {
    std::cerr << "maker_services: the web proxy cannot listen\n";
    return 1;
  }
  const auto server_cert = *state_dir / "server.pem";
  const std::string env = "RIDOD_TEST_EXTRA_CA_FILE=" + ca.string() + "\nRIDOD_TEST_CONNECT_TO=" +
                          services.connect_to() + "\nRIDOD_TEST_WEB_PROXY=" + proxy.address() +
                          "\nRIDOD_TEST_SERVER_CERT_FILE=" + server_cert.string() + "\n";
  if (!maker::write_maker_file(ca, services.ca_pem(), false) ||
      !maker::write_maker_file(server_cert, services.server_cert_pem(), false) ||
      !maker::write_maker_file(*state_dir / "services.env", env, false) ||
      !maker::write_maker_file(*state_dir / "addresses.txt", addresses, false)) {
    std::cerr << "maker_services: cannot write into " << state_dir->string() << "\n";
    return 1;
  }
  std::cout << "ready " << services.port() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
