/*
 * Plays several remote services on one local HTTPS server, so that clients can run against signed
 * documents, files and faults that a test picks. The constructor makes the keys, builds and signs
 * the documents, and registers a handler for each path. Handlers that honour faults use answer(),
 * which reads the fault set for their endpoint and picks status, body, delay or cut from it; the
 * file and feedback handlers add some fault handling of their own. The fault table and the
 * received feedback are shared between handlers and the test's own calls, so both are guarded by
 * mutex_. Clients keep the real host names and are led here by overrides() or connect_to().
 */
#include "support/maker_services/maker_services.hpp"

#include "blocks/cloud_saves/control/client.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "commands/block_manifest/block_list.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "support/maker_services/gta6_mod_library.hpp"
#include "support/maker_services/managed_library.hpp"
#include "support/maker_services/voice_pack.hpp"

#ifndef RIDOD_BLOCK_DOWNLOAD_HOST
#error "the block download host comes from the build settings"
#endif
#ifndef RIDOD_MAP_SITE_HOST
#error "the map site host comes from the build settings"
#endif
#ifndef RIDOD_API_ORIGIN
#error "the API origin comes from the build settings"
#endif

namespace ridod::testing::maker {
namespace {

// Registered when options_.control is set. A POST such as "/__maker/fault?endpoint=hub&fault=slow"
// then changes a fault from outside the process.
constexpr std::string_view control_path = "/__maker/fault";
// Compared with the whole Authorization header, scheme included. A client that was handed
// account_authorization has to drop "/" and the expiry and put "Bearer " in front, or the account
// paths answer 401.
constexpr std::string_view account_token = "Bearer local-services-account";
// The origin of the program's page (its own scheme).
constexpr std::string_view page_origin = "ridod://localhost";
// The token as a sign-in answer hands it over: the token, "/" and its expiry in Unix seconds.
constexpr std::string_view account_authorization = "local-services-account/4102444800";

std::string host_of_origin(std::string_view origin) {
  std::string_view rest = origin;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return std::string(rest.substr(0, rest.find(':')));
}


// Floors to whole seconds first, then widens back to nanoseconds for format_rfc3339, so the
// fraction passed on is zero.
std::string rfc3339_seconds(std::chrono::system_clock::time_point t) {
  return block_manifest::format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::floor<std::chrono::seconds>(t)));
}

}  // namespace

// Returns the first value given for the name, exactly as it stands in the target, with no
// percent-decoding. For "/p?endpoint=hub&fault=cut" and "fault" the loop skips the first pair and
// returns "cut". An absent name and an empty value both give an empty string, so callers cannot
// tell them apart.
std::string query_value(const std::string& target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // A pair without "=" is passed over. Without the npos test a bare "fault" would match the
    // name, and npos + 1 wraps to 0, so the name itself would come back as the value.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// These words are what the control path accepts, so changing one changes the commands a test
// sends. The switch has no default, which lets a compiler warn about an enumerator without a case;
// the return after it is reached just for values outside the cases.
std::string_view endpoint_word(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::block_list: return "block-list";
    case Endpoint::block_release: return "block-release";
    case Endpoint::voice_manifest: return "voice-manifest";
    case Endpoint::finder_rules: return "finder-rules";
    case Endpoint::bulletins: return "bulletins";
    case Endpoint::hub: return "hub";
    case Endpoint::hub_asset: return "hub-asset";
    case Endpoint::web_api: return "web-api";
    case Endpoint::store_art: return "store-art";
    case Endpoint::reports: return "reports";
    case Endpoint::feedback: return "feedback";
    case Endpoint::feedback_package: return "feedback-package";
    case Endpoint::page_artifact: return "page-artifact";
    case Endpoint::tools_catalogue: return "tools-catalogue";
    case Endpoint::mods_catalogue: return "mods-catalogue";
    case Endpoint::mods_image: return "mods-image";
    case Endpoint::save_tool: return "save-tool";
    case Endpoint::runtime_package: return "runtime-package";
    case Endpoint::localization_package: return "localization-package";
    case Endpoint::mod_package: return "mod-package";
    case Endpoint::voice_pack: return "voice-pack";
  }
  return "block-list";
}

// Inverts endpoint_word() by trying each entry of all_endpoints, so the two cannot disagree on
// spelling. An endpoint left out of that list cannot be named on the control path.
std::optional<Endpoint> parse_endpoint_word(std::string_view word) {
  for (const Endpoint e : all_endpoints) {
    if (endpoint_word(e) == word) return e;
  }
  return std::nullopt;
}

std::string_view fault_word(Fault fault) {
  switch (fault) {
    case Fault::none: return "none";
    case Fault::slow: return "slow";
    case Fault::cut: return "cut";
    case Fault::server_error: return "5xx";
    case Fault::too_many_requests: return "429";
    case Fault::bad_signature: return "bad-signature";
    case Fault::expired: return "expired";
    case Fault::corrupt: return "corrupt";
  }
  return "none";
}

// Inverts fault_word(), but over a list written out here: a new fault needs both a case there and
// an entry here before its word is understood. Faults go by their words, so "5xx" is server_error,
// which answer() sends as 503.
std::optional<Fault> parse_fault_word(std::string_view word) {
  for (const Fault f : {Fault::none, Fault::slow, Fault::cut, Fault::server_error, Fault::too_many_requests,
                        Fault::bad_signature, Fault::expired, Fault::corrupt}) {
    if (fault_word(f) == word) return f;
  }
  return std::nullopt;
}

// Says which faults mean something for an endpoint, so that set_fault() can refuse a combination
// instead of accepting one without effect. The cases named here need a special body, such as a
// wrong signature or an old date; the remaining faults act on the reply itself and are accepted
// everywhere.
bool endpoint_takes_fault(Endpoint endpoint, Fault fault) {
  switch (fault) {
    case Fault::bad_signature:
      return endpoint == Endpoint::block_list || endpoint == Endpoint::block_release ||
             endpoint == Endpoint::voice_manifest || endpoint == Endpoint::finder_rules ||
             endpoint == Endpoint::bulletins || endpoint == Endpoint::tools_catalogue ||
             endpoint == Endpoint::mods_catalogue;
    case Fault::expired:
      return endpoint == Endpoint::block_list || endpoint == Endpoint::bulletins || endpoint == Endpoint::voice_pack;
    case Fault::corrupt: return endpoint == Endpoint::save_tool || endpoint == Endpoint::voice_pack;
    default: return true;
  }
}

