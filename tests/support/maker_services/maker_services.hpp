// The stand-in for the maker's services: one HTTPS server (the tests'
// in-process server, with a certificate authority made at start) that
// answers every address the program's clients call, under the host names
// the build was configured with, and publishes documents signed at start:
// the block list with one release per supported game (each a small block
// page of our own using the block SDK), the voice manifest, the finder
// rules, the tools catalogue (its switches all on; when asked for), the bulletins, the
// "pbz" hub, the web API the front end and back end call, and Steam's
// store art (the image service's header
// pictures and the store data service's appdetails answers).
//
// Keys: one maker key signs the block list, the signed sources (as both
// built-in signed-source keys) and the bulletins; each game's release is
// signed by a key of its own that the block list names. A test hands the
// maker key's public half to the code under test (ScopedSignedSourceKeys,
// ScopedBulletinKeys, the block list start); the program built for the
// local services takes it from its build settings.
//
// Faults are switched per endpoint and act on the next request: slow (the
// answer waits `slow_delay`), cut (the connection closes half-way through
// the body), server_error (503), too_many_requests (429 with Retry-After),
// bad_signature (a signature by a key nobody trusts) and expired (a block
// list past its expiry, bulletins checked long ago). An endpoint without
// the notion refuses the switch. The page artifact is slow in its middle:
// an answer that starts before the file's middle pauses there for
// `slow_delay` and then goes on, so a download shows progress and stalls
// with half of the file received.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/network_settings.hpp"
#include "support/maker_services/account_link_api.hpp"
#include "support/maker_services/cloud_saves_api.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/language_packs.hpp"
#include "support/maker_services/mod_packages.hpp"
#include "support/maker_services/mods_catalogue.hpp"
#include "support_https/https_server.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::testing::maker {

enum class Endpoint : std::uint8_t {
  block_list,
  block_release,
  voice_manifest,
  finder_rules,
  bulletins,
  hub,
  hub_asset,
  web_api,
  store_art,
  reports,           // the error-report upload of the web API's host
  feedback,          // POST /client/v1/feedback: creates a feedback
  feedback_package,  // PUT of a feedback's diagnostics package
  page_artifact,     // the artifact each game's page downloads (Range answered)
  tools_catalogue,   // the signed tools catalogue (both series) and its tool's files
  mods_catalogue,    // the signed community-mods catalogue of "pbz" (both layouts)
  mods_image,        // the pictures its items name
  save_tool,         // the save-backup tool's pinned archive (Range answered)
  runtime_package,   // a game runtime's package and allow-list file (Range answered)
  localization_package,  // the Lost Ark, Throne and Liberty and Aion 2 localization packages (Range answered)
  mod_package,       // the mods catalogue's packages (mod_packages.hpp; Range answered)
  voice_pack,        // the Aion 2 voice pack archive (voice_pack.hpp; Range answered)
};
inline constexpr Endpoint all_endpoints[] = {
    Endpoint::block_list, Endpoint::block_release, Endpoint::voice_manifest, Endpoint::finder_rules,
    Endpoint::bulletins,  Endpoint::hub,           Endpoint::hub_asset,      Endpoint::web_api,
    Endpoint::store_art,  Endpoint::reports,       Endpoint::feedback,       Endpoint::feedback_package,
    Endpoint::page_artifact, Endpoint::tools_catalogue, Endpoint::mods_catalogue, Endpoint::mods_image, Endpoint::save_tool,
    Endpoint::runtime_package, Endpoint::localization_package, Endpoint::mod_package, Endpoint::voice_pack};
// "block-list", "block-release", "voice-manifest", "finder-rules",
// "bulletins", "hub", "hub-asset", "web-api", "store-art", "reports",
// "feedback", "feedback-package", "page-artifact", "tools-catalogue",
// "mods-catalogue", "mods-image", "save-tool", "runtime-package",
// "mod-package", "localization-package", "voice-pack".
std::string_view endpoint_word(Endpoint endpoint);
std::optional<Endpoint> parse_endpoint_word(std::string_view word);

