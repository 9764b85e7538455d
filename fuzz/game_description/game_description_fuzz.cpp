// Feeds arbitrary bytes to the game description readers: from text (with
// the validation behind it) and from a parsed value with located failures,
// and the value-domain and artifact readers. Every path must end in a
// verdict; and a text that reads must read to the same description from
// its parsed value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content_rules/game_description/description_reader.hpp"
#include "content_rules/game_description/description_rules.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "content_rules/game_description/value_domain.hpp"
#include "content_rules/json_documents.hpp"

using namespace ridod::content_rules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto from_text = parse_game_description(bytes);
  (void)parse_and_validate_game_description(bytes);

  auto parsed = parse_json_strict_bytes(bytes);
  if (!parsed) return 0;
  auto from_value = read_game_description_value(*parsed);
  if (from_text) {
    if (!from_value || !(*from_value == *from_text)) std::abort();
    (void)validate_game_description(std::move(*from_value));
  }
  if (auto domain = read_value_domain_value(*parsed)) {
    const bool valid = is_valid_domain(*domain, false);
    (void)domain_accepts(*domain, *parsed, KeyNames::any_name());
    (void)valid;
  }
  if (auto artifact = read_download_artifact_value(*parsed)) (void)find_invalid_download_artifact_field(*artifact);
  (void)read_version_save_sync_value(*parsed);
  return 0;
}
