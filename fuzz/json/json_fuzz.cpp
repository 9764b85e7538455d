// Feeds arbitrary bytes to the parser, the typed text readers, and the
// value readers of the request envelopes; every path must end in a value or
// an error, and whatever reads must write and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/block_requests.hpp"

namespace {

using namespace ridod;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::from_text<json::Value>(text);
  if (value) {
    const std::string written = json::to_canonical_text(*value);
    auto again = json::from_text<json::Value>(written);
    check(again.has_value());
    check(json::to_canonical_text(*again) == written);
    (void)json::from_value<payload::PreferencesRequest>(*value);
    (void)json::from_value<payload::CacheCall>(*value);
    (void)json::from_value<payload::Form>(*value);
    (void)json::from_buffered_value<payload::LibraryRead>(*value);
  }

  auto form = json::from_text<payload::Form>(text);
  if (form) {
    auto written = json::to_json_text(*form);
    check(written.has_value());
    auto back = json::from_text<payload::Form>(*written);
    check(back.has_value() && *back == *form);
  }
  (void)json::from_text<std::vector<payload::BlockArtifactType>>(text);
  (void)json::from_text<std::map<std::string, std::vector<std::int64_t>>>(text);
  (void)json::from_text<payload::CacheCall>(text);
  return 0;
}