// `corrupt` serves a file of the right size with one byte changed.
enum class Fault : std::uint8_t { none, slow, cut, server_error, too_many_requests, bad_signature, expired, corrupt };
// "none", "slow", "cut", "5xx", "429", "bad-signature", "expired", "corrupt".
std::string_view fault_word(Fault fault);
std::optional<Fault> parse_fault_word(std::string_view word);
// Whether the endpoint has the notion the fault plays with.
bool endpoint_takes_fault(Endpoint endpoint, Fault fault);

// The supported games: one release each.
const std::vector<std::string>& supported_game_keys();

// The games list of the web API ("GET /games", the array inside "data") at
// `now`: every supported game live, Lost Ark and Path of Exile with a
// promotion whose window holds `now`.
std::string stand_in_games_list(std::chrono::system_clock::time_point now);

// A game runtime's package as the download service publishes it: the files
// it holds (path -> content), the archive and the allow-list file, and the
// paths of both on the download host.
struct RuntimePackageFiles {
  std::vector<std::pair<std::string, std::string>> files;
  std::string package;
  std::string gate;
  std::string package_path;
  std::string gate_path;
};

// The localization packages of the games without a signed manifest, as
// the download service publishes them: per package its game key, its path
// on the download host and its bytes (localization_packages.cpp).
struct LocalizationPackage {
  std::string game;
  std::string name;  // "font", "zip", "loader", "overwrite", "overwrite-two"
  std::string path;
  std::string content;
};
struct LocalizationPackageFiles {
  std::vector<LocalizationPackage> packages;
  const LocalizationPackage* find(std::string_view game, std::string_view name) const;
};

// The host names of the services, as the build was configured.
struct ServiceHosts {
  std::string download;  // signed sources, hubs
  std::string blocks;    // block list and releases
  std::string map_site;  // bulletins
  std::string api;       // the web API
  std::string store_images = "cdn.akamai.steamstatic.com";  // Steam's image service
  std::string store_data = "store.steampowered.com";        // Steam's store data service
  // The Visual C++ runtime installer's host, as the build names its
  // address: one of the service hosts while an installer is served.
  std::string vc_runtime_installer;
};

// The store art the stand-in publishes, by Steam app id:
//   1599340  header picture on the image service (image/jpeg)
//   2429640  no picture there (404); appdetails names one on a subdomain
//            of the image domain (image/png)
//   238960   the image service answers text/html; appdetails says failure
//   2694490  the picture is larger than the art cap (2 MiB + 1 byte)
//   3393110  appdetails names a picture on a host outside the image domain
inline constexpr std::string_view store_art_png_path = "/store_item_assets/steam/apps/2429640/header.png";
ServiceHosts built_service_hosts();

// A feedback the stand-in created: its id, the posted body, the
// Authorization header it came with, and the package once uploaded.
struct ReceivedFeedback {
  std::string feedback_id;
  std::string body;
  std::optional<std::string> authorization;
  std::optional<std::string> package;
};

// Where the feedback packages are put: "/client/v1/feedback-package" with
// the query "id=<feedback id>" on the API host.
inline constexpr std::string_view feedback_package_path = "/client/v1/feedback-package";

// The player key the stand-in's API service gives the signed-in account
// for a game's block ("gpk1_" and 43 characters).
std::string block_player_key(std::string_view game_key);

// One address the stand-in answers and the client that calls it.
struct ServedAddress {
  Endpoint endpoint;
  std::string host;
  std::string path;
  std::string client;
};

// For the stand-in's handlers: the value of a query parameter of a request
// target ("" when absent), and a JSON answer.
std::string query_value(const std::string& target, std::string_view name);
Reply json_reply(int status, std::string body);
// A web API handler the program's page may call: its preflight answered,
// its answers readable by the page's origin.
Handler with_page_access(Handler handler);

// A release of the program as the update feed offers it.
struct UpdateRelease {
  enum class Signature : std::uint8_t { maker, other_key, none };
  std::string version;
  std::string notes;
  // The release's agreement as JSON text, put in the feed as it is.
  std::optional<std::string> agreement_json;
  std::string package;
  Signature signature = Signature::maker;
  // The first request for the package ends half-way through its body.
  bool cut_first_download = false;
  // Every answer for the package pauses this long half-way through its
  // body, so that a download reports its progress more than once.
  std::chrono::milliseconds pause_half_way{0};
};
// The package's address on the download host.
inline constexpr std::string_view update_package_path = "/tidewell/v2/releases/ridod_tidewell";

