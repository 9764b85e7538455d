// The progress records of long pack operations, sent as the payload of the
// events named after the game followed by "://progress". Keys are snake
// case, in this order; `cached` only in the localization record. A
// percentage that is not finite is written as null.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/value.hpp"

namespace ridod::pack_cache {

struct VoiceStageProgress {
  std::string stage;
  double percentage = 0;
  std::string message;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
};

struct LocalizationStageProgress {
  VoiceStageProgress progress;
  bool cached = false;
};

std::string write_stage_progress_text(const VoiceStageProgress& record);
std::string write_stage_progress_text(const LocalizationStageProgress& record);
json::Value stage_progress_value(const VoiceStageProgress& record);
json::Value stage_progress_value(const LocalizationStageProgress& record);

// "<game key>://progress"
std::string progress_event_name(std::string_view game_key);

}  // namespace ridod::pack_cache