// The order matters: stand_in_games_list() derives ids and sort values from the position in this
// list. A game added here also gets a release key, a release, an account context and a page
// artifact, because the loops below run over this list.
const std::vector<std::string>& supported_game_keys() {
  static const std::vector<std::string> keys{"pbz", "gta6", "poe1", "poe2", "aion2", "lostark", "throneAndLiberty"};
  return keys;
}

// The braces fill the members by position, so this order must follow the declaration of
// ServiceHosts. The installer's host is set by name afterwards. The API and installer settings are
// full addresses, so host_of_origin() reduces them to hosts.
ServiceHosts built_service_hosts() {
  ServiceHosts hosts{std::string(content_rules::download_host()), RIDOD_BLOCK_DOWNLOAD_HOST, RIDOD_MAP_SITE_HOST,
                     host_of_origin(RIDOD_API_ORIGIN)};
  hosts.vc_runtime_installer = host_of_origin(RIDOD_VC_REDIST_ADDRESS);
  return hosts;
}

MakerServices::MakerServices() : MakerServices(Options{}) {}

// The order of the steps counts. The maker key is settled before anything is signed with it, and
// the server exists before the first serve call registers a handler on it. The game loop fills the
// list, so the list text is made after it, and list.seq is reused as the sequence number of the
// later documents.
MakerServices::MakerServices(Options options) : options_(std::move(options)) {
  if (!options_.maker_key) options_.maker_key = TestSigningKey::generate();
  const auto& h = options_.hosts;
  server_ = std::make_unique<TestHttpsServer>(host_names(), options_.port);
  const TestSigningKey& key = *options_.maker_key;
  const auto now = std::chrono::system_clock::now();

  // The block list and one release per supported game.
  ListOptions list;
  // The sequence number is the current Unix time in seconds, so a server started later offers a
  // higher number than one started before it, with no state kept between runs. Two started within
  // the same second share it.
  list.seq = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  list.issued_at = now - std::chrono::minutes(5);
  list.expires_at = now + options_.block_list_lifetime;
  // All release keys are made before the main loop, which stores their addresses in the list's key
  // entries. Those pointers are needed until the list text has been made, so the entries must stay
  // where they are in release_keys_.
  for (const auto& game : supported_game_keys()) release_keys_.emplace(game, TestSigningKey::generate());
  for (const auto& game : supported_game_keys()) {
    const TestSigningKey& release_key = release_keys_.at(game);
    const std::string& executable = game == "pbz" && options_.pbz_page_game_executable
                                        ? *options_.pbz_page_game_executable
                                        : options_.page_game_executable;
    auto release_options = sdk_page_release_options(game, h.download, executable, runtime_program());
    // The release's own files are addressed at the blocks host, although the options were built
    // with the download host. The serve_signed_pair() calls below register the same files under
    // that host.
    release_options.host = h.blocks;
    // A test's own runtime build stands where the published one would.
    if (options_.runtime_build_sha256 && game == "gta6") {
      // Replaces each occurrence of the digest of the configured runtime program. The search
      // resumes one character after the last hit, so a replacement equal to the digest searched
      // for cannot make the loop run forever.
      const std::string configured = crypto::sha256_hex(runtime_program());
      for (auto at = release_options.definition.find(configured); at != std::string::npos;
           at = release_options.definition.find(configured, at + 1))
        release_options.definition.replace(at, configured.size(), *options_.runtime_build_sha256);
    }
    if (options_.pbz_store_launch && game == "pbz") {
      // The text must match the generated definition to the space. If its wording or layout
      // changes, find() gives npos and the game keeps its direct launch without an error, so keep
      // this string in step with the text that sdk_page_release_options() writes.
      const std::string direct =
          R"("launch": {"kind": "executable", "entry": ")" + executable + R"("})";
      if (auto at = release_options.definition.find(direct); at != std::string::npos)
        release_options.definition.replace(at, direct.size(), R"("launch": {"kind": "finder"})");
    }
    // VevidovORO's release carries the signed mod library of its managed mods.
    if (game == managed_library_game) release_options.library_items = managed_library_items(h.download);
    // Both library assignments come before make_release(), which is handed these options and
    // returns the library's document and signature along with the rest.
    if (game == "gta6") release_options.library_items = gta6_mod_library_items(h.download);
    // A release granting cloud save backups has a page that asks for them,
    // and its game declares its saves for the cloud.
    if (options_.cloud_save_grant && game == "gta6") {
      // Swaps the first match, again by exact text. A definition without this text goes through
      // unchanged.
      const std::string local_only = R"("cloud": false)";
      if (auto at = release_options.definition.find(local_only); at != std::string::npos)
        release_options.definition.replace(at, local_only.size(), R"("cloud": true)");
      // Each group is added on both sides: the page asks for it and the release grants it.
      for (const char* group : {"savecloudread", "savecloud"}) {
        release_options.page_groups.emplace_back(group);
        release_options.release_groups.emplace_back(group);
      }
    }
    const auto& silent = options_.games_with_silent_page;
    if (std::find(silent.begin(), silent.end(), game) != silent.end()) {
      const std::string head = "<head>";
      // Placed directly after "<head>" so that it runs before the page's later scripts. It
      // replaces postMessage on the prototype of MessagePort with an empty function, so what the
      // page posts through a port goes nowhere and the page appears silent to its host.
      if (auto at = release_options.index_html.find(head); at != std::string::npos)
        release_options.index_html.insert(at + head.size(), "<script src=\"silent.js\"></script>");
      release_options.extra_files.emplace_back("silent.js", "MessagePort.prototype.postMessage = function () {};\n");
    }
    // Comes after all the edits above, because the files and signatures are made from the options
    // as they stand at this point.
    auto files = make_release(release_key, release_options);
    // The feature goes into the release description and not into the signed files, so it can be
    // added after make_release(), but it has to be there before the block entry below is built
    // from files.release.
    if (options_.cloud_save_grant && game == "gta6") files.release.features.push_back("platform.save_backup");
    const auto& unlisted = options_.games_without_block_page;
    // An unlisted game is left out of the block list alone. Its release files are still served and
    // release() still finds it.
    if (std::find(unlisted.begin(), unlisted.end(), game) == unlisted.end()) {
      // Holds the address of the key in release_keys_, not of a local copy.
      list.keys.push_back(KeyEntry{&release_key, game, "active", {"game-description", "page-package", "mod-library"}});
      list.blocks.push_back(BlockEntry{game, true, files.release, std::nullopt, std::nullopt, std::nullopt});
    }
    const auto path_of = [](const std::string& url) { return url.substr(url.find('/', 8)); };
    serve_signed_pair(Endpoint::block_release, h.blocks, path_of(files.release.page.url), "block release install",
                      files.page_zip, files.page_sig);
    serve_signed_pair(Endpoint::block_release, h.blocks, path_of(files.release.game.url), "block release install",
                      files.game_json, files.game_sig);
    // Not every release has a mod library, and one without it gets no library path.
    if (files.release.mod_library) {
      serve_signed_pair(Endpoint::block_release, h.blocks, path_of(files.release.mod_library->url),
                        "block release install", files.library_json, files.library_sig);
    }
    // Moves files away, so this has to stay the last use of it in the loop.
    releases_.emplace(game, std::move(files));
  }
  block_list_text_ = make_list_text(list);
  // The expired list has the same keys, blocks and sequence number as the current one and is
  // signed with the same key. With an issue date 60 days back and an expiry one day back, its
  // dates are the one thing a client can object to.
  ListOptions expired = list;
  expired.issued_at = now - std::chrono::hours(24 * 60);
  expired.expires_at = now - std::chrono::hours(24);
  const std::string expired_text = make_list_text(expired);
  serve_signed_pair(Endpoint::block_list, h.blocks, std::string(block_manifest::block_list_path), "block list refresh",
                    block_list_text_, sign_list(key, block_list_text_), expired_text, sign_list(key, expired_text));

  // The voice manifest in every form the voice client asks for, offering
  // the sample pack of the download host.
  voice_text_ = make_sample_voice_manifest_text(list.seq, h.download);
  const auto download = [](const std::string& u) { return u.substr(u.find('/', 8)); };
  using signed_sources::CacheLayout;
  using signed_sources::SignedSourceKind;
  using signed_sources::SignedSourceKindTag;
  // The same text is offered at three addresses, and each pair is registered under the one
  // voice_manifest endpoint, so a single fault covers them all. The v1 layout with staging is not
  // among them.
  for (const auto& [layout, staging] : {std::pair{CacheLayout::v2, false}, std::pair{CacheLayout::v2, true},
                                        std::pair{CacheLayout::v1, false}}) {
    const auto url = signed_sources::remote_source_url(SignedSourceKind{SignedSourceKindTag::voice, ""}, layout, staging);
    serve_signed_pair(Endpoint::voice_manifest, h.download, download(url), "voice_manifest", voice_text_,
                      key.sign(voice_text_, "voice"));
  }
  finder_text_ = make_finder_rules_text(list.seq);
  serve_signed_pair(Endpoint::finder_rules, h.download,
                    download(signed_sources::remote_source_url(SignedSourceKind{SignedSourceKindTag::finder, ""},
                                                               CacheLayout::v2, false)),
                    "fetch_finder_rules_document", finder_text_,
                    key.sign(finder_text_, "timestamp:1760000000\tfile:finder-rules.json"));

  // The tools catalogue, in both series, with its tool's icon and note.
  tools_text_ = make_tools_catalogue_text(list.seq, h.download, CatalogueTools::harbor_helper,
                                           options_.account_link_tool ? AccountLinkTool::listed : AccountLinkTool::absent);
  // The text is made even when the option is off. In that case none of these paths is registered,
  // and a request for them gets the 404 of serve_unknown_paths().
  if (options_.tools_catalogue) {
    for (const auto layout : {CacheLayout::v2, CacheLayout::v1}) {
      const auto url = signed_sources::remote_source_url(SignedSourceKind{SignedSourceKindTag::tools, ""}, layout, false);
      serve_signed_pair(Endpoint::tools_catalogue, h.download, download(url), "ext_tools_manifest", tools_text_,
                        key.sign(tools_text_, "tools"));
    }
    Variants icon;
    // The explicit length takes exactly the eight bytes of the PNG signature. Plain text follows,
    // so the body passes a check of its first bytes but cannot be decoded as a picture.
    icon.body = std::string("\x89PNG\r\n\x1a\n", 8) + "stand-in icon";
    icon.content_type = "image/png";
    serve(Endpoint::tools_catalogue, h.download, "/tools/harbor-helper/icon.png", "ext_tool_icon", std::move(icon));
    Variants note;
    note.body = R"({"version":"v1.4.0"})";
    serve(Endpoint::tools_catalogue, h.download, "/tools/harbor-helper/latest.json", "ext_tool_latest", std::move(note));
    if (options_.control) serve_tools_catalogue_control(list.seq);
  }

  // Bulletins: checked just now; the expired form was checked 30 days ago.
  bulletin_document_ = make_bulletin_document({"maint-1", "stage-2"}, rfc3339_seconds(now));
  // Same bulletins and same key, but checked 30 days ago, so age is all that sets it apart from
  // the current document.
  const std::string stale_document =
      make_bulletin_document({"maint-1", "stage-2"}, rfc3339_seconds(now - std::chrono::hours(24 * 30)));
  Variants bulletins;
  bulletins.body = make_bulletin_envelope(key, bulletin_document_);
  // Here the signature travels inside the envelope, so bad_signature is a second body for the same
  // path, signed by stranger_ over the same document. The signed pairs change their ".minisig"
  // file instead.
  bulletins.bad_signature = make_bulletin_envelope(stranger_, bulletin_document_);
  bulletins.expired = make_bulletin_envelope(key, stale_document);
  // The tag is taken from the body, the first 16 hex digits of its hash, so it changes when the
  // content does. The double quotes belong to the ETag syntax, and If-None-Match is compared with
  // them included.
  bulletins.etag = "\"b-" + crypto::sha256_hex(bulletins.body).substr(0, 16) + "\"";
  serve(Endpoint::bulletins, h.map_site, "/data/pc-status/pc-status.json", "bulletin_read", std::move(bulletins));

  // The "pbz" hub and its picture.
  Variants hub;
  hub.body = make_hub_document();
  hub.etag = "\"h-" + crypto::sha256_hex(hub.body).substr(0, 16) + "\"";
  serve(Endpoint::hub, h.download, "/hubs/pbz/hub.json", "hub_load", std::move(hub));
  Variants picture;
  picture.body = make_hub_picture();
  picture.content_type = "image/png";
  serve(Endpoint::hub_asset, h.download, "/hubs/pbz/assets/cover.png", "hub_asset", std::move(picture));

  // From here on each call registers its own paths. The control path comes last and depends on the
  // option, so without it faults can be set through set_fault() alone.
  serve_web_api();
  serve_unknown_paths();
  serve_block_account_contexts();
  serve_store_art();
  serve_feedback();
  serve_page_artifacts();
  account_link_.serve(*server_, account_token, options_.control);
  language_packs_.serve(*server_, account_token, h.download, options_.slow_delay);
  cloud_saves_.serve(*server_, account_token, cloud_control::built_bucket_host());
  serve_mods_catalogue(list.seq);
  serve_save_tool();
  serve_runtime_package();
  serve_vc_runtime_installer();
  serve_gta6_mod_library();
  serve_localization_packages();
  serve_localization_catalogues(account_token);
  serve_mod_packages();
  serve_voice_pack();
  serve_update_feed();
  if (options_.control) serve_control();
}

