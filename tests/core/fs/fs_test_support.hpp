// Helpers shared by the tests of the file helpers.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/failure.hpp"

namespace ridod::fs::testing {

// True when the status is the link refusal: failed, class other, no code.
bool is_link_refusal(const RuntimeStatus& status);

// A status made by the fixed text of a check: failed, class other, no code.
bool is_text_failure(const RuntimeStatus& status, std::string_view text);

// Replaces an existing folder or file by a link to `target`.
void make_link(const std::filesystem::path& at, const std::filesystem::path& target);

}  // namespace ridod::fs::testing
