// The stand-in's tools catalogue changed while it runs: a POST of
// "/__maker/tools-catalogue?tools=with-page-tool" publishes, in both
// series, a newer catalogue (its sequence one above the first) that also
// holds the tool GTA6's page declares; "tools=harbor-helper" publishes the
// first list again under a sequence above that; "tools=with-game-mod"
// (with "exeSha256", the digest of the Lost Ark executable the test
// installs) publishes the first list with a game runtime for Lost Ark, made
// of the runtime package the download service publishes, and a tool whose
// game mod needs it (`game_mod_tool_id`, found by `game_mod_tool_uninstall_key`,
// its mod in the folder "Mod" of its installation); "tools=with-page-installer"
// publishes the second list with the page's second tool
// (`page_installer_tool_id`), whose package is the --tool-installer file,
// served under the tool's version on the download host ("&game=lostark"
// lists it for Lost Ark, whose page is the program's own); with
// "&package=stall-middle" that package is served with ranges (an ETag
// for If-Range) and an answer that starts before its middle stops there
// for `slow_delay`, so a download shows progress and waits half-way, and
// each answer's first byte is noted in the state folder's
// "tool-package-requests.txt". A program that refreshes its catalogue
// then holds the new one. "tools=with-mods-runtime" (with "exeSha256",
// the digest of the VevidovORO executable the test installs) publishes
// the first list with VevidovORO's runtime. "tools=local-run", for a
// player trying the program against the stand-in, publishes everything
// at once: the second list with the page's second tool when the stand-in
// has its installer, and, for each of "lostArkExeSha256" and
// "pbzExeSha256" given (the digests of the planted executables), that
// game's runtime (Lost Ark's with the tool that needs it), and, when the
// stand-in has a signed installer (--signed-tool-installer), Lost Ark's
// tool `signed_tool_id` with it as its package, and the same installer as
// the package of GTA6's cleaner (`cleaner_tool_arguments`) and of the tool
// that needs Lost Ark's runtime (`game_mod_tool_arguments`, which also
// writes its game mod).
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "commands/signed_sources/signed_sources.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "support/maker_services/documents.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {

constexpr std::string_view tools_control_path = "/__maker/tools-catalogue";

namespace {

bool lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The files of the published runtime package, as a runtime entry lists them.
std::string runtime_files(const RuntimePackageFiles& published) {
  std::string files;
  for (const auto& [path, content] : published.files) {
    if (!files.empty()) files += ",";
    files += R"({"path":")" + path + R"(","sha256":")" + crypto::sha256_hex(content) + R"(","size":)" +
             std::to_string(content.size()) + "}";
  }
  return files;
}

// Lost Ark's game runtime, made of the published runtime package, for the
// executable with the given digest.
std::string game_mod_runtime(std::string_view download_host, const RuntimePackageFiles& published,
                             std::string_view exe_sha256) {
  const std::string base = "https://" + std::string(download_host);
  return R"({"id":")" + std::string(game_mod_runtime_id) + R"(","kind":"ue4ss","game":"lostark",)"
         R"("version":"3.0.1","base":")" + std::string(game_mod_runtime_base) + R"(","exe":")" +
         std::string(game_mod_runtime_base) + R"(/LOSTARK.exe","steamAppId":"1599340",)"
         R"("package":{"url":")" + base + published.package_path + R"(","sha256":")" +
         crypto::sha256_hex(published.package) + R"(","size":)" + std::to_string(published.package.size()) +
         R"(},"files":[)" + runtime_files(published) + R"(],"builds":[{"steamBuildId":")" +
         std::string(game_mod_build_id) + R"(","exeSha256":")" + std::string(exe_sha256) +
         R"("}],"generated":["ue4ss/UE4SS.log"],)"
         R"("gate":{"path":"ue4ss/allowlist.json","url":")" + base + published.gate_path + R"(","sha256":")" +
         crypto::sha256_hex(published.gate) + R"(","size":)" + std::to_string(published.gate.size()) +
         R"(,"runtimeId":")" + std::string(game_mod_runtime_id) + R"(@3.0.1","policyVersion":1}})";
}

