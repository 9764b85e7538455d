// The signed community-mods catalogue the stand-in publishes for "pbz", in
// both layouts ("mods/v2/pbz/catalog.json" and "mods/v1/pbz/catalog.json",
// each with its ".minisig"), and the pictures its items name. The two
// documents hold the same items, each at the addresses of its series: in
// the first, packages at "/mods/files/<id>/<version>/<id>-<version>.zip"
// and pictures at "/mods/images/<id>/<sha256>.<type>"; in the second,
// packages at "/mods/v2/files/<id>/<sha256>.zip" and every picture at
// "/mods/v2/images/<id>/<sha256>.webp" (that series takes webp only: a
// jpg or png picture is stated as webp there, its bytes unchanged).
//
// The items:
//   lantern-lights  two pictures served as stated: a webp and a jpg (with
//                   StoreArt::decodable, a PNG and a JPEG that decode:
//                   the stand-in's store art)
//   harbor-helper   takes the id of the stand-in's tool (dropped by the
//                   program when it knows that tool)
//   future-tweaks   needs program 2.10.5
//   picture-faults  pictures that must never be served: 0 answers 302 to
//                   lantern-lights' first picture, 1 answers 404, 2 is one
//                   byte over 2 MiB without Content-Length (the first
//                   2 MiB are what the catalogue states), 3 the same with
//                   its Content-Length
// Every item needs the runtime "ue4ss" 3.0.1 for "pbz".
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ridod::testing::maker {

enum class ModsCatalogueLayouts : std::uint8_t { both, v1_only, none };

struct ModsCatalogueFiles {
  // The first series' document and signature (also what an older version
  // left behind as its copy), then the second's.
  std::string text;
  std::string signature;
  std::string v2_text;
  std::string v2_signature;
  // Picture address (of either series) -> the bytes the catalogue states for it.
  std::map<std::string, std::string> pictures;
};

// The bytes of lantern-lights' second picture (a jpg).
inline std::string lantern_jpg_bytes() {
  return std::string("\xFF\xD8\xFF\xE0", 4) + "lantern picture two" + std::string("\xFF\xD9", 2);
}

inline constexpr const char* mods_catalogue_runtime_id = "ue4ss";
inline constexpr const char* mods_catalogue_runtime_version = "3.0.1";

}  // namespace ridod::testing::maker