// The store pictures the image service answers. `with_faults`: Lost Ark's
// and Throne and Liberty's decode, Path of Exile's is an HTML page, Path
// of Exile 2's is over the art cap and Aion 2's store entry names a host
// outside the image domain, for the tests of those refusals. `decodable`:
// every game the finder knows on Steam gets a picture that decodes, as
// the real store serves them.
enum class StoreArt : std::uint8_t { with_faults, decodable };

class MakerServices {
public:
  struct Options {
    ServiceHosts hosts = built_service_hosts();
    // Signs the documents; none makes a fresh one.
    std::optional<TestSigningKey> maker_key;
    std::uint16_t port = 0;
    std::chrono::milliseconds slow_delay{20000};
    // Validity of the block list from the start.
    std::chrono::seconds block_list_lifetime = std::chrono::hours{24 * 30};
    // Serves the fault control address "/__maker/fault" (the program) and,
    // with the tools catalogue, "/__maker/tools-catalogue".
    bool control = false;
    // Each error-report upload the stand-in accepts is appended here as
    // one line (the program's state folder names it for tests to read).
    std::optional<std::filesystem::path> received_reports;
    // Each request for a page artifact is appended here as one line: the
    // first byte it asked for ("0" without a Range), so a test sees where
    // a resumed download picked up.
    std::optional<std::filesystem::path> artifact_requests;
    // Where the Range header of every voice pack request ("-" for none) is
    // appended, one a line.
    std::optional<std::filesystem::path> voice_pack_requests;
    // Where the first byte of every save tool archive request is appended,
    // one line each.
    std::optional<std::filesystem::path> save_tool_requests;
    // Where "<mod id> <first byte>" of every community-mod package answer
    // is appended, one line each: a resumed download starts past 0.
    std::optional<std::filesystem::path> mod_package_requests;
    // The size of the community-mod packages (and of what the catalogue declares for them).
    ModPackageSize mod_package_size = ModPackageSize::small;
    // The catalogue's "lantern-lights" requires "picture-faults" (same version).
    bool mod_required_dependency = false;
    // How long a feedback's package upload target stays valid.
    std::chrono::seconds feedback_upload_lifetime{3600};
    // When set, the answer to a signed feedback create (one that came with
    // an Authorization header) carries this as its Authorization header: a
    // renewed token, as the API service hands one out.
    std::optional<std::string> feedback_renewed_token;
    // Publishes the tools catalogue (all its switches on) and its tool's
    // files; without it those addresses answer 404, as for a program that
    // has never been offered a catalogue.
    bool tools_catalogue = false;
    // The GTA6 release also grants cloud save backups
    // ("platform.save_backup").
    bool cloud_save_grant = false;
    // The tools catalogue also lists a tool asking for the account link.
    bool account_link_tool = false;
    // The Windows installer of the page's second tool, which the control
    // word "with-page-installer" publishes.
    std::optional<std::filesystem::path> tool_installer;
    // A Windows installer signed by the run's tool signer: the control
    // word "local-run" lists it as the package of Lost Ark's tool
    // `signed_tool_id`, whose installer must come signed.
    std::optional<std::filesystem::path> signed_tool_installer;
    // The file served at the build's address of the Visual C++ runtime
    // installer (with Range; the runtime package's faults apply to it),
    // and where the first byte of each of its answers is noted, one per
    // line.
    std::optional<std::filesystem::path> vc_runtime_installer;
    std::optional<std::filesystem::path> vc_runtime_requests;
    // Where the first byte of each answer of a stalled tool package is
    // noted, one per line.
    std::optional<std::filesystem::path> tool_package_requests;
    // Which layouts of the community-mods catalogue are published.
    ModsCatalogueLayouts mods_catalogue = ModsCatalogueLayouts::both;
    // The program name the pages' game descriptions launch and recognise
    // as running (see page_game_description).
    std::string page_game_executable = std::string(ridod::testing::page_game_executable);
    // The program VevidovORO's page launches and recognises instead, so
    // that its game and GTA6's are told apart when both are planted;
    // none: `page_game_executable`.
    std::optional<std::string> pbz_page_game_executable;
    // Which store pictures are served (see StoreArt).
    StoreArt store_art = StoreArt::with_faults;
    // The executable digest GTA6's configuration build is declared for
    // instead of the one of the runtime build's "bin/vantle.exe"; none:
    // that one.
    std::optional<std::string> runtime_build_sha256;
    // The bytes of the runtime build's "bin/vantle.exe" instead of
    // `configured_runtime_bytes`: a program a run can start once the
    // managed service has installed the build. The package, its size and
    // digest as the description declares them, and the configuration
    // build's digest follow these bytes; none: `configured_runtime_bytes`.
    std::optional<std::string> runtime_program;
    // VevidovORO's page launches the game through its store (its finder's
    // Steam address) instead of starting the page's program.
    bool pbz_store_launch = false;
    // The program's update feed ("/tidewell/v2/update.json" on the download
    // host) and its package; none publishes no feed (404).
    std::optional<UpdateRelease> update_release;
    // A WeChat code (sign-in or binding) counts as scanned and confirmed
    // once it is this old; none: it is never confirmed.
    std::optional<std::chrono::seconds> wechat_confirm_delay;
    // Games the block list leaves out (their releases are still served):
    // their game pages stay the program's built-in pages, with no block
    // page mounting over them at any moment.
    std::vector<std::string> games_without_block_page;
    // Games whose page silences its side of the bridge before it is bound
    // (every message it would send through the bound port goes nowhere):
    // the page loads and is bound, and never says its theme is applied.
    std::vector<std::string> games_with_silent_page;
  };
  MakerServices();
  explicit MakerServices(Options options);
  ~MakerServices();
  MakerServices(const MakerServices&) = delete;
  MakerServices& operator=(const MakerServices&) = delete;