// The server goes first: its handlers read the fault table and the
// documents, which must outlive every answer in flight.
MakerServices::~MakerServices() { server_.reset(); }

// Both settings are needed together. connect_to sends connections meant for the real hosts to the
// local port, while the address still names the real host; the extra CA lets the client verify the
// certificate it meets there.
http::ScopedNetworkOverrides::Settings MakerServices::overrides() const {
  http::ScopedNetworkOverrides::Settings s;
  s.extra_ca_pem = ca_pem();
  s.connect_to = connect_to_items();
  return s;
}

// Only the service hosts are sent here: a client that asks for any other
// host is not quietly answered by the stand-in.
std::vector<std::string> MakerServices::connect_to_items() const {
  std::vector<std::string> items;
  for (const std::string& host : host_names()) items.push_back(host + ":443:127.0.0.1:" + std::to_string(port()));
  return items;
}

// One list serves both the server's constructor and the connect-to rules, so each redirected host
// is also a name the server was given.
std::vector<std::string> MakerServices::host_names() const {
  const auto& h = options_.hosts;
  std::vector<std::string> names;
  // Hosts may be configured alike or left empty, so duplicates and empty names are dropped. The
  // installer's host becomes an empty string, and so drops out, unless that option is set;
  // requests for it then go to the network as usual.
  for (std::string name : {h.download, h.blocks, h.map_site, h.api, h.store_images, "shared." + h.store_images,
                           h.store_data, options_.vc_runtime_installer ? h.vc_runtime_installer : std::string()}) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  // The cloud saves' bucket host, whose front the cloud-save services play.
  names.push_back(cloud_control::built_bucket_host());
  return names;
}

