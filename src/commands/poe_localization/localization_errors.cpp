/*
 * Composes failure texts from one prefix table, which also serves to recognise a text's kind
 * later.
 */
#include "commands/poe_localization/localization_errors.hpp"

#include <array>

namespace ridod::poe_localization {

namespace {
// Indexed by enumerator value, so the order must match LocalizationErrorKind; a missing entry
// would still compile and leave an empty prefix.
constexpr std::array<std::string_view, 12> prefixes = {
    "语言表结构不支持:",     "汉化操作进行中:",     "游戏压缩格式不支持:", "汉化写入校验失败:",
    "旧汉化需要先还原:",     "汉化包与当前版本不兼容:", "官方客户端安装需要确认:", "汉化计划已过期:",
    "本次汉化安装需要确认:", "可用内存不足:",       "新版简中包未到:",     "没有兼容的上一版汉化:",
};
}  // namespace

// The view refers to a string literal, so it never dangles.
std::string_view kind_prefix(LocalizationErrorKind kind) { return prefixes[static_cast<std::size_t>(kind)]; }

std::string kind_message_text(LocalizationErrorKind kind, std::string_view detail) {
  std::string text(kind_prefix(kind));
  text += ' ';
  text += detail;
  return text;
}

std::string kind_message_error(LocalizationErrorKind kind, const IoError& error) {
  return kind_message_text(kind, error.display());
}

// For example, insufficient_memory (index 9) with 512 gives "可用内存不足: 512".
std::string kind_message_value(LocalizationErrorKind kind, std::uint64_t value) {
  return kind_message_text(kind, std::to_string(value));
}

std::string error_text(const IoError& error) { return error.display(); }

bool has_kind_prefix(std::string_view text, LocalizationErrorKind kind) {
  return text.starts_with(kind_prefix(kind));
}

}  // namespace ridod::poe_localization
