// The localization packages of Lost Ark, Throne and Liberty and Aion 2 on
// the download service: the Lost Ark font, a Throne and Liberty package
// rooted at "Content/", an Aion 2 loader package, an Aion 2 overwrite
// package made for the Steam game whose locale pak holds "locale pak v1",
// and one of two locale paks (the second replacing "subtitle pak v1").
// All are answered with Range like any well-behaved file server. Faults:
// cut (the body ends half-way), 5xx, 429.
#include <span>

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

}  // namespace ridod::testing::maker