std::string MakerServices::connect_to() const {
  std::string joined;
  for (const auto& item : connect_to_items()) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

// Throws std::out_of_range for a key that is not a supported game. The reference points into this
// object and ends with it. release() below works the same way.
const TestSigningKey& MakerServices::release_key(std::string_view game) const {
  const auto it = release_keys_.find(game);
  if (it == release_keys_.end()) throw std::out_of_range("maker services: no game " + std::string(game));
  return it->second;
}

std::string MakerServices::block_list_address() const {
  return "https://" + options_.hosts.blocks + std::string(block_manifest::block_list_path);
}

const ReleaseFiles& MakerServices::release(std::string_view game) const {
  const auto it = releases_.find(game);
  if (it == releases_.end()) throw std::out_of_range("maker services: no game " + std::string(game));
  return it->second;
}

// Returns false and changes nothing when the endpoint cannot take the fault. An accepted fault
// replaces the one before it and stays for later requests until it is set again or cleared.
// Setting Fault::none has the same effect as having no entry.
bool MakerServices::set_fault(Endpoint endpoint, Fault fault) {
  if (!endpoint_takes_fault(endpoint, fault)) return false;
  std::lock_guard lock(mutex_);
  faults_[endpoint] = fault;
  return true;
}

// Takes mutex_ itself, and so does answer() through it. Handlers that lock mutex_ therefore call
// these before they lock or after they have released it; doing so while holding it would lock the
// mutex twice on one thread.
Fault MakerServices::fault(Endpoint endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = faults_.find(endpoint);
  return it == faults_.end() ? Fault::none : it->second;
}

void MakerServices::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<ServedAddress> MakerServices::served_addresses() const { return addresses_; }

// Turns the current fault into a reply. The order decides what wins: 503 and 429 replace the whole
// answer, then the body is chosen, then the cache tag, and delay and cut come last because they
// act on the chosen body.
Reply MakerServices::answer(Endpoint endpoint, const Variants& v, const ServedRequest& request) const {
  // Read once, so that a fault changed by another thread halfway cannot give a reply that mixes
  // two of them.
  const Fault f = fault(endpoint);
  if (f == Fault::server_error) return json_reply(503, R"({"code":503,"message":"service unavailable"})");
  if (f == Fault::too_many_requests) {
    Reply r = json_reply(429, R"({"code":429,"message":"too many requests"})");
    r.headers.emplace_back("Retry-After", "1");
    return r;
  }
  const std::string* body = &v.body;
  // A special body is optional. Where a Variants has none, as the document half of a signed pair
  // under bad_signature, the normal body goes out.
  if (f == Fault::bad_signature && v.bad_signature) body = &*v.bad_signature;
  if (f == Fault::expired && v.expired) body = &*v.expired;
  Reply r;
  r.headers.emplace_back("Content-Type", v.content_type);
  // The tag goes out with the normal body alone, which the pointer comparison checks. If a wrongly
  // signed or expired body carried it, a client could store that body and later have it confirmed
  // by a 304.
  if (v.etag && body == &v.body) {
    r.headers.emplace_back("ETag", *v.etag);
    // A 304 is given just when no fault is set, so a fault such as slow or cut still shows on a
    // client that holds a cached copy. A request without If-None-Match cannot match, because an
    // empty optional differs from one with a value.
    if (request.header("If-None-Match") == v.etag && f == Fault::none) {
      r.status = 304;
      return r;
    }
  }
  r.body = *body;
  if (f == Fault::slow) r.stall_head = options_.slow_delay;
  // Integer division: a body of 11 bytes is cut after 5, and one of 0 or 1 bytes is cut before its
  // first byte.
  if (f == Fault::cut) r.cut_after = r.body.size() / 2;
  return r;
}

// Records the address and registers the handler. The server is given the path alone, and the host
// goes just into the address list, so a path has to be unique across all the hosts played here.
void MakerServices::serve(Endpoint endpoint, const std::string& host, const std::string& path, std::string client,
                          Variants variants) {
  addresses_.push_back(ServedAddress{endpoint, host, path, std::move(client)});
  // Held through a shared pointer to const, so copies of the handler share one set of bodies
  // instead of copying them, and parallel requests only read it.
  auto shared = std::make_shared<const Variants>(std::move(variants));
  server_->handle(path, [this, endpoint, shared](const ServedRequest& request) {
    return answer(endpoint, *shared, request);
  });
}

// Registers the document at its path and the signature at the path with ".minisig" added, both
// under one endpoint, so a fault reaches the two together. Pass the expired document and its
// signature together: with one of them alone, the expired fault would pair a document with the
// signature of another.
void MakerServices::serve_signed_pair(Endpoint endpoint, const std::string& host, const std::string& path,
                                      const std::string& client, const std::string& document,
                                      const std::string& signature, std::optional<std::string> expired_document,
                                      std::optional<std::string> expired_signature) {
  // Only the signature changes under bad_signature: the document stays
  // the same bytes, as a stale or forged signature file would pair it.
  Variants doc;
  doc.body = document;
  doc.expired = std::move(expired_document);
  const bool binary = path.ends_with(".zip");
  if (binary) doc.content_type = "application/zip";
  serve(endpoint, host, path, client, std::move(doc));
  Variants sig;
  sig.body = signature;
  sig.content_type = "text/plain";
  // A well-formed signature over the right document, made with a key other than the one used for
  // the proper signature.
  sig.bad_signature = stranger_.sign(document, "timestamp:1760000000");
  sig.expired = std::move(expired_signature);
  serve(endpoint, host, path + ".minisig", client, std::move(sig));
}

// The web API is called by the page, whose origin is the program's own
// scheme: like the maker's service, the stand-in answers that origin's
// preflight and lets it read the answers and the token header. Other
// origins get answers they may not read.
Handler with_page_access(Handler handler) {
  return [handler = std::move(handler)](const ServedRequest& request) {
    // The origin is compared as a whole. A request without an Origin header, as a client that is
    // not a browser sends it, is still answered but gets no access headers.
    const bool page = request.header("Origin") == std::string(page_origin);
    // A preflight is answered here and does not reach the wrapped handler, so it is neither
    // counted, recorded nor affected by a fault.
    if (request.method == "OPTIONS") {
      Reply r;
      r.status = page ? 204 : 403;
      if (page) {
        r.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
        r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
        r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Ajax, X-RIDOD-Client");
        r.headers.emplace_back("Access-Control-Max-Age", "600");
      }
      return r;
    }
    Reply r = handler(request);
    if (page) {
      r.headers.emplace_back("Access-Control-Allow-Origin", std::string(page_origin));
      // A browser hides headers such as Authorization from a page on another origin unless they
      // are listed here. Without this the page could not read the token that a sign-in hands over.
      r.headers.emplace_back("Access-Control-Expose-Headers", "Authorization, Date, Retry-After");
    }
    return r;
  };
}

// Registers pictures and store details so that each outcome of an art search has its own game id:
// a picture, a 404, an address found through the details, or a body that is no picture.
void MakerServices::serve_store_art() {
  // Pictures a browser decodes, as the real store's are: an 8 by 8 grey
  // baseline JPEG and a 4 by 2 PNG, each as small as its format allows.
  static constexpr char jpeg[] =
      "\xFF\xD8\xFF\xDB\x00\x43\x00\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
      "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
      "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\xFF"
      "\xC0\x00\x0B\x08\x00\x08\x00\x08\x01\x01\x11\x00\xFF\xC4\x00\x26\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x3F\xFF\xD9";
  static constexpr char png[] =
      "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x02"
      "\x08\x02\x00\x00\x00\xF0\xCA\xEA\x34\x00\x00\x00\x10\x49\x44\x41\x54\x78\xDA\x63\x58\x1A\x6C\x05"
      "\x47\x0C\xC8\x1C\x00\x7F\xC2\x09\x91\x69\xAF\x69\x91\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60"
      "\x82";
  // The bytes contain zeros, so the length has to be given: building from the pointer alone would
  // stop at the first one. The minus 1 leaves out the terminator that the literal adds.
  store_art_jpeg_ = std::string(jpeg, sizeof jpeg - 1);
  store_art_png_ = std::string(png, sizeof png - 1);
  const std::string& images = options_.hosts.store_images;
  // Builds a handler that owns its bytes and goes through answer(), so store_art faults apply to
  // the picture.
  const auto picture = [this](std::string body, std::string type) {
    return [this, body = std::move(body), type = std::move(type)](const ServedRequest& request) {
      Variants v;
      v.body = body;
      v.content_type = type;
      return answer(Endpoint::store_art, v, request);
    };
  };
  const auto add = [&](const std::string& host, const std::string& path, Handler handler) {
    addresses_.push_back(ServedAddress{Endpoint::store_art, host, path, "game_art"});
    server_->handle(path, std::move(handler));
  };
  add(images, "/steam/apps/1599340/header.jpg", picture(store_art_jpeg_, "image/jpeg"));
  // A plain 404 that does not go through answer(), so it stays the same under a fault. This id
  // gets its picture through the details address below.
  add(images, "/steam/apps/2429640/header.jpg", [](const ServedRequest&) {
    Reply r;
    r.status = 404;
    r.headers.emplace_back("Content-Type", "text/html");
    r.body = "<h1>Not Found</h1>";
    return r;
  });
  add(images, std::string(store_art_png_path), picture(store_art_png_, "image/png"));
  if (options_.store_art == StoreArt::decodable) {
    // Path of Exile, Path of Exile 2, Aion 2 and VevidovORO.
    for (const char* id : {"238960", "2694490", "3393110", "4115450"}) {
      add(images, "/steam/apps/" + std::string(id) + "/header.jpg", picture(store_art_jpeg_, "image/jpeg"));
    }
  } else {
    // Two bodies that must not be taken for pictures: a page of HTML, and 2097153 bytes of "x"
    // labelled as JPEG, which is one byte more than 2 MiB.
    add(images, "/steam/apps/238960/header.jpg", picture("<html></html>", "text/html"));
    add(images, "/steam/apps/2694490/header.jpg", picture(std::string(2097153, 'x'), "image/jpeg"));
  }
  // The details depend on the id asked for. For 2429640 they name the PNG under the "shared."
  // host, which host_names() covers too; for an id without a case they say success is false, with
  // the id repeated as the key.
  add(options_.hosts.store_data, "/api/appdetails", [this, images](const ServedRequest& request) {
    const std::string id = query_value(request.target, "appids");
    std::string body;
    if (id == "2429640") {
      // Keyed by another text, known by its steam_appid.
      body = R"({"app":{"success":true,"data":{"steam_appid":2429640,"header_image":"https://shared.)" + images +
             std::string(store_art_png_path) + R"("}}})";
    } else if (id == "3393110") {
      // This host ends in "steamstatic.com" but has no dot before it, so it is not a subdomain of
      // that name. A client that compares the bare ending would take it.
      body = R"({"3393110":{"success":true,"data":{"header_image":"https://evil-steamstatic.com/x.jpg"}}})";
    } else {
      body = "{\"" + id + "\":{\"success\":false}}";
    }
    Variants v;
    v.body = body;
    return answer(Endpoint::store_art, v, request);
  });
}