// A tool's package member ("package":{...},), the installer's bytes at
// `address` run with `args`.
std::string package_member(std::string_view version, const std::string& address, const std::string& installer,
                           std::vector<std::string> args) {
  json::Array silent;
  for (auto& arg : args) silent.emplace_back(std::move(arg));
  return R"("package":{"version":")" + std::string(version) + R"(","url":")" + address + R"(","sha256":")" +
         crypto::sha256_hex(installer) + R"(","size":)" + std::to_string(installer.size()) +
         R"(,"silentArgs":)" + json::to_text(json::Value(std::move(silent))) + "},";
}

// The tool whose game mod needs Lost Ark's runtime (`game_mod_tool_id`,
// found by `game_mod_tool_uninstall_key`, its mod in the folder "Mod" of
// its installation), as a further entry of a tool list; with a package
// member, installable.
std::string game_mod_tool(const std::string& package = std::string()) {
  return R"(,{"id":")" + std::string(game_mod_tool_id) +
         R"(","kind":"runtime","game":"lostark","name":")" + std::string(game_mod_tool_name) + R"(","summary":"地图标记",)"
         R"("contract":{"min":1,"max":1},"install":{"uninstallKey":")" + std::string(game_mod_tool_uninstall_key) +
         R"(","exe":"trellan-map.exe",)" + package +
         R"("gameMod":{"runtime":")" + std::string(game_mod_runtime_id) +
         R"(","name":"TrellanMap","source":"Mod","builds":[")" + std::string(game_mod_build_id) + R"("]}},"listed":true})";
}

// VevidovORO's runtime, which the community mods of the mods catalogue
// need ("ue4ss" 3.0.1, its folder "Bin", build 19000001 of the executable
// with the given digest), made of the same published runtime package.
std::string pbz_runtime(std::string_view download_host, const RuntimePackageFiles& published,
                         std::string_view exe_sha256) {
  const std::string base = "https://" + std::string(download_host);
  return R"({"id":"ue4ss","kind":"ue4ss","game":"pbz","version":"3.0.1","base":"Bin",)"
         R"("exe":"Bin/VevidovORO.exe","steamAppId":"4115450","package":{"url":")" + base +
         std::string(mods_runtime_package_path) + R"(","sha256":")" + crypto::sha256_hex(published.package) +
         R"(","size":)" + std::to_string(published.package.size()) + R"(},"files":[)" + runtime_files(published) +
         R"(],"builds":[{"steamBuildId":"19000001","exeSha256":")" + std::string(exe_sha256) +
         R"("}],"generated":["ue4ss/UE4SS.log"],"gate":{"path":"ue4ss/allowlist.json","url":")" + base +
         std::string(mods_runtime_gate_path) + R"(","sha256":")" + crypto::sha256_hex(published.gate) +
         R"(","size":)" + std::to_string(published.gate.size()) +
         R"(,"runtimeId":"ue4ss@3.0.1","policyVersion":1}})";
}

// The list with these runtimes before its tools, as the catalogue orders
// them, and the further tool entries at the end of its tools.
std::string with_runtimes(const std::string& catalogue, const std::vector<std::string>& runtimes,
                          const std::string& further_tools) {
  std::string text = catalogue;
  const auto tools_at = text.find(R"("tools":[)");
  const auto tools_end = text.rfind("]}");
  if (tools_at == std::string::npos || tools_end == std::string::npos) return text;
  text.insert(tools_end, further_tools);
  if (runtimes.empty()) return text;
  std::string list;
  for (const auto& runtime : runtimes) list += (list.empty() ? "" : ",") + runtime;
  text.insert(tools_at, R"("runtimes":[)" + list + "],");
  return text;
}

// The list with the page's second tool, its package the installer's bytes
// at `address`.
std::string with_page_installer(const std::string& catalogue, const std::string& address,
                                const std::string& installer, std::string_view game) {
  json::Array args;
  for (auto& arg : page_installer_arguments()) args.emplace_back(std::move(arg));
  const std::string tool = R"(,{"id":")" + std::string(page_installer_tool_id) +
                           R"(","kind":"runtime","game":")" + std::string(game) + R"(","name":"特朗医生","summary":"检查游戏",)"
                           R"("contract":{"min":1,"max":1},"install":{"uninstallKey":")" +
                           std::string(page_installer_uninstall_key) + R"(","exe":")" +
                           std::string(page_installer_exe) + R"(","package":{"version":")" +
                           std::string(page_installer_version) + R"(","url":")" + address + R"(","sha256":")" +
                           crypto::sha256_hex(installer) + R"(","size":)" + std::to_string(installer.size()) +
                           R"(,"silentArgs":)" + json::to_text(json::Value(std::move(args))) + R"(}},"listed":true})";
  std::string text = catalogue;
  const auto tools_end = text.rfind("]}");
  if (tools_end != std::string::npos) text.insert(tools_end, tool);
  return text;
}

