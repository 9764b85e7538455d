// One game install in a temporary home for the runtime's commands: a Steam
// library with the game's app manifest and executable, a tool that
// declares a game mod, the runtime package and its allow-list file the
// stand-in download serves, the data folders and the install ledger; the
// services record what was emitted, reported, logged and downloaded.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "commands/ext_tools/catalogue.hpp"
#include "commands/game_runtime/api/runtime_commands.hpp"
#include "commands/game_runtime/api/runtime_services.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "content_rules/address_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/codec.hpp"
#include "core/json/writer.hpp"
#include "core/payload/runtime_status_json.hpp"
#include "core/zip/writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_api::test {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// Builds a complete install on disk and fills a RuntimeServices whose hooks read from the scene's
// fields and record into them. A test changes a field or a file, calls a runtime function with
// services_, then looks at the files, the ledger or the recorded events, reports and logs. Package
// and allow-list bytes lie in served_ under their URLs, and the profile carries their hashes and
// sizes, so the two must change together. The published-state cache lives outside the scene and is
// cleared when a scene begins and ends.
inline std::map<std::string, std::string> snapshot_tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map; the recursive iterator would throw on it.
  if (!stdfs::exists(root)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const auto relative = stdfs::relative(entry.path(), root).generic_string();
    // Directories get a marker in place of content, so an added or removed empty folder also shows
    // when two snapshots are compared.
    out[relative] = entry.is_directory() ? std::string("<dir>") : read_bytes(entry.path());
  }
  return out;
}

struct SeenEvent {
  std::string name;
  std::string payload;
};

