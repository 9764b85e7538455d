// The localization packages of Lost Ark, Throne and Liberty and Aion 2 on
// the download service: the Lost Ark font, a Throne and Liberty package
// rooted at "Content/", an Aion 2 loader package, an Aion 2 overwrite
// package made for the Steam game whose locale pak holds "locale pak v1",
// and one of two locale paks (the second replacing "subtitle pak v1").
// All are answered with Range like any well-behaved file server. Faults:
// cut (the body ends half-way), 5xx, 429.
//
// The web API's localization catalogue of the three games names them: per
// game its server regions (Lost Ark's three, Throne and Liberty's two,
// Aion 2's Steam and PURPLE clients), one platform, the languages and a
// font, a published version for every region and one simplified-Chinese
// pack per region whose address is the region's package here (Aion 2's
// Steam region the overwrite package, its PURPLE region the loader). The
// lists and versions are public; the signed-in list of packs needs the
// account's token, as the maker's service does.
#include <span>
#include <tuple>

#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {

namespace {

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [path, content] : files) {
    zip::ZipEntryOptions options;
    (void)writer.add(path, std::as_bytes(std::span(content.data(), content.size())), options);
  }
  (void)writer.finish();
  const auto& bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

LocalizationPackageFiles make_localization_packages() {
  LocalizationPackageFiles out;
  out.packages.push_back({"lostark", "font", "/localization/lostark/font.lpk", "stand-in localized font"});
  out.packages.push_back({"throneAndLiberty", "zip", "/localization/tl/tl_localization.zip",
                          zip_of({{"Content/Localization/Game/zh/Game.locres", "stand-in chinese text"}})});
  out.packages.push_back({"aion2", "loader", "/localization/aion2/loader.zip",
                          zip_of({{"Binaries/Win64/dxgi.dll", "stand-in loader"},
                                  {"Binaries/Win64/cinder.ini", "[cinder]\n"},
                                  {"Content/Paks/pakchunk999999-Windows_999_P.pak", "stand-in loader pak"}})});
  const std::string locale = "stand-in chinese locale pak";
  const std::string manifest =
      R"({"schema":2,"mechanism":"overwrite-files","replacesPlatforms":["steam"],"files":[{"target":)"
      R"("Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak","payload":"files/locale.pak","size":)" +
      std::to_string(locale.size()) + R"(,"sha256":")" + crypto::sha256_hex(locale) + R"(","replaces":[{"size":13,"sha256":")" +
      crypto::sha256_hex("locale pak v1") + R"("}]}]})";
  out.packages.push_back({"aion2", "overwrite", "/localization/aion2/overwrite.zip",
                          zip_of({{"package/manifest.json", manifest}, {"package/files/locale.pak", locale}})});
  // Two locale paks: a game whose first pak moved on to another version
  // is asked first, and the confirmed install writes the second only.
  const std::string second = "stand-in chinese subtitle pak";
  const auto file_of = [](const std::string& target, const std::string& payload, const std::string& content,
                          const std::string& replaced) {
    return R"({"target":")" + target + R"(","payload":")" + payload + R"(","size":)" + std::to_string(content.size()) +
           R"(,"sha256":")" + crypto::sha256_hex(content) + R"(","replaces":[{"size":)" +
           std::to_string(replaced.size()) + R"(,"sha256":")" + crypto::sha256_hex(replaced) + R"("}]})";
  };
  const std::string two =
      R"({"schema":2,"mechanism":"overwrite-files","replacesPlatforms":["steam"],"files":[)" +
      file_of("Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak", "files/locale.pak", locale, "locale pak v1") +
      "," +
      file_of("Content/Paks/L10N/Text/zh-TW/pakchunk4-Windows_0_P.pak", "files/subtitle.pak", second,
              "subtitle pak v1") +
      "]}";
  out.packages.push_back({"aion2", "overwrite-two", "/localization/aion2/overwrite-two.zip",
                          zip_of({{"package/manifest.json", two},
                                  {"package/files/locale.pak", locale},
                                  {"package/files/subtitle.pak", second}})});
  return out;
}

// One game's catalogue: its regions (id, name, key) and, per region, the
// package its pack downloads.
struct GameCatalogue {
  std::string game;
  std::vector<std::tuple<int, std::string, std::string, std::string>> regions;  // id, name, key, package name
};

const std::vector<GameCatalogue>& game_catalogues() {
  static const std::vector<GameCatalogue> catalogues{
      {"lostark", {{1, "美服", "us", "font"}, {2, "俄服", "ru", "font"}, {3, "国服", "cn", "font"}}},
      {"throneAndLiberty", {{1, "国际服", "global", "zip"}, {2, "俄服", "ru", "zip"}}},
      {"aion2", {{21, "Steam 版", "steam", "overwrite"}, {22, "PURPLE 版", "purple", "loader"}}}};
  return catalogues;
}

}  // namespace

