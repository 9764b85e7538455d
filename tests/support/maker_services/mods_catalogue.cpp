// The stand-in's community-mods catalogue and its pictures. With the
// control address on, a POST of "/__maker/mods-catalogue?newer=<mod id>"
// publishes the catalogue again under the next sequence, in the series it
// is published in, with that mod at `mod_package_newer_version` and its
// package for that release served, as when the mod's maker ships an
// update; the program holds it once it loads the catalogue again.
#include "support/maker_services/maker_services.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "commands/signed_sources/signed_sources.hpp"
#include "core/crypto/sha256.hpp"
#include "support/maker_services/mod_packages.hpp"

namespace ridod::testing::maker {
namespace {

// The size stated for the two overlong pictures, 2 MiB; their handlers send one byte more.
constexpr std::uint64_t picture_cap = 2097152;

struct Picture {
  std::string extension;
  std::string bytes;  // what the catalogue states
};

using signed_sources::CacheLayout;

// A picture's address in a catalogue series: the second takes webp only,
// so there every picture is stated as one (its bytes stay what they are).
std::string picture_url(const std::string& host, const std::string& id, const Picture& p, CacheLayout layout) {
  // The digest in the path ties an address to its bytes: changed bytes move the picture, and equal
  // bytes under one id and extension share one address.
  if (layout == CacheLayout::v2) return "https://" + host + "/mods/v2/images/" + id + "/" + crypto::sha256_hex(p.bytes) + ".webp";
  return "https://" + host + "/mods/images/" + id + "/" + crypto::sha256_hex(p.bytes) + "." + p.extension;
}

// Digest and size come from the picture's stated bytes, while width and height are fixed and say
// nothing about them.
std::string image_member(const std::string& url, const Picture& p) {
  return R"({"url":")" + url + R"(","sha256":")" + crypto::sha256_hex(p.bytes) + R"(","size":)" +
         std::to_string(p.bytes.size()) + R"(,"width":640,"height":360})";
}

// One item of the catalogue as JSON. `images` is a finished, comma-joined list, and `extra` is
// either empty or starts with its own comma, as it follows the closing bracket of the images. The
// strings go in unescaped, so none may hold a quote or a backslash.
std::string entry_text(const std::string& host, const std::string& id, const std::string& folder,
                       const std::string& images, const std::string& extra, ModPackageSize size,
                       const std::string& newer, CacheLayout layout) {
  // An empty `newer` equals no id, which leaves every item at the default version.
  const std::string version = id == newer ? mod_package_newer_version : mod_package_version;
  // Built here a second time rather than taken from the served file; digests and sizes agree
  // because serve_mod_package passes the same id, size and version.
  const auto package = make_mod_package(id, size, version);
  const std::string zip_sha = crypto::sha256_hex(package.zip);
  const std::string zip_size = std::to_string(package.zip.size());
  const std::string package_url = layout == CacheLayout::v2
                                      ? "https://" + host + "/mods/v2/files/" + id + "/" + zip_sha + ".zip"
                                      : "https://" + host + "/mods/files/" + id + "/" + version + "/" + id + "-" + version + ".zip";
  // The upstream version is the release without its last part: "1.2.0" gives "1.2", "1.3.0" gives
  // "1.3". The upstream and the delivery artifact state the same digest and size, as both describe
  // the one ZIP.
  return R"({"id":")" + id + R"(","game":"pbz","name":")" + id + R"(","summary":"灯火更亮","featured":)" +
         (id == "lantern-lights" ? "1" : "5") + R"(,"category":"mod","version":")" + version +
         R"(","upstream":{"provider":"Harborlog","pageUrl":"https://mods.example.org/)" + id +
         R"(","version":")" + version.substr(0, version.rfind('.')) + R"(","authors":["Tess"],"permissionEvidenceRef":"evidence-)" + id +
         R"(","updatedAt":"2026-01-04"},"distribution":{"mode":"mirror","originalUrl":"https://mods.example.org/)" + id +
         R"(/file"},"upstreamArtifact":{"fileName":")" + id + R"(.zip","sha256":")" + zip_sha +
         R"(","size":)" + zip_size + R"(},"deliveryArtifact":{"url":")" + package_url + R"(","sha256":")" + zip_sha +
         R"(","size":)" + zip_size + R"(},"carrier":"ue4ss_lua","install":{"adapterId":"ue4ss-mods","source":"","modFolder":")" +
         folder + R"(","files":[{"path":"Scripts/main.lua","sha256":")" + crypto::sha256_hex(package.main_lua) +
         R"(","size":)" + std::to_string(package.main_lua.size()) + R"(}]},"runtimeRequirements":[{"id":"ue4ss","version":"3.0.1"}],"builds":["19000001"],"images":[)" +
         images + "]" + extra + "}";
}

// The registered type for "jpg" is image/jpeg, so that extension can't simply be appended as the
// others are.
Reply picture_reply(const std::string& bytes, const std::string& extension) {
  Reply r;
  r.headers.emplace_back("Content-Type", extension == "jpg" ? "image/jpeg" : "image/" + extension);
  r.body = bytes;
  return r;
}

// Pictures a web view decodes, for a stand-in that serves every picture
// whole (StoreArt::decodable): the store art's PNG and JPEG.
struct DecodablePictures {
  std::string png;
  std::string jpeg;
};

// The catalogue's pictures at the addresses of one series, the same bytes
// in every catalogue the stand-in publishes. With decodable pictures the
// first two are real ones a web view draws (the PNG in place of the webp,
// whose stated bytes are a header only); the faults of picture-faults stay.
struct CataloguePictures {
  // The length 16 is given because the literal holds zero bytes, at which a plain conversion would
  // stop: 4 for RIFF, 4 for the size field and 8 for "WEBPVP8 ".
  Picture webp{"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + "lantern picture one"};
  Picture jpg{"jpg", lantern_jpg_bytes()};
  Picture moved{"png", std::string("\x89PNG\r\n\x1a\n", 8) + "moved picture"};
  Picture missing{"png", std::string("\x89PNG\r\n\x1a\n", 8) + "missing picture"};
  Picture long_body;
  Picture long_length;
  std::string webp_url, jpg_url, helper_url, future_url, moved_url, missing_url, long_body_url, long_length_url;

  // The order matters: the addresses carry digests, so every picture needs its final bytes before
  // the first picture_url call.
  CataloguePictures(const std::string& host, const std::optional<DecodablePictures>& decodable, CacheLayout layout) {
    if (decodable) {
      webp = Picture{"png", decodable->png};
      jpg = Picture{"jpg", decodable->jpeg};
    }
    long_body = Picture{"png", std::string(picture_cap, 'p')};
    // Only the PNG signature is real, the rest is filler; replacing eight bytes by eight keeps the
    // length at the cap.
    long_body.bytes.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
    long_length = long_body;
    // One changed byte, the first after the signature, gives this picture its own digest. With
    // equal bytes both overlong pictures would share one address, and so one handler.
    long_length.bytes[8] = 'q';
    webp_url = picture_url(host, "lantern-lights", webp, layout);
    jpg_url = picture_url(host, "lantern-lights", jpg, layout);
    // The next two pictures reuse lantern-lights' first picture; only the id in the address
    // differs.
    helper_url = picture_url(host, "harbor-helper", webp, layout);
    future_url = picture_url(host, "future-tweaks", webp, layout);
    moved_url = picture_url(host, "picture-faults", moved, layout);
    missing_url = picture_url(host, "picture-faults", missing, layout);
    long_body_url = picture_url(host, "picture-faults", long_body, layout);
    long_length_url = picture_url(host, "picture-faults", long_length, layout);
  }
};

// The signed document: its items, `newer` (a mod id or empty) at the newer release.
std::string stand_in_mods_catalogue_text(const std::string& host, const CataloguePictures& p, std::uint64_t seq,
                                         ModPackageSize size, bool required_dependency, const std::string& newer,
                                         CacheLayout layout) {
  // The position of an item's images counts, as the faults of picture-faults are told apart by it:
  // moved, missing, then the two overlong ones. The required dependency makes lantern-lights
  // depend on picture-faults at the default version.
  const std::string mods =
      entry_text(host, "lantern-lights", "LanternLights",
                 image_member(p.webp_url, p.webp) + "," + image_member(p.jpg_url, p.jpg),
                 std::string(R"(,"minLanternhall":"2.10.4")") +
                     (required_dependency
                          ? R"(,"dependencies":[{"modId":"picture-faults","version":")" + std::string(mod_package_version) +
                                R"(","kind":"required"}])"
                          : std::string()),
                 size, newer, layout) +
      "," + entry_text(host, "harbor-helper", "HarborHelper", image_member(p.helper_url, p.webp), "", size, newer, layout) +
      "," +
      entry_text(host, "future-tweaks", "FutureTweaks", image_member(p.future_url, p.webp),
                 R"(,"minLanternhall":"2.10.5")", size, newer, layout) +
      "," +
      entry_text(host, "picture-faults", "PictureFaults",
                 image_member(p.moved_url, p.moved) + "," + image_member(p.missing_url, p.missing) + "," +
                     image_member(p.long_body_url, p.long_body) + "," + image_member(p.long_length_url, p.long_length),
                 "", size, newer, layout);
  return R"({"kind":"ridod.mods-catalog","schema":1,"game":"pbz","seq":)" + std::to_string(seq) +
         R"(,"issuedAt":"2026-01-05T08:00:00Z","mods":[)" + mods + "]}";
}

