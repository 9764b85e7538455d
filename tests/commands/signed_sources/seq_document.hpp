// A small signed document for the store and refresh tests: any JSON object
// with an unsigned "seq", checked with the key set of the layout.
#pragma once

#include "commands/signed_sources/signed_sources.hpp"
#include "core/json/json.hpp"

namespace ridod::signed_sources::testing_support {

struct SeqDocument {
  std::uint64_t seq = 0;
  std::string note;
};

inline const json::RecordForm<SeqDocument>& json_record(json::Tag<SeqDocument>) {
  static const auto declared =
      json::RecordForm<SeqDocument>("SeqDocument", json::Casing::camel, json::UnknownKeys::skip)
          .field("seq", &SeqDocument::seq)
          .field("note", &SeqDocument::note, {.defaulted = true});
  return declared;
}

inline std::string seq_document(std::uint64_t seq, std::string_view note = "n") {
  return R"({"seq":)" + std::to_string(seq) + R"(,"note":")" + std::string(note) + R"("})";
}

// Verifies with the layout's key set, then reads the document.
inline SignedVerifier seq_verifier() {
  return [](std::string_view raw, std::string_view signature, CacheLayout layout)
             -> SignedResult<VerifiedDocument> {
    if (!verify_signed_pair(verify_signed_tools_manifest_keys(layout), Signed{std::string(raw), std::string(signature)})) {
      return fail(SignedSourceErrorKind::signature);
    }
    auto doc = json::from_text<SeqDocument>(raw);
    if (!doc) return fail(SignedSourceErrorKind::schema);
    const auto seq = doc->seq;
    return make_verified(std::move(*doc), seq);
  };
}

}  // namespace ridod::signed_sources::testing_support
