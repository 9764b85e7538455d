/*
 * Serves a signed block list and the release it names from a local test server, plants a Steam
 * game for it to apply to, and mounts the resulting page in a hosted program. Trust runs in two
 * steps: the list is signed with the key the program has built in, and the list in turn names the
 * key that signed the page and game files. The server therefore has to be up before the program
 * looks for its list, and mounting waits until that list has been accepted.
 */
#include "program/support/signed_page.hpp"

#include <chrono>
#include <thread>

#include "core/json/json.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The handler owns its body and copies it into each reply, so it can answer any number of requests
// after the caller's string is gone.
ridod::testing::Handler reply_with(std::string body) {
  return [body = std::move(body)](const ridod::testing::ServedRequest&) {
    ridod::testing::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body;
    return reply;
  };
}

std::string served_path(const std::string& url) { return url.substr(url.find('/', 8)); }

}  // namespace

// Returns nullopt when no key file was configured, it cannot be read as a key, or it is not the
// built-in key's counterpart. The last check matters because the program would refuse a list
// signed with any other key.
std::optional<ridod::testing::TestSigningKey> block_list_signing_key() {
  const stdfs::path file = RIDOD_MAKER_KEY_FILE;
  if (file.empty() || !stdfs::is_regular_file(file)) return std::nullopt;
  // The generated key is only an object for from_secret_text to fill in.
  auto key = ridod::testing::TestSigningKey::generate();
  if (!ridod::testing::TestSigningKey::from_secret_text(ridod::testing::read_bytes(file), key)) return std::nullopt;
  if (key.public_key_base64() != program::built_in_block_list_key()) return std::nullopt;
  return key;
}

ServedSignedPage::ServedSignedPage(const ridod::testing::TestSigningKey& list_key,
                                   ridod::testing::ReleaseOptions options, std::vector<std::string> features)
    : server_({program::built_in_block_download_host()}), network_(server_.overrides()) {
  options.host = program::built_in_block_download_host();
  release_ = ridod::testing::make_release(release_key_, options);
  // Features must be added before the release is copied into the block entry below, or the list
  // text would lack them.
  for (auto& feature : features) release_.release.features.push_back(std::move(feature));
  ridod::testing::ListOptions list;
  list.seq = 1;
  // Issued an hour ago and expiring in a day, so the present lies well inside the list's validity.
  list.issued_at = std::chrono::system_clock::now() - 1h;
  list.expires_at = std::chrono::system_clock::now() + 24h;
  list.keys = {ridod::testing::KeyEntry{&release_key_, options.game_key}};
  ridod::testing::BlockEntry block;
  block.game_key = options.game_key;
  block.primary = release_.release;
  list.blocks = {block};
  // Rendered once, so the bytes served and the bytes signed are the same.
  const std::string text = ridod::testing::make_list_text(list);
  server_.handle("/blocks/v1/block-list.json", reply_with(text));
  server_.handle("/blocks/v1/block-list.json.minisig", reply_with(ridod::testing::sign_list(list_key, text)));
  const auto page = served_path(release_.release.page.url);
  server_.handle(page, reply_with(release_.page_zip));
  server_.handle(page + ".minisig", reply_with(release_.page_sig));
  const auto game = served_path(release_.release.game.url);
  server_.handle(game, reply_with(release_.game_json));
  server_.handle(game + ".minisig", reply_with(release_.game_sig));
}

stdfs::path plant_steam_game(const stdfs::path& home, const std::string& app_id, const std::string& install_dir,
                             const std::string& program) {
  const auto steam = home / ".local" / "share" / "Steam";
  const auto apps = steam / "steamapps";
  ridod::testing::write_bytes(apps / "libraryfolders.vdf",
                              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
  // The app id has to agree in the manifest's file name and its "appid" field. Values go in
  // unescaped, so they must hold no quotes or backslashes.
  ridod::testing::write_bytes(apps / ("appmanifest_" + app_id + ".acf"), "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app_id +
                                                                             "\"\n\t\"installdir\"\t\t\"" +
                                                                             install_dir + "\"\n}\n");
  ridod::testing::write_bytes(apps / "common" / install_dir / program, "MZ");
  // canonical needs the folder to exist, so it comes after the writes. It resolves symlinks, so
  // the result may differ in spelling from a path built on home.
  return stdfs::canonical(apps / "common" / install_dir);
}

// Fails at once without a block app, and after 15 seconds without an accepted list. On success it
// returns the mounted page's SHA-256 as the program reported it.
Result<std::string, std::string> mount_signed_page(HostedProgram& run, const std::string& game) {
  const auto app = run.ctx().states().signed_states->block_app();
  if (!app || !app->block_list) return fail(std::string("no block app with a block list"));
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (app->block_list->snapshot().current == nullptr) {
    if (std::chrono::steady_clock::now() > end) return fail(std::string("the block list was never accepted"));
    std::this_thread::sleep_for(5ms);
  }
  const auto mounted =
      run.call("block_preview_permit", R"({"game":")" + game + R"(","generation":1,"mode":"mount"})").value;
  // A reply that is not an object leaves both pointers null, so it ends in the same failure as a
  // refusal, with the whole reply as the error text.
  const auto* kind = mounted.is_object() ? mounted.as_object().find("kind") : nullptr;
  const auto* sha = mounted.is_object() ? mounted.as_object().find("pageSha256") : nullptr;
  if (!kind || *kind != json::Value("allowed") || !sha || !sha->is_string()) return fail(json::to_text(mounted));
  return sha->as_string();
}

}  // namespace ridod::program::testing
