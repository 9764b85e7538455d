// A compiled PCRE2 pattern over UTF-8 text, with Unicode properties for \b,
// \s and caseless matching. PCRE2's own header stays in regex.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace ridod::text {

class Regex {
public:
  enum class Case { sensitive, insensitive };

  // None when the pattern does not compile.
  static std::shared_ptr<const Regex> compile(std::string_view pattern, Case letter_case = Case::sensitive);
  // For the program's own fixed patterns: compiled to machine code where
  // possible; a pattern that does not compile is a fault of the build and
  // ends the process.
  static std::shared_ptr<const Regex> compile_fixed(std::string_view pattern, Case letter_case = Case::sensitive);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Compiles the pattern to machine code; matching falls back to the
  // interpreter when that is not possible here.
  void jit() const;

  // Whether the pattern matches somewhere in the text; none when matching
  // failed.
  std::optional<bool> search(std::string_view text) const;

  // The groups of the first match, group 0 (the whole match) first; a
  // group that took no part is empty. None when nothing matches or
  // matching failed.
  std::optional<std::vector<std::string>> first_match_groups(std::string_view text) const;

  // Every non-overlapping match, left to right, replaced; "${1}" in the
  // replacement stands for group 1. The text must be valid UTF-8. Returns
  // false, leaving the text as it was, when matching failed.
  bool replace_all(std::string& text, std::string_view replacement) const;

private:
  explicit Regex(pcre2_real_code_8* code) : code_(code) {}
  pcre2_real_code_8* code_;
};

}  // namespace ridod::text