// A path nothing here serves answers like a missing endpoint of the maker's
// service: a 404 the page may read (its preflight and answer carry the
// served paths' access headers), so the program reports a missing
// endpoint, not a broken network.
void MakerServices::serve_unknown_paths() {
  // Does not go through answer(), so no fault changes this reply.
  server_->handle_unknown(with_page_access([](const ServedRequest&) { return json_reply(404, R"({"code":404})"); }));
}

namespace {

// A UTC moment in the promotions' form, "YYYY-MM-DDThh:mm:ssZ".
std::string promo_moment(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, where gmtime uses a shared one that parallel requests
  // could overwrite. The result has 20 characters, so the 32-byte buffer has room for it and the
  // terminator.
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The promotion a game of the list carries, or nothing. Its window opened a
// day before the answer and closes thirty days after it, so that it is
// current whenever the stand-in is asked, whatever the date of the run.
std::string stand_in_promo(const std::string& game, std::chrono::system_clock::time_point now) {
  using namespace std::chrono_literals;
  struct Promo {
    const char* game;
    const char* fields;
  };
  static constexpr Promo promos[] = {
      {"lostark", R"("sort":1,"title":"命运方舟 美服汉化","subtitle":"本地服务推荐：Steam 版一键安装","tag":"汉化","cta":"去安装","regionId":1)"},
      {"poe1", R"("sort":2,"title":"流放之路 汉化","subtitle":"本地服务推荐：Steam 版、官方客户端都能装","tag":"汉化","regionId":5)"},
  };
  for (const Promo& p : promos) {
    if (game != p.game) continue;
    // Starts with a comma because it is appended after the "status" member of a game's object. A
    // game without a promotion gets an empty string, which leaves that object valid JSON.
    return std::string(R"(,"promo":{)") + p.fields + R"(,"startsAt":")" + promo_moment(now - 24h) + R"(","endsAt":")" +
           promo_moment(now + 30 * 24h) + R"("})";
  }
  return {};
}

}  // namespace

