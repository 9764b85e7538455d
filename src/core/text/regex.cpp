/*
 * Wraps a compiled PCRE2 pattern in a shared, const object: compile hands out the object or null,
 * and the destructor frees the compiled code. search and first_match_groups each create and free
 * match data of their own, so a match leaves no state behind in the object. replace_all lets PCRE2
 * write into a separate buffer and swaps it into the caller's text only once the whole result is
 * there.
 */
#include "core/text/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ridod::text {

std::shared_ptr<const Regex> Regex::compile(std::string_view pattern, Case letter_case) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF also makes PCRE2 check each subject, so ill-formed UTF-8 gives a negative error
  // code, which search tells apart from no match.
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | (letter_case == Case::insensitive ? PCRE2_CASELESS : 0);
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
  if (code == nullptr) {
    return nullptr;
  }
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<const Regex>(new Regex(code));
}

std::shared_ptr<const Regex> Regex::compile_fixed(std::string_view pattern, Case letter_case) {
  auto regex = compile(pattern, letter_case);
  if (!regex) {
    // A string_view need not end in a zero byte, hence the explicit length.
    std::fprintf(stderr, "a fixed pattern of the program does not compile: %.*s\n", static_cast<int>(pattern.size()),
                 pattern.data());
    std::abort();
  }
  regex->jit();
  return regex;
}

Regex::~Regex() { pcre2_code_free(code_); }

// The result is dropped on purpose: pcre2_match uses the machine code if there is some and
// interprets the pattern otherwise.
void Regex::jit() const { (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE); }

std::optional<bool> Regex::search(std::string_view text) const {
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code_, nullptr);
  if (match == nullptr) return std::nullopt;
  const int found = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr);
  pcre2_match_data_free(match);
  if (found == PCRE2_ERROR_NOMATCH) return false;
  if (found < 0) return std::nullopt;
  return true;
}

std::optional<std::vector<std::string>> Regex::first_match_groups(std::string_view text) const {
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code_, nullptr);
  if (match == nullptr) return std::nullopt;
  const int found = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr);
  if (found <= 0) {
    pcre2_match_data_free(match);
    return std::nullopt;
  }
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match);
  // The pair count comes from the pattern, while `found` is only one more than the highest group
  // that matched. For (a)|(b) on "a", found is 2 but pairs is 3, giving "a", "a" and an empty
  // string, so group numbers stay valid as indices.
  const std::uint32_t pairs = pcre2_get_ovector_count(match);
  std::vector<std::string> groups;
  groups.reserve(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const PCRE2_SIZE begin = offsets[2 * i];
    const PCRE2_SIZE end = offsets[2 * i + 1];
    // A \K inside a lookaround can put the start behind the end; the test keeps the unsigned
    // subtraction from wrapping.
    if (begin == PCRE2_UNSET || end < begin) {
      groups.emplace_back();
    } else {
      groups.emplace_back(text.substr(begin, end - begin));
    }
  }
  pcre2_match_data_free(match);
  return groups;
}

bool Regex::replace_all(std::string& text, std::string_view replacement) const {
  std::string out;
  out.resize(text.size() + 64);
  // With the overflow flag, a buffer that is too small yields the needed length, including the
  // closing zero, so the second pass has room.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_length = out.size();
    const int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                    reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_length);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.resize(out_length);
      continue;
    }
    if (rc < 0) {
      return false;
    }
    // rc counts the replacements; at zero the text is left alone. The length on success excludes
    // the closing zero.
    if (rc > 0) {
      out.resize(out_length);
      text.swap(out);
    }
    return true;
  }
  return false;
}

}  // namespace ridod::text