std::optional<DecodablePictures> decodable_pictures(StoreArt art, const std::string& png, const std::string& jpeg) {
  if (art != StoreArt::decodable) return std::nullopt;
  return DecodablePictures{png, jpeg};
}

// `both` covers either layout, `v1_only` just the first, and `none` falls through to false.
bool publishes(ModsCatalogueLayouts layouts, CacheLayout layout) {
  return layouts == ModsCatalogueLayouts::both || (layouts == ModsCatalogueLayouts::v1_only && layout == CacheLayout::v1);
}

// The path comes from the program's own address function, so it follows a change made there.
std::string catalogue_path(CacheLayout layout) {
  const auto url = signed_sources::remote_source_url(
      signed_sources::SignedSourceKind{signed_sources::SignedSourceKindTag::catalog, "pbz"}, layout, false);
  return url.substr(url.find('/', 8));
}

}  // namespace

void MakerServices::serve_mods_catalogue(std::uint64_t seq) {
  const std::string& host = options_.hosts.download;
  auto files = std::make_shared<ModsCatalogueFiles>();
  const auto decodable = decodable_pictures(options_.store_art, store_art_png_, store_art_jpeg_);
  const auto path_of = [](const std::string& u) { return u.substr(u.find('/', 8)); };
  // Records the picture's address and sets its handler behind the fault check, so an active fault
  // replaces even the replies of picture-faults.
  const auto add = [&](const std::string& url, Handler handler) {
    addresses_.push_back(ServedAddress{Endpoint::mods_image, host, path_of(url), "mods_catalog_image"});
    server_->handle(path_of(url), [this, handler = std::move(handler)](const ServedRequest& request) {
      const Fault f = fault(Endpoint::mods_image);
      if (f == Fault::none) return handler(request);
      Variants failing;
      return answer(Endpoint::mods_image, failing, request);
    });
  };

  // Each series its own document, its items at that series' addresses;
  // the pictures of both are served whichever series is published.
  for (const auto layout : {CacheLayout::v2, CacheLayout::v1}) {
    // Lives for one turn of the loop, while the handlers run later; each of them therefore
    // captures copies of what it needs.
    const CataloguePictures p(host, decodable, layout);
    std::string text =
        stand_in_mods_catalogue_text(host, p, seq, options_.mod_package_size, options_.mod_required_dependency, "", layout);
    // The signature covers the exact text, so the text must not be changed after this.
    std::string signature = options_.maker_key->sign(text, "mods catalog");
    if (publishes(options_.mods_catalogue, layout)) {
      // Has to come before the moves below, which empty both strings into `files`. An unpublished
      // series skips this but still lands in `files`.
      serve_signed_pair(Endpoint::mods_catalogue, host, catalogue_path(layout), "mods_catalog_load", text, signature);
    }
    (layout == CacheLayout::v2 ? files->v2_text : files->text) = std::move(text);
    (layout == CacheLayout::v2 ? files->v2_signature : files->signature) = std::move(signature);
    // These are the stated bytes, without the extra byte the overlong pictures are served with.
    // The moved and missing pictures have entries too, though their addresses never send those
    // bytes.
    files->pictures.insert({{p.webp_url, p.webp.bytes},           {p.jpg_url, p.jpg.bytes},
                            {p.helper_url, p.webp.bytes},         {p.future_url, p.webp.bytes},
                            {p.moved_url, p.moved.bytes},         {p.missing_url, p.missing.bytes},
                            {p.long_body_url, p.long_body.bytes}, {p.long_length_url, p.long_length.bytes}});

    for (const auto& [url, picture] : {std::pair{p.webp_url, p.webp}, std::pair{p.jpg_url, p.jpg},
                                       std::pair{p.helper_url, p.webp}, std::pair{p.future_url, p.webp}}) {
      add(url, [bytes = picture.bytes, extension = picture.extension](const ServedRequest&) {
        return picture_reply(bytes, extension);
      });
    }
    // The target answers with a picture, but its bytes don't match the digest stated for this one,
    // so following the redirect still gives wrong content.
    add(p.moved_url, [webp_url = p.webp_url](const ServedRequest&) {
      Reply r;
      r.status = 302;
      r.headers.emplace_back("Location", webp_url);
      return r;
    });
    add(p.missing_url, [](const ServedRequest&) {
      Reply r;
      r.status = 404;
      r.body = "not found";
      return r;
    });
    // 2097153 bytes, of which the first 2097152 match the stated digest. With no length announced,
    // a reader finds the excess only by counting, and one that stops at the stated size would take
    // the picture as good.
    add(p.long_body_url, [bytes = p.long_body.bytes + "x"](const ServedRequest&) {
      Reply r = picture_reply(bytes, "png");
      r.content_length = false;
      return r;
    });
    // Here the announced length already exceeds the stated size, so a reader can refuse before the
    // body. The fault is in the length, not in the leading bytes.
    add(p.long_length_url, [bytes = p.long_length.bytes + "x"](const ServedRequest&) { return picture_reply(bytes, "png"); });
  }
  // Set once both series are filled in, so the shared record is complete.
  mods_catalogue_ = files;
  if (options_.control) serve_mods_catalogue_control(seq);
}