// Builds a JSON array with one object per supported game. The time is a parameter, so a caller
// decides what moment the promotions are current for.
std::string stand_in_games_list(std::chrono::system_clock::time_point now) {
  // The front end's form: id, name (the game key), sort, status and, for two games, a promotion.
  std::string games = "[";
  int index = 0;
  for (const auto& game : supported_game_keys()) {
    // "gta6" has a fixed id and sort value but still uses up its position: "pbz" gets 0, "gta6"
    // gets 11 and 80, and "poe1" gets 2, not 1.
    const int id = game == "gta6" ? 11 : index;
    const int sort = game == "gta6" ? 80 : index;
    // A size above 1 means an object already follows the opening bracket, so a comma is due.
    games += (games.size() > 1 ? "," : "") + ("{\"id\":" + std::to_string(id) + ",\"name\":\"" + game +
                                              "\",\"sort\":" + std::to_string(sort) + ",\"status\":\"live\"" +
                                              stand_in_promo(game, now) + "}");
    ++index;
  }
  return games + "]";
}

// Registers what the page calls for sign-in, games, settings and account, and the report upload
// that the back end calls. Sign-in hands out account_authorization, and later calls have to send
// account_token in return.
void MakerServices::serve_web_api() {
  const std::string& host = options_.hosts.api;
  const auto fixed = [this](std::string body) {
    return [this, body = std::move(body)](const ServedRequest& request) {
      Variants v;
      v.body = body;
      return answer(Endpoint::web_api, v, request);
    };
  };
  // Wraps each page path in with_page_access(). The report path below is registered without it, as
  // it is not the page that calls it.
  const auto add = [&](const std::string& path, std::string client, Handler handler) {
    addresses_.push_back(ServedAddress{Endpoint::web_api, host, path, std::move(client)});
    server_->handle(path, with_page_access(std::move(handler)));
  };
  add("/ping", "front end: network check", fixed(R"({"data":"pong"})"));
  // The list is written at each request: its promotions' window follows the date.
  add("/games", "front end: game list", [this](const ServedRequest& request) {
    Variants v;
    v.body = R"({"data":)" + stand_in_games_list(std::chrono::system_clock::now()) + "}";
    return answer(Endpoint::web_api, v, request);
  });
  add("/settings", "front end: policy settings", fixed(R"({"data":{}})"));
  // Any number gets a code, and any code is then taken with its id.
  add("/users/signin/phone/send", "front end: phone sign-in", fixed(R"({"data":{"codeId":"local-code-1"}})"));
  const std::string account = R"({"data":{"id":1001,"nickname":"本地测试玩家"}})";
  // A sign-in answers the account and hands over its token in the "Authorization" header.
  const auto signing_in = [this, account](const ServedRequest& request) {
    Variants v;
    v.body = account;
    Reply r = answer(Endpoint::web_api, v, request);
    // The token goes with a status of 200, so a sign-in that a fault turns into 503 or 429 hands
    // over none. A slow or cut answer still carries it.
    if (r.status == 200) r.headers.emplace_back("Authorization", std::string(account_authorization));
    return r;
  };
  add("/users/signin/phone/submit", "front end: phone sign-in", signing_in);
  add("/users/signin/login", "front end: password sign-in", signing_in);
  // Stands for a client that is already signed in: it has to show the token first, and then
  // receives the same answer as after a fresh sign-in. The 401 is decided before answer(), so
  // faults show just for requests that carry the token.
  add("/users/signin/silentLogin", "front end: silent sign-in", [signing_in](const ServedRequest& request) {
    if (request.header("Authorization") != std::string(account_token)) {
      return json_reply(401, R"({"code":"UNAUTHORIZED","message":"请先登录"})");
    }
    return signing_in(request);
  });
  add("/users/signin/logout", "front end: sign-out", fixed(R"({"data":null})"));
  // The voice pack's download address, for every server region.
  {
    const SampleVoicePack& pack = sample_voice_pack();
    // Size and hash are computed from the sample archive, so they follow when the sample is
    // changed.
    add(std::string("/games/aion2/voicePacks"), "front end: voice pack address",
        fixed(R"({"data":{"version":")" + pack.version + R"(","packs":[{"size":)" +
              std::to_string(pack.archive.size()) + R"(,"sha256":")" + crypto::sha256_hex(pack.archive) +
              R"(","downloadURL":"https://)" + options_.hosts.download + pack.path + R"("}]}})"));
  }
  // Error reports: a POST of a JSON array, accepted without interpretation.
  addresses_.push_back(ServedAddress{Endpoint::reports, host, "/client/v1/reports", "back end: error report upload"});
  server_->handle("/client/v1/reports", [this](const ServedRequest& request) {
    if (request.method != "POST") return json_reply(405, R"({"code":405,"message":"method not allowed"})");
    Variants v;
    v.body = R"({"data":null})";
    Reply reply = answer(Endpoint::reports, v, request);
    // Reports are kept when the answer is a 200, so one refused with 503 or 429 is not written and
    // a later retry appears once. A slow or cut answer still has status 200, and its report is
    // written.
    if (reply.status == 200 && options_.received_reports) {
      // Held while appending, so two reports arriving at once do not mix in the file. Each body is
      // followed by a line break.
      std::lock_guard lock(mutex_);
      std::ofstream out(*options_.received_reports, std::ios::binary | std::ios::app);
      out << request.body << "\n";
    }
    return reply;
  });
  add("/users/me", "front end: account", [this, account](const ServedRequest& request) {
    if (request.header("Authorization") != std::string(account_token)) {
      return json_reply(401, R"({"code":"UNAUTHORIZED","message":"请先登录"})");
    }
    Variants v;
    v.body = account;
    return answer(Endpoint::web_api, v, request);
  });
  serve_account_services(account_token, account_authorization, account);
}

