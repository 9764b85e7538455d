// The stand-in's community-mods catalogue and its pictures.
#include "support/maker_services/maker_services.hpp"

#include "commands/signed_sources/signed_sources.hpp"
#include "core/crypto/sha256.hpp"
#include "support/maker_services/mod_packages.hpp"

namespace ridod::testing::maker {
namespace {

constexpr std::uint64_t picture_cap = 2097152;

struct Picture {
  std::string extension;
  std::string bytes;  // what the catalogue states
};

std::string picture_url(const std::string& host, const std::string& id, const Picture& p) {
  return "https://" + host + "/mods/images/" + id + "/" + crypto::sha256_hex(p.bytes) + "." + p.extension;
}

std::string image_member(const std::string& url, const Picture& p) {
  return R"({"url":")" + url + R"(","sha256":")" + crypto::sha256_hex(p.bytes) + R"(","size":)" +
         std::to_string(p.bytes.size()) + R"(,"width":640,"height":360})";
}

std::string entry_text(const std::string& host, const std::string& id, const std::string& folder,
                       const std::string& images, const std::string& extra, ModPackageSize size) {
  const std::string version = mod_package_version;
  const auto package = make_mod_package(id, size);
  const std::string zip_sha = crypto::sha256_hex(package.zip);
  const std::string zip_size = std::to_string(package.zip.size());
  return R"({"id":")" + id + R"(","game":"pbz","name":")" + id + R"(","summary":"灯火更亮","featured":)" +
         (id == "lantern-lights" ? "1" : "5") + R"(,"category":"mod","version":")" + version +
         R"(","upstream":{"provider":"Harborlog","pageUrl":"https://mods.example.org/)" + id +
         R"(","version":"1.2","authors":["Tess"],"permissionEvidenceRef":"evidence-)" + id +
         R"(","updatedAt":"2026-01-04"},"distribution":{"mode":"mirror","originalUrl":"https://mods.example.org/)" + id +
         R"(/file"},"upstreamArtifact":{"fileName":")" + id + R"(.zip","sha256":")" + zip_sha +
         R"(","size":)" + zip_size + R"(},"deliveryArtifact":{"url":"https://)" + host + "/mods/files/" + id + "/" + version + "/" + id +
         "-" + version + R"(.zip","sha256":")" + zip_sha +
         R"(","size":)" + zip_size + R"(},"carrier":"ue4ss_lua","install":{"adapterId":"ue4ss-mods","source":"","modFolder":")" +
         folder + R"(","files":[{"path":"Scripts/main.lua","sha256":")" + crypto::sha256_hex(package.main_lua) +
         R"(","size":)" + std::to_string(package.main_lua.size()) + R"(}]},"runtimeRequirements":[{"id":"ue4ss","version":"3.0.1"}],"builds":["19000001"],"images":[)" +
         images + "]" + extra + "}";
}

Reply picture_reply(const std::string& bytes, const std::string& extension) {
  Reply r;
  r.headers.emplace_back("Content-Type", extension == "jpg" ? "image/jpeg" : "image/" + extension);
  r.body = bytes;
  return r;
}

}  // namespace