// Sets the control handler. Publishing through it changes what the server answers, but not
// mods_catalogue_, which keeps the documents of the first publication.
void MakerServices::serve_mods_catalogue_control(std::uint64_t seq) {
  // The count must outlive this call, and an atomic can't be copied; copies of the shared pointer
  // all lead to the same count. It starts at the sequence already published.
  auto next_seq = std::make_shared<std::atomic<std::uint64_t>>(seq);
  server_->handle("/__maker/mods-catalogue", [this, next_seq](const ServedRequest& request) {
    const std::string newer = query_value(request.target, "newer");
    static constexpr std::array<std::string_view, 4> known{"lantern-lights", "harbor-helper", "future-tweaks",
                                                            "picture-faults"};
    // The name goes unescaped into JSON and paths, so only the listed ids pass. A refused request
    // returns before the count is raised and leaves the catalogue as it was.
    if (request.method != "POST" || std::find(known.begin(), known.end(), newer) == known.end()) {
      return json_reply(400, R"({"ok":false})");
    }
    const std::string& host = options_.hosts.download;
    // The package comes before the catalogue that names it, so a program loading the new catalogue
    // at once finds the download there.
    serve_mod_package(newer, mod_package_newer_version, ModPackageAddress::added_later);
    // Raised once per request and shared by both series: starting at 7, the first request
    // publishes 8 and the next 9. Just the mod named in this request is at the newer release, so a
    // later request for another mod states the earlier one at the default version again.
    const std::uint64_t seq = ++*next_seq;
    for (const auto layout : {CacheLayout::v2, CacheLayout::v1}) {
      if (!publishes(options_.mods_catalogue, layout)) continue;
      Variants doc;
      // The same inputs give the same picture addresses as before, so the picture handlers set by
      // serve_mods_catalogue still fit and none are added.
      const CataloguePictures pictures(host, decodable_pictures(options_.store_art, store_art_png_, store_art_jpeg_),
                                       layout);
      doc.body = stand_in_mods_catalogue_text(host, pictures, seq, options_.mod_package_size,
                                              options_.mod_required_dependency, newer, layout);
      Variants sig;
      // Signed while the body is still in `doc`, which is moved from below.
      sig.body = options_.maker_key->sign(doc.body, "mods catalog");
      sig.content_type = "text/plain";
      // A signature by another key over the same body: well formed, but not the maker's.
      sig.bad_signature = stranger_.sign(doc.body, "timestamp:1760000000");
      // Held as shared constants, so the handlers can keep them after this request ends.
      auto shared_doc = std::make_shared<const Variants>(std::move(doc));
      auto shared_sig = std::make_shared<const Variants>(std::move(sig));
      const std::string path = catalogue_path(layout);
      // serve_mods_catalogue has already set a handler on this path; publishing again relies on
      // the later one taking its place.
      server_->handle(path, [this, shared_doc](const ServedRequest& r) {
        return answer(Endpoint::mods_catalogue, *shared_doc, r);
      });
      server_->handle(path + ".minisig", [this, shared_sig](const ServedRequest& r) {
        return answer(Endpoint::mods_catalogue, *shared_sig, r);
      });
    }
    // Sent after the new handlers are set, so a caller that waits for this reply can load the new
    // catalogue straight away.
    return json_reply(200, R"({"ok":true})");
  });
}

}  // namespace ridod::testing::maker
