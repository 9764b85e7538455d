#include "support_blocks/block_fixture.hpp"

#include <gtest/gtest.h>

#include "content_rules/minisign.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/zip/writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::testing {
namespace {

namespace bm = block_manifest;

std::string header(std::string_view type, std::string_view game, const TestSigningKey& key, std::uint64_t seq,
                   std::string_view version, std::string_view min_program) {
  return R"("schema": 1, "type": ")" + std::string(type) + R"(", "gameKey": ")" + std::string(game) +
         R"(", "version": ")" + std::string(version) + R"(", "seq": )" + std::to_string(seq) + R"(, "keyId": ")" +
         key_id_text(key) + R"(", "minLanternhallVersion": ")" + std::string(min_program) + "\"";
}

std::string json_list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", \"" : "\"") + words[i] + "\"";
  return out + "]";
}

std::string url_for(std::string_view game, std::string_view type, std::uint64_t n, std::string_view file) {
  return "https://" + std::string(kTestDownloadHost) + "/blocks/v1/games/" + std::string(game) + "/" +
         std::string(type) + "/" + std::to_string(n) + "/" + std::string(file);
}

std::string release_json(const bm::Release& r) { return bm::write_release_text(r); }

std::string rfc3339(std::chrono::system_clock::time_point t) { return bm::format_rfc3339(to_instant(t)); }

}  // namespace

bm::Instant to_instant(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

std::string key_id_text(const TestSigningKey& key) {
  return content_rules::minisign_key_id_text(std::span<const std::uint8_t, 8>(key.key_id()));
}

std::string fingerprint_of(const TestSigningKey& key) {
  const auto info = content_rules::describe_minisign_public_key(key.public_key_base64());
  EXPECT_TRUE(info.has_value());
  return info ? info->fingerprint : std::string();
}

ReleaseFiles make_release(const TestSigningKey& key, const ReleaseOptions& o) {
  ReleaseFiles files;
  // page.zip: manifest.json plus index.html.
  const std::string manifest = "{" + header("page-package", o.game_key, key, o.page_number, o.version,
                                            o.min_program_version) +
                               R"(, "entry": "index.html", "minApiVersion": ")" + o.min_api_version +
                               R"(", "permissionGroups": )" + json_list(o.page_groups) +
                               R"(, "files": [{"path": "index.html", "size": )" + std::to_string(o.index_html.size()) +
                               R"(, "sha256": ")" + crypto::sha256_hex(o.index_html) + R"("}]})";
  auto writer = zip::ZipWriter::in_memory();
  const auto add = [&](std::string_view name, std::string_view bytes) {
    auto added = writer.add(name, std::as_bytes(std::span(bytes.data(), bytes.size())), zip::ZipEntryOptions{});
    EXPECT_TRUE(added.has_value());
  };
  add("manifest.json", manifest);
  add("index.html", o.index_html);
  EXPECT_TRUE(writer.finish().has_value());
  const auto& raw = writer.bytes();
  files.page_zip.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
  files.page_sig = key.sign(files.page_zip, "timestamp:1760000000\tfile:page.zip");
  const std::string definition =
      !o.definition.empty()
          ? o.definition
          : R"({"schema": 1, "seq": 1, "gameKey": ")" + o.game_key +
                R"(", "displayName": "Test game", "regions": [], "versions": [{"versionId": "pc", "label": "PC",
                "folder": {"anyOf": [[{"path": "game.exe", "kind": "file"}]]}, "processNames": ["game.exe"],
                "launch": {"kind": "none"}}], "minPlatformVersion": "2.10.0",
                "tools": [{"toolId": "cleaner", "minToolVersion": "1.0.0"}]})";
  files.game_json = "{" + header("game-description", o.game_key, key, o.game_number, o.version, o.min_program_version) +
                    R"(, "definition": )" + definition + "}";
  files.game_sig = key.sign(files.game_json, "timestamp:1760000000\tfile:game.json");

  auto& r = files.release;
  r.page = {o.version, crypto::sha256_hex(files.page_zip), files.page_zip.size(), key_id_text(key),
            url_for(o.game_key, "page-package", o.page_number, "page.zip"), std::nullopt};
  r.game = {o.version, crypto::sha256_hex(files.game_json), files.game_json.size(), key_id_text(key),
            url_for(o.game_key, "game-description", o.game_number, "game.json"), std::nullopt};
  r.permission_groups = o.release_groups;
  return files;
}

void write_release_files(const std::filesystem::path& folder, const ReleaseFiles& files) {
  write_bytes(folder / "page.zip", files.page_zip);
  write_bytes(folder / "page.zip.minisig", files.page_sig);
  write_bytes(folder / "game.json", files.game_json);
  write_bytes(folder / "game.json.minisig", files.game_sig);
}

std::string make_list_text(const ListOptions& o) {
  std::string keys;
  for (const auto& k : o.keys) {
    if (!keys.empty()) keys += ", ";
    keys += R"({"keyId": ")" + key_id_text(*k.key) + R"(", "publicKey": ")" + k.key->public_key_base64() +
            R"(", "fingerprint": ")" + fingerprint_of(*k.key) + R"(", "gameKey": ")" + k.game_key +
            R"(", "artifactTypes": )" + json_list(k.types) + R"(, "status": ")" + k.status + "\"}";
  }
  std::string blocks;
  for (const auto& b : o.blocks) {
    if (!blocks.empty()) blocks += ", ";
    blocks += R"({"gameKey": ")" + b.game_key + R"(", "enabled": )" + (b.enabled ? "true" : "false");
    if (b.primary) {
      blocks += R"(, "default": {"primary": )" + release_json(*b.primary);
      if (b.fallback) blocks += R"(, "fallback": )" + release_json(*b.fallback);
      blocks += "}";
    }
    if (b.rollout_cohort && b.rollout_primary)
      blocks += R"(, "rollout": {"cohortId": ")" + *b.rollout_cohort + R"(", "assignment": {"primary": )" +
                release_json(*b.rollout_primary) + "}}";
    blocks += "}";
  }
  return R"({"schema": 1, "type": "block-list", "channel": "production", "seq": )" + std::to_string(o.seq) +
         R"(, "issuedAt": ")" + rfc3339(o.issued_at) + R"(", "expiresAt": ")" + rfc3339(o.expires_at) +
         R"(", "keys": [)" + keys + R"(], "blocks": [)" + blocks + "]}";
}

std::string sign_list(const TestSigningKey& list_key, const std::string& text, const std::string& file_name) {
  return list_key.sign(text, "timestamp:1760000000\tfile:" + file_name);
}

std::shared_ptr<bm::BlockListState> make_state(const TestSigningKey& list_key, const std::filesystem::path& data_dir,
                                               bm::BlockListHooks hooks) {
  bm::BlockListStart start{std::string(bm::kNormalAppIdentifier), list_key.public_key_base64(), data_dir,
                           std::string(kTestDownloadHost)};
  auto state = bm::make_block_list_state(start, std::move(hooks));
  EXPECT_NE(state, nullptr);
  return state;
}

}  // namespace ridod::testing