const LocalizationPackage* LocalizationPackageFiles::find(std::string_view game, std::string_view name) const {
  for (const auto& p : packages) {
    if (p.game == game && p.name == name) return &p;
  }
  return nullptr;
}

void MakerServices::serve_localization_packages() {
  localization_packages_ = std::make_shared<const LocalizationPackageFiles>(make_localization_packages());
  for (const auto& package : localization_packages_->packages) {
    ServedFile file;
    file.content = std::make_shared<const std::string>(package.content);
    file.etag = "\"l10n-" + std::to_string(package.content.size()) + "\"";
    addresses_.push_back(
        ServedAddress{Endpoint::localization_package, options_.hosts.download, package.path, "localization package"});
    server_->handle(package.path, [this, file](const ServedRequest& request) {
      const Fault f = fault(Endpoint::localization_package);
      if (f == Fault::server_error || f == Fault::too_many_requests) {
        return answer(Endpoint::localization_package, {}, request);
      }
      Reply r = file.serve(request);
      if (f == Fault::cut && (r.status == 200 || r.status == 206)) r.cut_after = (r.end - r.begin) / 2;
      return r;
    });
  }
}

void MakerServices::serve_localization_catalogues(std::string_view token) {
  const std::string& host = options_.hosts.api;
  const std::string download = "https://" + options_.hosts.download;
  for (const auto& catalogue : game_catalogues()) {
    std::string regions;
    std::string packs;
    for (const auto& [id, name, key, package_name] : catalogue.regions) {
      const LocalizationPackage* package = localization_packages_->find(catalogue.game, package_name);
      if (package == nullptr) continue;
      regions += (regions.empty() ? "" : ",") + (R"({"id":)" + std::to_string(id) + R"(,"name":")" + name +
                                                 R"(","key":")" + key + R"("})");
      packs += (packs.empty() ? "" : ",") + (R"({"id":)" + std::to_string(id * 10 + 2) +
                                             R"(,"platformId":1,"fontId":1,"languageId":2,"serverRegionId":)" +
                                             std::to_string(id) + R"(,"downloadURL":")" + download + package->path +
                                             R"("})");
    }
    const std::string base = "/games/" + catalogue.game + "/";
    const auto add = [&](const std::string& what, std::string client, Handler handler) {
      addresses_.push_back(ServedAddress{Endpoint::web_api, host, base + what, std::move(client)});
      server_->handle(base + what, with_page_access(std::move(handler)));
    };
    const auto fixed = [this](std::string body) -> Handler {
      return [this, body = std::move(body)](const ServedRequest& request) {
        Variants v;
        v.body = body;
        return answer(Endpoint::web_api, v, request);
      };
    };
    add("servers/regions", "front end: localization catalogue", fixed(R"({"data":[)" + regions + "]}"));
    add("localization/platforms", "front end: localization catalogue", fixed(R"({"data":[{"id":1,"name":"Steam"}]})"));
    add("localization/languages", "front end: localization catalogue",
        fixed(R"({"data":[{"id":1,"name":"繁體中文"},{"id":2,"name":"简体中文"}]})"));
    add("localization/fonts", "front end: localization catalogue", fixed(R"({"data":[{"id":1,"name":"默认"}]})"));
    add("localization/languagePacks/public", "front end: localization packs", fixed(R"({"data":[)" + packs + "]}"));
    add("localization/languagePacks", "front end: localization packs",
        [this, packs, bearer = std::string(token)](const ServedRequest& request) {
          if (request.header("Authorization") != bearer) return json_reply(401, R"({"code":"UNAUTHORIZED"})");
          Variants v;
          v.body = R"({"data":[)" + packs + "]}";
          return answer(Endpoint::web_api, v, request);
        });
    add("localization/languagePacks/versions/latest", "front end: localization version",
        [this](const ServedRequest& request) {
          const std::string region = query_value(request.target, "serverRegionId");
          if (region.empty() || region.find_first_not_of("0123456789") != std::string::npos) {
            return json_reply(400, R"({"code":"BAD_REQUEST"})");
          }
          Variants v;
          v.body = R"({"data":{"version":"1.0.0","serverRegionId":)" + region +
                   R"(,"releaseAt":1767225600,"summary":"本地测试汉化"}})";
          return answer(Endpoint::web_api, v, request);
        });
  }
}

}  // namespace ridod::testing::maker