// Lost Ark's tool whose installer comes signed, as a further entry of a
// tool list, its package the installer's bytes at `address`.
std::string signed_tool(const std::string& address, const std::string& installer) {
  json::Array args;
  for (auto& arg : signed_tool_arguments()) args.emplace_back(std::move(arg));
  return R"(,{"id":")" + std::string(signed_tool_id) + R"(","kind":"content","game":"lostark","name":")" +
         std::string(signed_tool_name) + R"(","summary":"副本路线","contract":{"min":1,"max":1},)"
         R"("install":{"uninstallKey":")" + std::string(signed_tool_uninstall_key) + R"(","exe":")" +
         std::string(signed_tool_exe) + R"(","package":{"version":")" + std::string(signed_tool_version) +
         R"(","url":")" + address + R"(","sha256":")" + crypto::sha256_hex(installer) + R"(","size":)" +
         std::to_string(installer.size()) + R"(,"silentArgs":)" + json::to_text(json::Value(std::move(args))) +
         R"(}},"listed":true})";
}

// A file's bytes; none when it cannot be read whole.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::nullopt;
  return bytes;
}

}  // namespace

void MakerServices::serve_tools_catalogue_control(std::uint64_t seq) {
  auto next_seq = std::make_shared<std::atomic<std::uint64_t>>(seq);
  server_->handle(std::string(tools_control_path), [this, next_seq](const ServedRequest& request) {
    const std::string word = query_value(request.target, "tools");
    const std::string exe_sha256 = query_value(request.target, "exeSha256");
    const bool game_mod = word == "with-game-mod";
    const bool mods_runtime = word == "with-mods-runtime";
    const bool local_run = word == "local-run";
    const bool page_installer = word == "with-page-installer" || (local_run && options_.tool_installer);
    const std::string installer_game = query_value(request.target, "game");
    const std::string lost_ark_sha256 = query_value(request.target, "lostArkExeSha256");
    const std::string pbz_sha256 = query_value(request.target, "pbzExeSha256");
    if (request.method != "POST" ||
        (word != "with-page-tool" && word != "harbor-helper" && !game_mod && !mods_runtime && !page_installer &&
         !local_run) ||
        ((game_mod || mods_runtime) && !lower_hex_digest(exe_sha256)) ||
        (word == "with-page-installer" && !options_.tool_installer) ||
        (!lost_ark_sha256.empty() && !lower_hex_digest(lost_ark_sha256)) ||
        (!pbz_sha256.empty() && !lower_hex_digest(pbz_sha256)) ||
        (!installer_game.empty() && installer_game != "gta6" && installer_game != "lostark")) {
      return json_reply(400, R"({"ok":false})");
    }
    const auto tools = word == "with-page-tool" || page_installer || local_run ? CatalogueTools::with_page_tool
                                                                                : CatalogueTools::harbor_helper;
    std::string text = make_tools_catalogue_text(
        ++*next_seq, options_.hosts.download, tools,
        options_.account_link_tool ? AccountLinkTool::listed : AccountLinkTool::absent);
    if (game_mod) {
      text = with_runtimes(text, {game_mod_runtime(options_.hosts.download, runtime_package(), exe_sha256)},
                           game_mod_tool());
    }
    if (mods_runtime) {
      text = with_runtimes(text, {pbz_runtime(options_.hosts.download, runtime_package(), exe_sha256)}, "");
    }
    if (local_run) {
      // Every runtime whose executable's digest is given, and the tool
      // that needs Lost Ark's.
      std::vector<std::string> runtimes;
      if (!lost_ark_sha256.empty())
        runtimes.push_back(game_mod_runtime(options_.hosts.download, runtime_package(), lost_ark_sha256));
      if (!pbz_sha256.empty()) runtimes.push_back(pbz_runtime(options_.hosts.download, runtime_package(), pbz_sha256));
      // The tools whose installer comes signed, where the stand-in has
      // one: Lost Ark's compass, and with the same installer GTA6's
      // cleaner and Lost Ark's map tool, so that every tool the run lists
      // installs and removes.
      std::string further;
      std::string map_package;
      if (options_.signed_tool_installer) {
        const auto bytes = read_whole(*options_.signed_tool_installer);
        if (!bytes) return json_reply(500, R"({"ok":false})");
        Variants package;
        package.body = *bytes;
        package.content_type = "application/octet-stream";
        auto shared_package = std::make_shared<const Variants>(std::move(package));
        const auto served_at = [&](std::string_view id, std::string_view version) {
          const std::string path = "/tools/" + std::string(id) + "/" + std::string(version) + "/setup.exe";
          server_->handle(path, [this, shared_package](const ServedRequest& r) {
            return answer(Endpoint::tools_catalogue, *shared_package, r);
          });
          return "https://" + options_.hosts.download + path;
        };
        further += signed_tool(served_at(signed_tool_id, signed_tool_version), *bytes);
        map_package = package_member(game_mod_tool_version, served_at(game_mod_tool_id, game_mod_tool_version), *bytes,
                                     game_mod_tool_arguments());
        const std::string cleaner_install =
            R"("install":{"uninstallKey":")" + std::string(cleaner_uninstall_key) + R"(","exe":")";
        if (const auto at = text.find(cleaner_install); at != std::string::npos) {
          text.insert(at + std::string_view(R"("install":{)").size(),
                      package_member(cleaner_version, served_at(cleaner_tool_id, cleaner_version), *bytes,
                                     cleaner_tool_arguments()));
        }
      }
      if (!lost_ark_sha256.empty()) further = game_mod_tool(map_package) + further;
      text = with_runtimes(text, runtimes, further);
    }
    if (page_installer) {
      const auto read = read_whole(*options_.tool_installer);
      if (!read) return json_reply(500, R"({"ok":false})");
      const std::string& bytes = *read;
      const std::string path = "/tools/" + std::string(page_installer_tool_id) + "/" +
                               std::string(page_installer_version) + "/setup.exe";
      text = with_page_installer(text, "https://" + options_.hosts.download + path, bytes,
                                 installer_game.empty() ? std::string_view("gta6") : std::string_view(installer_game));
      if (query_value(request.target, "package") == "stall-middle") {
        ServedFile file;
        file.content = std::make_shared<const std::string>(bytes);
        file.etag = "\"t-" + crypto::sha256_hex(bytes).substr(0, 16) + "\"";
        server_->handle(path, [this, file](const ServedRequest& r) {
          Reply reply = file.serve(r);
          if (reply.status != 200 && reply.status != 206) return reply;
          if (options_.tool_package_requests) {
            std::lock_guard lock(mutex_);
            std::ofstream(*options_.tool_package_requests, std::ios::binary | std::ios::app) << reply.begin << "\n";
          }
          const std::uint64_t middle = file.content->size() / 2;
          if (reply.begin < middle) reply.stall_body = std::pair{middle - reply.begin, options_.slow_delay};
          return reply;
        });
      } else {
        Variants package;
        package.body = bytes;
        package.content_type = "application/octet-stream";
        auto shared_package = std::make_shared<const Variants>(std::move(package));
        server_->handle(path, [this, shared_package](const ServedRequest& r) {
          return answer(Endpoint::tools_catalogue, *shared_package, r);
        });
      }
    }
    Variants doc;
    doc.body = text;
    auto shared_doc = std::make_shared<const Variants>(std::move(doc));
    Variants sig;
    sig.body = maker_key().sign(text, "tools");
    sig.content_type = "text/plain";
    sig.bad_signature = stranger_.sign(text, "timestamp:1760000000");
    auto shared_sig = std::make_shared<const Variants>(std::move(sig));
    using signed_sources::CacheLayout;
    using signed_sources::SignedSourceKind;
    using signed_sources::SignedSourceKindTag;
    for (const auto layout : {CacheLayout::v2, CacheLayout::v1}) {
      const auto url = signed_sources::remote_source_url(SignedSourceKind{SignedSourceKindTag::tools, ""}, layout, false);
      const std::string path = url.substr(url.find('/', 8));
      server_->handle(path, [this, shared_doc](const ServedRequest& r) {
        return answer(Endpoint::tools_catalogue, *shared_doc, r);
      });
      server_->handle(path + ".minisig", [this, shared_sig](const ServedRequest& r) {
        return answer(Endpoint::tools_catalogue, *shared_sig, r);
      });
    }
    return json_reply(200, R"({"ok":true})");
  });
}

}  // namespace ridod::testing::maker
