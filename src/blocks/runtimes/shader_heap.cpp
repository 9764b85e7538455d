#include "blocks/runtimes/shader_heap.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "core/text/unicode.hpp"

namespace ridod::blocks {
namespace {

std::optional<std::uint32_t> read_u32(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::string_view not_set_text = "not set (the driver's 512 MiB)";

ShaderHeapState read_heap_value(std::string_view text) {
  if (text == not_set_text) return {ShaderHeapStateCode::not_set, 0};
  const auto split = text.find(" MiB (0x");
  if (split == std::string_view::npos) return {};
  const std::string_view decimal = text.substr(0, split);
  const std::string_view rest = text.substr(split + 8);
  if (rest.size() != 9 || rest.back() != ')') return {};
  const auto mib = read_u32(decimal, 10);
  const std::string_view hex = rest.substr(0, 8);
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  const auto bytes = read_u32(hex, 16);
  if (!mib || !bytes || *mib != (*bytes >> 20)) return {};
  return {ShaderHeapStateCode::set, *mib};
}

std::uint32_t size_mib(ShaderHeapSize size) { return size == ShaderHeapSize::mib_1024 ? 1024 : 2048; }

}  // namespace

ShaderHeapState parse_shader_heap_output(std::string_view bytes) {
  if (bytes.size() > shader_heap_output_cap || !text::is_valid_utf8(bytes)) return {};
  constexpr std::string_view prefix = "vantle.exe: ";
  std::optional<std::string_view> line;
  std::string_view rest = bytes;
  while (true) {
    const auto end = rest.find('\n');
    std::string_view current = rest.substr(0, end);
    if (end != std::string_view::npos && current.ends_with('\r')) current.remove_suffix(1);
    if (current.starts_with(prefix)) {
      if (line) return {};  // a second answer line
      line = current.substr(prefix.size());
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!line || line->size() < 9) return {};
  constexpr std::string_view no_profile = "in no profile, shader heap ";
  if (line->starts_with(no_profile)) {
    if (line->substr(no_profile.size()) == not_set_text) return {ShaderHeapStateCode::not_set, 0};
    return {};
  }
  constexpr std::string_view profile = "profile \"";
  if (!line->starts_with(profile)) return {};
  const std::string_view after = line->substr(profile.size());
  constexpr std::string_view marker = "\", shader heap ";
  const auto at = after.find(marker);
  if (at == std::string_view::npos) return {};
  return read_heap_value(after.substr(at + marker.size()));
}

Result<ShaderHeapOutcome, ShaderHeapError> set_shader_heap(const ShaderHeapSeams& seams, ShaderHeapSize size,
                                                           const std::function<bool()>& still_current,
                                                           const std::function<bool()>& may_proceed) {
  const std::uint32_t target = size_mib(size);
  ShaderHeapState before;
  {
    auto staged = RIDOD_TRY(seams.stage());
    before = RIDOD_TRY(seams.read(*staged));
  }
  if (before.code == ShaderHeapStateCode::unknown) return fail(ShaderHeapError::read_unknown);
  if (before.code == ShaderHeapStateCode::set && before.mib >= target) return ShaderHeapOutcome::already;
  auto staged = RIDOD_TRY(seams.stage());
  if (!still_current() || !may_proceed()) return fail(ShaderHeapError::interrupted);
  RIDOD_TRY_VOID(seams.write_elevated(*staged, target));
  RIDOD_TRY_VOID(seams.verify(*staged));
  const auto after = RIDOD_TRY(seams.read(*staged));
  if (after.code == ShaderHeapStateCode::unknown) return fail(ShaderHeapError::verify_unknown);
  if (after.code != ShaderHeapStateCode::set || after.mib != target) return fail(ShaderHeapError::verify_mismatch);
  return ShaderHeapOutcome::done;
}

ShaderHeapSeams absent_shader_heap_seams() {
  ShaderHeapSeams seams;
  seams.stage = []() -> Result<std::unique_ptr<StagedRuntimeCopy>, ShaderHeapError> {
    return fail(ShaderHeapError::not_applicable);
  };
  seams.read = [](StagedRuntimeCopy&) -> Result<ShaderHeapState, ShaderHeapError> {
    return fail(ShaderHeapError::not_applicable);
  };
  seams.write_elevated = [](StagedRuntimeCopy&, std::uint32_t) -> Result<void, ShaderHeapError> {
    return fail(ShaderHeapError::not_applicable);
  };
  seams.verify = [](StagedRuntimeCopy&) -> Result<void, ShaderHeapError> {
    return fail(ShaderHeapError::not_applicable);
  };
  return seams;
}

}  // namespace ridod::blocks
