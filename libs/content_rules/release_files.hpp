// What the block release checks share: their one error form, the signature
// check of one release file, and the signed header that game.json and the
// page package's manifest.json carry at their top level.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "content_rules/json_documents.hpp"
#include "content_rules/minisign.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

// Where the problem is ("page.zip/manifest.json.files[2].sha256") and the
// text shown to the user unchanged. Every check returns the first one.
struct SubmissionFieldError {
  std::string path;
  std::string message;

  SubmissionFieldError(std::string path_text, std::string message_text)
      : path(std::move(path_text)), message(std::move(message_text)) {}
  // From a record reader's failure, joined to the document's label.
  static SubmissionFieldError from_reader(std::string_view label, const JsonReadFailure& failure);

  friend bool operator==(const SubmissionFieldError&, const SubmissionFieldError&) = default;
};

template <class T>
using SubmissionResult = Result<T, SubmissionFieldError>;

inline constexpr std::string_view delivery_page_package = "page-package";
inline constexpr std::string_view delivery_game_description = "game-description";

struct Header {
  std::uint64_t schema = 0;
  std::string type;
  std::string game_key;
  std::string version;
  std::uint64_t seq = 0;
  std::string key_id;
  std::string min_lanternhall_version;
};

struct SignedDocument {
  Header header;
  json::Object body;  // the document without the seven header keys
};

// A prehashed minisign signature by the release key whose trusted comment
// holds exactly one "file:" field equal to `file_name`.
Result<void, SubmissionFieldError> verify_release_file_signature(std::string_view file_name,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  std::string_view signature_text,
                                                                  const MinisignKeyInfo& release_key);

// Strictly parsed object with a valid header for this delivery kind, game
// and release key.
SubmissionResult<SignedDocument> check_signed_header(std::string_view bytes, std::string_view label,
                                                     std::string_view delivery_kind,
                                                     std::string_view expected_game_key,
                                                     std::string_view release_key_id);

// The highest sequence number the submission documents accept.
using json::max_safe_integer;

}  // namespace ridod::content_rules