  std::uint16_t port() const { return server_->port(); }
  const std::string& ca_pem() const { return server_->ca_pem(); }
  const std::string& server_cert_pem() const { return server_->server_cert_pem(); }
  const ServiceHosts& hosts() const { return options_.hosts; }
  // Network settings that send the service hosts here and trust the CA.
  http::ScopedNetworkOverrides::Settings overrides() const;
  // The host mapping of the service hosts in the form the network
  // overrides take ("HOST:443:127.0.0.1:PORT"), and as the environment
  // gives it (the items joined by ",").
  std::vector<std::string> connect_to_items() const;
  // Every host name the stand-in answers for, each once.
  std::vector<std::string> host_names() const;
  std::string connect_to() const;

  const TestSigningKey& maker_key() const { return *options_.maker_key; }
  const TestSigningKey& release_key(std::string_view game) const;
  std::string block_list_address() const;
  const std::string& block_list_text() const { return block_list_text_; }
  const ReleaseFiles& release(std::string_view game) const;
  const std::string& voice_manifest_text() const { return voice_text_; }
  const std::string& finder_rules_text() const { return finder_text_; }
  const std::string& tools_catalogue_text() const { return tools_text_; }
  const ModsCatalogueFiles& mods_catalogue() const { return *mods_catalogue_; }
  const std::string& bulletin_document() const { return bulletin_document_; }
  // The picture of app 1599340 and the one appdetails names for 2429640.
  const std::string& store_art_jpeg() const { return store_art_jpeg_; }
  const std::string& store_art_png() const { return store_art_png_; }
  // The runtime package the download service publishes (runtime_package.cpp).
  const RuntimePackageFiles& runtime_package() const { return *runtime_package_; }
  // The "bin/vantle.exe" of the GTA6 runtime build this stand-in publishes.
  std::string_view runtime_program() const {
    return options_.runtime_program ? std::string_view(*options_.runtime_program) : configured_runtime_bytes;
  }
  // The localization packages (localization_packages.cpp).
  const LocalizationPackageFiles& localization_packages() const { return *localization_packages_; }

  // False (and nothing changed) when the endpoint has no such notion.
  bool set_fault(Endpoint endpoint, Fault fault);
  Fault fault(Endpoint endpoint) const;
  void clear_faults();

