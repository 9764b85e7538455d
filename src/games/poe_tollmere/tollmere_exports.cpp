// The engine's plain C functions, as the program's binding calls them:
// paths are NUL-terminated UTF-8 texts, results signed 32-bit codes, and
// the package patch's messages go to the caller's callback.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "games/poe_tollmere/tollmere_engine.hpp"

namespace {

std::filesystem::path path_of(const char* text) { return std::filesystem::path(std::string(text)); }

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t poe_apply_traditional_chinese(const char* target,
                                                                                            const char* /*empty*/,
                                                                                            void* /*reserved*/) {
  if (target == nullptr) return ridod::tollmere::code_not_found;
  return ridod::tollmere::apply_traditional_chinese(path_of(target));
}

extern "C" __attribute__((visibility("default"))) std::int32_t poe_restore(const char* target, void* /*reserved*/) {
  if (target == nullptr) return ridod::tollmere::code_not_found;
  return ridod::tollmere::restore_original_index(path_of(target));
}

extern "C" __attribute__((visibility("default"))) std::int32_t poe_patch_zip(const char* target, const char* package,
                                                                            void (*callback)(const char*)) {
  if (target == nullptr) return ridod::tollmere::code_not_found;
  if (package == nullptr) return ridod::tollmere::code_package_not_found;
  ridod::tollmere::MessageSink messages;
  if (callback != nullptr) messages = [callback](std::string_view text) { callback(std::string(text).c_str()); };
  return ridod::tollmere::patch_from_zip(path_of(target), path_of(package), messages);
}