// The same game gives the same key in each run, so a test can compute the expected one, and
// different games give different keys because the game key is part of the hashed text. The result
// is "gpk1_" and the first 43 of the 64 hex digits.
std::string block_player_key(std::string_view game_key) {
  return "gpk1_" + crypto::sha256_hex("local-services-account/" + std::string(game_key)).substr(0, 43);
}

void MakerServices::serve_block_account_contexts() {
  const std::string& host = options_.hosts.api;
  // The signed-in player's context of each game's block: a player key of
  // its own per game, and the rollout of the selection the client names.
  for (const auto& game : supported_game_keys()) {
    const std::string path = "/v1/blocks/" + game + "/account-context";
    addresses_.push_back(ServedAddress{Endpoint::web_api, host, path, "front end: block account context"});
    server_->handle(path, with_page_access([this, game](const ServedRequest& request) {
      if (request.header("Authorization") != std::string(account_token)) {
        return json_reply(401, R"({"code":"UNAUTHORIZED","message":"请先登录"})");
      }
      const std::string seq = query_value(request.target, "seq");
      const std::string channel = query_value(request.target, "channel");
      // seq is placed in the JSON without quotes, so anything but digits would break the answer.
      // Up to 19 digits also stay within an unsigned 64-bit number, whose largest value has 20. An
      // absent seq is empty and is refused as well.
      const bool digits = !seq.empty() && seq.size() <= 19 &&
                          std::all_of(seq.begin(), seq.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || (channel != "production" && channel != "preview")) {
        return json_reply(400, R"({"code":"BAD_REQUEST","message":"selection required"})");
      }
      const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
      Variants v;
      v.body = R"({"data":{"gameKey":")" + game + R"(","playerKey":")" + block_player_key(game) +
               R"(","rollout":{"state":"known","seq":)" + seq + R"(,"channel":")" + channel +
               R"(","cohortIds":["local-cohort"],"expiresAt":")" + rfc3339_seconds(expires) + R"("}}})";
      return answer(Endpoint::web_api, v, request);
    }));
  }
}

// Returns a copy made under the lock, so a test can look through it while further feedback
// arrives.
std::vector<ReceivedFeedback> MakerServices::received_feedback() const {
  std::lock_guard lock(mutex_);
  return feedback_;
}