  // Every address answered, in a stable order.
  std::vector<ServedAddress> served_addresses() const;
  std::vector<ServedRequest> requests() const { return server_->requests(); }
  // The Path of Exile account-link API and its switches.
  AccountLinkStandIn& account_link() { return account_link_; }
  LanguagePackStandIn& language_packs() { return language_packs_; }
  // The cloud-save credential and control plane and their switches.
  CloudSavesStandIn& cloud_saves() { return cloud_saves_; }
  // The feedbacks created so far, in order. A second upload of the same
  // feedback is answered 409 (already there) and changes nothing.
  std::vector<ReceivedFeedback> received_feedback() const;
  TestHttpsServer& server() { return *server_; }

private:
  struct Variants {
    std::string body;
    std::optional<std::string> bad_signature;
    std::optional<std::string> expired;
    std::string content_type = "application/json";
    std::optional<std::string> etag;
  };
  void serve(Endpoint endpoint, const std::string& host, const std::string& path, std::string client,
             Variants variants);
  void serve_signed_pair(Endpoint endpoint, const std::string& host, const std::string& path,
                         const std::string& client, const std::string& document, const std::string& signature,
                         std::optional<std::string> expired_document = std::nullopt,
                         std::optional<std::string> expired_signature = std::nullopt);
  void serve_web_api();
  void serve_unknown_paths();
  void serve_block_account_contexts();
  void serve_store_art();
  void serve_feedback();
  void serve_control();
  void serve_page_artifacts();
  void serve_mods_catalogue(std::uint64_t seq);  // mods_catalogue.cpp
  void serve_save_tool();  // save_tool_component.cpp
  void serve_tools_catalogue_control(std::uint64_t seq);  // tools_catalogue_control.cpp
  void serve_runtime_package();  // runtime_package.cpp
  void serve_vc_runtime_installer();  // runtime_package.cpp
  void serve_gta6_mod_library();  // gta6_mod_library.cpp
  void serve_localization_packages();  // localization_packages.cpp
  // Lost Ark's, Throne and Liberty's and Aion 2's localization catalogues
  // on the web API, naming those packages (localization_packages.cpp).
  void serve_localization_catalogues(std::string_view token);
  // The WeChat code, bindings, profile and security of the account whose
  // token and sign-in hand-over are given (account_services.cpp).
  void serve_account_services(std::string_view token, std::string_view authorization, const std::string& account);
  void serve_mod_packages();  // mod_packages.cpp
  // One package at "/mods/files/<id>/<version>/<id>-<version>.zip" and at
  // "/mods/v2/files/<id>/<sha256>.zip"; an address served once the
  // stand-in runs is not added to the list.
  enum class ModPackageAddress : std::uint8_t { listed, added_later };
  void serve_mod_package(const std::string& id, const std::string& version, ModPackageAddress address);
  void serve_mods_catalogue_control(std::uint64_t seq);  // mods_catalogue.cpp
  void serve_voice_pack();  // voice_pack.cpp
  void serve_update_feed();  // update_feed.cpp
  Reply answer(Endpoint endpoint, const Variants& variants, const ServedRequest& request) const;

  Options options_;
  std::unique_ptr<TestHttpsServer> server_;
  TestSigningKey stranger_ = TestSigningKey::generate();
  std::map<std::string, TestSigningKey, std::less<>> release_keys_;
  std::map<std::string, ReleaseFiles, std::less<>> releases_;
  std::string block_list_text_;
  std::string voice_text_;
  std::string finder_text_;
  std::string tools_text_;
  std::shared_ptr<const ModsCatalogueFiles> mods_catalogue_;
  std::string bulletin_document_;
  std::string store_art_jpeg_;
  std::string store_art_png_;
  std::shared_ptr<const RuntimePackageFiles> runtime_package_;
  std::shared_ptr<const LocalizationPackageFiles> localization_packages_;
  std::vector<ServedAddress> addresses_;
  mutable std::mutex mutex_;
  std::map<Endpoint, Fault> faults_;
  std::vector<ReceivedFeedback> feedback_;
  AccountLinkStandIn account_link_;
  LanguagePackStandIn language_packs_;
  CloudSavesStandIn cloud_saves_;
};

}  // namespace ridod::testing::maker