// The hooks capture this, so the scene must outlive every copy of services_, and its mutex rules
// out copying the scene itself. The fields are public so that tests can change them between calls.
class RuntimeScene {
public:
  RuntimeScene() {
    root_ = home_ / "library" / "steamapps" / "common" / "LostArk";
    stdfs::create_directories(root_ / "Bin");
    write_bytes(exe_path(), exe_bytes_);
    // Build 123 is also the one the profile pairs with the executable's hash and the one the
    // tool's mod lists; changing it in one place makes the build unknown or unlisted elsewhere.
    write_manifest("\"AppState\"\n{\n\t\"appid\"\t\t\"1599340\"\n\t\"buildid\"\t\t\"123\"\n}\n");
    stdfs::create_directories(local_);
    stdfs::create_directories(roaming_);

    profile_.id = "ue4ss-la";
    profile_.kind = "ue4ss";
    profile_.game = "lostark";
    profile_.version = "3.0.1";
    profile_.base = "Bin";
    profile_.exe = "Bin/game.exe";
    profile_.steam_app_id = "1599340";
    profile_.builds = {{"123", crypto::sha256_hex(exe_bytes_)}};
    profile_.generated = {"ue4ss/UE4SS.log"};
    set_package({{"dwmapi.dll", "proxy dll"}, {"ue4ss/UE4SS.dll", "runtime dll"}});
    const std::string gate = R"({"allow":["main"]})";
    const std::string gate_url =
        "https://" + std::string(content_rules::download_host()) + "/runtimes/ue4ss-la/allowlist.json";
    // Hash and size are taken from the same string that is served: 18 bytes for this allow-list.
    profile_.gate = content_rules::RuntimeGate{"ue4ss/allowlist.json", gate_url, crypto::sha256_hex(gate),
                                               gate.size(), "ue4ss-la@3.0.1", 1};
    served_[gate_url] = gate;

    tool_.id = "trellan-map";
    tool_.game = "lostark";
    tool_.listed = false;
    tool_.install.uninstall_key = "TrellanMap";
    tool_.install.game_mod = content_rules::GameMod{"ue4ss-la", "TrellanMap", "Mod", {"123"}};
    write_bytes(tool_folder() / "Mod" / "Scripts" / "main.lua", "print('trellan')");
    write_bytes(tool_folder() / "Mod" / "enabled.txt", "");

    // The hooks read the fields at call time, so a later change to tool_ or profile_ takes effect
    // on the next call without wiring the services again.
    services_.tool_entries = [this] { return std::vector<content_rules::ToolEntry>{tool_}; };
    services_.installed_tool_folder = [this](const content_rules::ToolEntry& e) -> std::optional<stdfs::path> {
      if (!tool_installed_ || e.id != tool_.id) return std::nullopt;
      return tool_folder();
    };
    services_.runtime_profiles = [this]() -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
      return std::vector<content_rules::RuntimeProfile>{profile_};
    };
    // The tools' own install registry and removal guard admit runtime work,
    // as in the program.
    wire_automatic_removal_guard(services_, tools_);
    services_.consent_recorded = [this] { return consent_; };
    services_.emit = [this](std::string_view name, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), json::to_text(payload)});
    };
    services_.report = [this](const RuntimeReport& r) {
      std::lock_guard lock(mutex_);
      reports_.push_back(r);
    };
    services_.remember_redaction = [](std::string_view) {};
    services_.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(line);
    };
    services_.download = [this](const stdfs::path& folder, const std::string& name, const std::string& url,
                                const std::string& sha256, std::uint64_t size) -> Result<stdfs::path, std::string> {
      // Counted before any refusal, so failed attempts are in the number too.
      ++downloads_;
      // A set failure text wins over the served content, even for a known URL.
      if (download_failure_) return fail(*download_failure_);
      const auto found = served_.find(url);
      // An unknown URL, a different hash and a different size all give the same error, and nothing
      // is written. A profile asking for 19 bytes of the 18-byte allow-list is refused here.
      if (found == served_.end() || crypto::sha256_hex(found->second) != sha256 || found->second.size() != size) {
        return fail(std::string("下载源已变更"));
      }
      write_bytes(folder / name, found->second);
      return folder / name;
    };
    services_.local_data_folder = [this]() -> Result<stdfs::path, std::string> { return local_; };
    services_.roaming_data_folder = [this]() -> Result<stdfs::path, std::string> { return roaming_; };
    services_.ledger_path = [this]() -> Result<stdfs::path, std::string> { return ledger_path(); };
    services_.exe_cache_folder = roaming_ / "cache" / "runtime-exe";
    // A state published by an earlier scene must not answer for this one, as failed or blocked
    // states outlast the call that published them.
    clear_runtime_state_cache();
  }
  ~RuntimeScene() { clear_runtime_state_cache(); }

  void set_package(const std::vector<std::pair<std::string, std::string>>& files) {
    // The old list goes first, so a second call replaces the package instead of adding to it; the
    // archive is likewise overwritten under its unchanged URL.
    profile_.files.clear();
    auto writer = zip::ZipWriter::in_memory();
    for (const auto& [path, content] : files) {
      // These hashes and sizes are of the unpacked contents; the package's own, set below, are of
      // the whole archive.
      profile_.files.push_back({path, crypto::sha256_hex(content), content.size()});
      zip::ZipEntryOptions options;
      // The octal Unix mode of a regular file that its owner can write and others can read.
      options.unix_mode = 0100644;
      (void)writer.add(path, std::as_bytes(std::span(content.data(), content.size())), options);
    }
    (void)writer.finish();
    // Read after finish, so that the text holds the completed archive with its directory.
    const auto& bytes = writer.bytes();
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string url = "https://" + std::string(content_rules::download_host()) + "/runtimes/ue4ss-la/runtime.zip";
    profile_.package = {url, crypto::sha256_hex(text), text.size()};
    served_[url] = text;
  }
  void write_manifest(const std::string& text) {
    write_bytes(home_ / "library" / "steamapps" / "appmanifest_1599340.acf", text);
  }

  stdfs::path exe_path() const { return root_ / "Bin" / "game.exe"; }
  stdfs::path tool_folder() const { return home_ / "tools" / "trellan"; }
  stdfs::path ledger_path() const { return roaming_ / "install_ledger.json"; }
  // Relative to Bin, the profile's base: "dwmapi.dll" gives Bin/dwmapi.dll under the root.
  stdfs::path file(std::string_view relative) const { return root_ / "Bin" / relative; }
  std::string root() const { return root_.string(); }
  // The result is unwrapped unchecked, so the ledger file must be readable when this is called.
  ledger::Ledger ledger() const { return ledger::load_ledger_file(ledger_path()).value(); }

  // Returns copies in the order of emission, so the caller needs no lock to read them.
  std::vector<SeenEvent> events_named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<SeenEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Each published state in the status's own key order, without the
  // opening brace: "\"state\":...,\"detail\":{...}}".
  std::vector<std::string> runtime_states() {
    std::vector<std::string> out;
    for (const auto& e : events_named(runtime_state_event)) {
      auto value = json::from_text<json::Value>(e.payload).value();
      // Both keys are dereferenced without a check, so a state event must carry "state" and
      // "detail".
      const auto& object = value.as_object();
      std::string text = "\"state\":" + json::to_text(*object.find("state")) + ",\"detail\":" +
                         json::to_text(*object.find("detail")) + "}";
      out.push_back(text);
    }
    return out;
  }
  // Clears the recordings alone: files, served content and the cache of published states stay, so
  // a state published before still holds.
  void forget_seen() {
    std::lock_guard lock(mutex_);
    events_.clear();
    reports_.clear();
    logs_.clear();
    downloads_ = 0;
  }

  // Declared ahead of the folders because local_ and roaming_ are initialised from it.
  testing::TempDir home_;
  stdfs::path root_;
  stdfs::path local_ = home_ / "local";
  stdfs::path roaming_ = home_ / "roaming";
  // 4096 filler bytes and the four of "game", 4100 in all; the profile's build hash is computed
  // from them.
  std::string exe_bytes_ = std::string(4096, 'x') + "game";
  content_rules::RuntimeProfile profile_;
  content_rules::ToolEntry tool_;
  bool tool_installed_ = true;
  bool consent_ = true;
  std::optional<std::string> download_failure_;
  std::map<std::string, std::string> served_;
  RuntimeServices services_;
  std::shared_ptr<ext_tools::ExtToolsState> tools_ = std::make_shared<ext_tools::ExtToolsState>();
  // A tool install held registered (begun by a test).
  std::optional<ext_tools::ToolInstallRegistry::BegunInstall> installing_;

  std::mutex mutex_;
  std::vector<SeenEvent> events_;
  std::vector<RuntimeReport> reports_;
  std::vector<std::string> logs_;
  int downloads_ = 0;
};

// The answer a command gives, in the form the shell sends (the writer's
// key order); compared through the same writer.
inline std::string sent_form(std::string_view json_text) {
  return json::to_text(json::from_text<json::Value>(json_text).value());
}

// The status in its own key order, as the payload writer writes it.
inline std::string status_text(const RuntimeStatus& s) {
  // Written straight from the struct rather than through json::Value, which keeps "state" ahead of
  // "detail".
  json::Writer w;
  payload::write_runtime_status(w, s);
  return w.text();
}

}  // namespace ridod::runtime_api::test