// Feedback takes two requests. A POST records the text and answers with an upload address that
// carries a new id; a PUT to that address attaches the package to the record with the same id.
void MakerServices::serve_feedback() {
  const std::string host = options_.hosts.api;
  addresses_.push_back(ServedAddress{Endpoint::feedback, host, "/client/v1/feedback", "feedback: create"});
  server_->handle("/client/v1/feedback", [this, host](const ServedRequest& request) {
    if (request.method != "POST") return json_reply(405, R"({"code":405})");
    Variants v;
    // The Variants is empty because the real body needs an id that does not exist yet. This call
    // supplies the fault's status and delay; on 503 or 429 the handler stops, and nothing is
    // recorded.
    Reply r = answer(Endpoint::feedback, v, request);
    if (r.status != 200) return r;
    std::string id;
    {
      // Taking the number and adding the record happen under one lock. Otherwise two posts at once
      // could read the same size and both become, say, "fb-1".
      std::lock_guard lock(mutex_);
      id = "fb-" + std::to_string(feedback_.size() + 1);
      feedback_.push_back(ReceivedFeedback{id, request.body, request.header("Authorization"), std::nullopt});
    }
    const std::string expires = rfc3339_seconds(std::chrono::system_clock::now() + options_.feedback_upload_lifetime);
    r.status = 201;
    r.body = R"({"feedbackId":")" + id + R"(","upload":{"url":"https://)" + host +
             std::string(feedback_package_path) + "?id=" + id + R"(","expiresAt":")" + expires + R"("}})";
    // A renewed token is sent when the option gives one and the request itself carried an
    // Authorization header, so anonymous feedback gets none.
    if (options_.feedback_renewed_token && request.header("Authorization")) {
      r.headers.emplace_back("Authorization", *options_.feedback_renewed_token);
    }
    // answer() worked out the cut from an empty body, which gives 0, so it is worked out again now
    // that the body is there.
    if (fault(Endpoint::feedback) == Fault::cut) r.cut_after = r.body.size() / 2;
    return r;
  });
  addresses_.push_back(
      ServedAddress{Endpoint::feedback_package, host, std::string(feedback_package_path), "feedback: package upload"});
  server_->handle(std::string(feedback_package_path), [this](const ServedRequest& request) {
    if (request.method != "PUT") return json_reply(405, R"({"code":405})");
    Variants v;
    v.body = R"({"ok":true})";
    Reply r = answer(Endpoint::feedback_package, v, request);
    if (r.status != 200) return r;
    const std::string id = query_value(request.target, "id");
    std::lock_guard lock(mutex_);
    for (auto& received : feedback_) {
      if (received.feedback_id != id) continue;
      // The first package stays. A second upload for the same id is answered with 409 and does not
      // replace it.
      if (received.package) {
        r.status = 409;
        return r;
      }
      // A cut answer still leaves the package received, as a real service
      // that stored it before the connection broke.
      received.package = request.body;
      return r;
    }
    // Reached when no record has the id, which includes a request without an id.
    return json_reply(404, R"({"code":404})");
  });
}

// Serves three kinds of files whose replies can cover part of the content. ServedFile builds those
// replies, so answer() is used here for 503 and 429 alone, and the other faults are applied to the
// finished reply where a handler supports them.
void MakerServices::serve_page_artifacts() {
  // The mod the signed mod library offers, on the same terms as the pages' artifacts.
  ServedFile mod;
  mod.content = std::make_shared<const std::string>(managed_library_archive_bytes());
  mod.etag = "\"m-" + crypto::sha256_hex(*mod.content).substr(0, 16) + "\"";
  addresses_.push_back(
      ServedAddress{Endpoint::page_artifact, options_.hosts.download, managed_library_archive_path(), "block download"});
  server_->handle(managed_library_archive_path(), [this, mod](const ServedRequest& request) {
    const Fault f = fault(Endpoint::page_artifact);
    // The empty Variants is enough, since answer() does not look at the body for these two faults.
    // Slow and cut leave this file as it is.
    if (f == Fault::server_error || f == Fault::too_many_requests) return answer(Endpoint::page_artifact, {}, request);
    return mod.serve(request);
  });
  // GTA6's save library archive, with the page artifact's faults.
  ServedFile library;
  library.content = std::make_shared<const std::string>(gta6_save_library_bytes());
  library.etag = "\"l-" + crypto::sha256_hex(*library.content).substr(0, 16) + "\"";
  addresses_.push_back(
      ServedAddress{Endpoint::page_artifact, options_.hosts.download, gta6_save_library_path(), "block download"});
  server_->handle(gta6_save_library_path(), [this, library](const ServedRequest& request) {
    const Fault f = fault(Endpoint::page_artifact);
    if (f == Fault::server_error || f == Fault::too_many_requests) return answer(Endpoint::page_artifact, {}, request);
    Reply r = library.serve(request);
    // Cut applies to replies that carry content, whole or partial. Other statuses pass through
    // unchanged.
    if (r.status != 200 && r.status != 206) return r;
    // Half of the part being sent, not of the file: for a reply from 1000 to 3000 the connection
    // breaks after 1000 bytes, so a client that resumes still gets further each time.
    if (f == Fault::cut) r.cut_after = (r.end - r.begin) / 2;
    return r;
  });
  ServedFile file;
  file.content = std::make_shared<const std::string>(page_artifact_bytes());
  file.etag = "\"a-" + crypto::sha256_hex(*file.content).substr(0, 16) + "\"";
  for (const auto& game : supported_game_keys()) {
    const std::string path = page_artifact_path(game);
    addresses_.push_back(ServedAddress{Endpoint::page_artifact, options_.hosts.download, path, "block download"});
    // The file is captured by copy, but its content sits behind a shared pointer, so the handlers
    // of all games use one buffer.
    server_->handle(path, [this, file](const ServedRequest& request) {
      const Fault f = fault(Endpoint::page_artifact);
      if (f == Fault::server_error || f == Fault::too_many_requests) return answer(Endpoint::page_artifact, {}, request);
      Reply r = file.serve(request);
      if (r.status != 200 && r.status != 206) return r;
      // Writes the starting offset of each reply that carries content, one per line, so a test can
      // see whether a download resumed or began again at 0.
      if (options_.artifact_requests) {
        std::lock_guard lock(mutex_);
        std::ofstream(*options_.artifact_requests, std::ios::binary | std::ios::app) << r.begin << "\n";
      }
      const std::uint64_t middle = file.content->size() / 2;
      // The pause falls at the middle of the file, counted from where this reply starts: with 1000
      // bytes and a start at 200 it comes after 300 bytes. A reply that starts at the middle or
      // later is not delayed, so a resumed download can finish.
      if (f == Fault::slow && r.begin < middle) r.stall_body = std::pair{middle - r.begin, options_.slow_delay};
      if (f == Fault::cut) r.cut_after = (r.end - r.begin) / 2;
      return r;
    });
  }
}

// Lets another process set faults. A wrong method or an unknown or absent word gives 400, and a
// known pair that set_fault() refuses gives 409, so a caller can tell a typing error from a
// combination that has no meaning. The word "none" ends the fault of a single endpoint.
void MakerServices::serve_control() {
  server_->handle(std::string(control_path), [this](const ServedRequest& request) {
    const auto endpoint = parse_endpoint_word(query_value(request.target, "endpoint"));
    const auto fault = parse_fault_word(query_value(request.target, "fault"));
    if (request.method != "POST" || !endpoint || !fault) return json_reply(400, R"({"ok":false})");
    if (!set_fault(*endpoint, *fault)) return json_reply(409, R"({"ok":false})");
    return json_reply(200, R"({"ok":true})");
  });
}

}  // namespace ridod::testing::maker
