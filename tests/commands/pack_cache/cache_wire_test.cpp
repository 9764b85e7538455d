// The forms of the cache commands' answers, as the front end's tests fake
// them: written here by the cache areas' own writers over real folders into
// tests/wire (see support/wire/recorded_forms.hpp).
#include <gtest/gtest.h>

#include "commands/pack_cache/cache_areas.hpp"
#include "support/temp_dir.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::pack_cache {
namespace {

using testing::wire::RecordedForms;

TEST(CacheWireForms, UsageAndClearingAnswerTheirByteCounts) {
  testing::TempDir dir;
  const auto cache = dir / "cache";
  const auto empty_usage = cache_usage_value(cache_areas_usage(cache));
  const auto nothing_cleared = cache_clear_value(clear_cache_areas(cache));
  testing::write_bytes(cache / "packs" / "a.bin", std::string(1024, 'a'));
  testing::write_bytes(cache / "art" / "cover.png", std::string(96, 'c'));
  const auto usage = cache_usage_value(cache_areas_usage(cache));
  const auto cleared = cache_clear_value(clear_cache_areas(cache));
  EXPECT_TRUE(RecordedForms::command("cache_usage")
                  .answer("empty", empty_usage)
                  .answer("used", usage)
                  .matches_checked_in());
  EXPECT_TRUE(RecordedForms::command("clear_cache")
                  .answer("nothing", nothing_cleared)
                  .answer("freed", cleared)
                  .matches_checked_in());
}

}  // namespace
}  // namespace ridod::pack_cache