void MakerServices::serve_mods_catalogue(std::uint64_t seq) {
  const std::string& host = options_.hosts.download;
  auto files = std::make_shared<ModsCatalogueFiles>();

  const Picture webp{"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + "lantern picture one"};
  const Picture jpg{"jpg", lantern_jpg_bytes()};
  const std::string webp_url = picture_url(host, "lantern-lights", webp);
  const std::string jpg_url = picture_url(host, "lantern-lights", jpg);

  const Picture moved{"png", std::string("\x89PNG\r\n\x1a\n", 8) + "moved picture"};
  const Picture missing{"png", std::string("\x89PNG\r\n\x1a\n", 8) + "missing picture"};
  Picture long_body{"png", std::string(picture_cap, 'p')};
  long_body.bytes.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
  Picture long_length = long_body;
  long_length.bytes[8] = 'q';
  const std::string helper_url = picture_url(host, "harbor-helper", webp);
  const std::string future_url = picture_url(host, "future-tweaks", webp);
  const std::string moved_url = picture_url(host, "picture-faults", moved);
  const std::string missing_url = picture_url(host, "picture-faults", missing);
  const std::string long_body_url = picture_url(host, "picture-faults", long_body);
  const std::string long_length_url = picture_url(host, "picture-faults", long_length);

  const ModPackageSize size = options_.mod_package_size;
  const std::string mods =
      entry_text(host, "lantern-lights", "LanternLights", image_member(webp_url, webp) + "," + image_member(jpg_url, jpg),
                 std::string(R"(,"minLanternhall":"2.10.4")") +
                     (options_.mod_required_dependency
                          ? R"(,"dependencies":[{"modId":"picture-faults","version":")" + std::string(mod_package_version) +
                                R"(","kind":"required"}])"
                          : std::string()),
                 size) +
      "," + entry_text(host, "harbor-helper", "HarborHelper", image_member(helper_url, webp), "", size) + "," +
      entry_text(host, "future-tweaks", "FutureTweaks", image_member(future_url, webp), R"(,"minLanternhall":"2.10.5")", size) +
      "," +
      entry_text(host, "picture-faults", "PictureFaults",
                 image_member(moved_url, moved) + "," + image_member(missing_url, missing) + "," +
                     image_member(long_body_url, long_body) + "," + image_member(long_length_url, long_length),
                 "", size);
  files->text = R"({"kind":"ridod.mods-catalog","schema":1,"game":"pbz","seq":)" + std::to_string(seq) +
                R"(,"issuedAt":"2026-01-05T08:00:00Z","mods":[)" + mods + "]}";
  files->signature = options_.maker_key->sign(files->text, "mods catalog");
  files->pictures = {{webp_url, webp.bytes},           {jpg_url, jpg.bytes},
                     {helper_url, webp.bytes},         {future_url, webp.bytes},
                     {moved_url, moved.bytes},         {missing_url, missing.bytes},
                     {long_body_url, long_body.bytes}, {long_length_url, long_length.bytes}};
  mods_catalogue_ = files;

  using signed_sources::CacheLayout;
  const auto path_of = [](const std::string& u) { return u.substr(u.find('/', 8)); };
  for (const auto layout : {CacheLayout::v2, CacheLayout::v1}) {
    const bool publish = options_.mods_catalogue == ModsCatalogueLayouts::both ||
                         (options_.mods_catalogue == ModsCatalogueLayouts::v1_only && layout == CacheLayout::v1);
    if (!publish) continue;
    const auto url = signed_sources::remote_source_url(
        signed_sources::SignedSourceKind{signed_sources::SignedSourceKindTag::catalog, "pbz"}, layout, false);
    serve_signed_pair(Endpoint::mods_catalogue, host, path_of(url), "mods_catalog_load", files->text,
                      files->signature);
  }

  const auto add = [&](const std::string& url, Handler handler) {
    addresses_.push_back(ServedAddress{Endpoint::mods_image, host, path_of(url), "mods_catalog_image"});
    server_->handle(path_of(url), [this, handler = std::move(handler)](const ServedRequest& request) {
      const Fault f = fault(Endpoint::mods_image);
      if (f == Fault::none) return handler(request);
      Variants failing;
      return answer(Endpoint::mods_image, failing, request);
    });
  };
  for (const auto& [url, picture] : {std::pair{webp_url, webp}, std::pair{jpg_url, jpg}, std::pair{helper_url, webp},
                                     std::pair{future_url, webp}}) {
    add(url, [bytes = picture.bytes, extension = picture.extension](const ServedRequest&) {
      return picture_reply(bytes, extension);
    });
  }
  add(moved_url, [webp_url](const ServedRequest&) {
    Reply r;
    r.status = 302;
    r.headers.emplace_back("Location", webp_url);
    return r;
  });
  add(missing_url, [](const ServedRequest&) {
    Reply r;
    r.status = 404;
    r.body = "not found";
    return r;
  });
  add(long_body_url, [bytes = long_body.bytes + "x"](const ServedRequest&) {
    Reply r = picture_reply(bytes, "png");
    r.content_length = false;
    return r;
  });
  add(long_length_url, [bytes = long_length.bytes + "x"](const ServedRequest&) { return picture_reply(bytes, "png"); });
}

}  // namespace ridod::testing::maker
