// Feeds arbitrary bytes to the document readers of the content rules: the
// finder rules document and its rows, the strict and lenient JSON readers,
// minisign key and signature texts, signed headers, the page manifest, the
// mods library document, the tools manifest, the mods catalogue, the pack
// manifest, the built-in finder rules and the page package (signed here with a key made
// at start, so the archive checks behind the signature are reached). Every
// path must end in a verdict; nothing may crash or read out of bounds.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "content_rules/builtin_finder_rules.hpp"
#include "content_rules/finder_rules.hpp"
#include "content_rules/json_documents.hpp"
#include "content_rules/minisign.hpp"
#include "content_rules/mods_catalog.hpp"
#include "content_rules/pack_manifest.hpp"
#include "content_rules/page_manifest.hpp"
#include "content_rules/page_package.hpp"
#include "content_rules/release_files.hpp"
#include "content_rules/submitted_documents.hpp"
#include "content_rules/tools_manifest.hpp"

namespace {

using namespace ridod::content_rules;

// The length macro counts the terminating zero that sodium_bin2base64 writes, so the last
// character is cut off: 42 bytes give 57 in the buffer and 56 in the result.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Makes valid minisign signatures for whatever the fuzzer supplies, with a key pair that lives
// only in this process.
struct Signer {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  // Goes into both the public key and each signature line; minisign uses it to match a signature
  // to its key, so the two must agree.
  std::array<std::uint8_t, 8> id{1, 2, 3, 4, 5, 6, 7, 8};
  MinisignKeyInfo info;

  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    // A minisign public key is the two-byte algorithm mark, the 8-byte id and the 32-byte Ed25519
    // key, 42 bytes in all before encoding.
    std::vector<std::uint8_t> key = {'E', 'd'};
    key.insert(key.end(), id.begin(), id.end());
    key.insert(key.end(), pk.begin(), pk.end());
    auto described = describe_minisign_public_key(base64(key));
    if (!described) std::abort();
    info = *described;
  }

  // Builds the four-line signature text: an untrusted comment, the signature, the trusted comment
  // and the global signature.
  std::string sign(std::span<const std::uint8_t> data, std::string_view file) const {
    std::array<std::uint8_t, 64> digest{};
    // The mark "ED" below stands for the prehashed form, in which the 64-byte BLAKE2b digest is
    // signed instead of the data itself.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    const std::string comment = "file:" + std::string(file);
    // The global signature covers the raw signature followed by the comment text without its
    // "trusted comment: " prefix; including the prefix would make it invalid.
    std::vector<std::uint8_t> global_input(sig.begin(), sig.end());
    global_input.insert(global_input.end(), comment.begin(), comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk.data());
    std::vector<std::uint8_t> line = {'E', 'D'};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    return "untrusted comment: fuzz\n" + base64(line) + "\ntrusted comment: " + comment + "\n" +
           base64(std::vector<std::uint8_t>(global.begin(), global.end())) + "\n";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Created at the first input and reused, which spares a key generation per input.
  static const Signer signer;
  // The first byte is read as the selector, so an empty input has to leave here; a single byte
  // gives the readers an empty text.
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  // The flags share the selector byte with the case choice. For example, 0x17 is 23: 23 % 9 picks
  // case 5 with only the first flag set. Every flag combination can still meet every case, because
  // the low four bits span 16 consecutive values.
  const ManifestPolicy policy{(selector & 0x10) != 0, (selector & 0x20) != 0, (selector & 0x40) != 0};
  switch (selector % 9) {
    case 0: {
      (void)parse_finder_rules_document(text);
      // Rows are checked only when the bytes parse as JSON, and one value then goes through both
      // settings of the row check.
      auto value = parse_json_value_bytes(text);
      if (value) {
        (void)check_finder_rule_row(*value, true);
        (void)check_finder_rule_row(*value, false);
        (void)read_page_manifest_value(*value);
      }
      break;
    }
    // The same bytes serve as the signed file and as its signature text in the verify call.
    case 1: {
      (void)parse_minisign_public_key(text);
      (void)describe_minisign_public_key(text);
      (void)decode_minisign_signature(text);
      (void)verify_minisign_file_signature(signer.info.key, "page.zip", bytes, text);
      break;
    }
    case 2:
      (void)check_signed_header(text, "game.json", delivery_game_description, "lostark", signer.info.key_id);
      (void)parse_json_strict_bytes(text);
      break;
    // Signing the input on the spot lets arbitrary bytes carry a valid signature, so mutations can
    // exercise the document checks rather than stop at the signature.
    case 3:
      (void)check_mods_library_document(bytes, signer.sign(bytes, "library.json"), signer.info, "lostark", 1);
      break;
    case 4:
      (void)check_submitted_game_envelope(bytes, signer.sign(bytes, "game.json"), signer.info, "lostark");
      break;
    case 5:
      (void)parse_tools_manifest(text, policy);
      break;
    case 6:
      (void)parse_mods_catalog(text, "gta6", policy);
      break;
    case 7:
      (void)parse_pack_manifest(text, "2.10.4");
      (void)read_builtin_finder_rules(text);
      break;
    // Takes the one remaining remainder, 8; a new case needs the modulus raised as well, or it
    // would never be chosen.
    default:
      (void)check_page_package(bytes, signer.sign(bytes, "page.zip"), signer.info, "lostark");
      break;
  }
  return 0;
}
