// JSON string literals: the one escaping rule of every writer and of the
// found part of failure texts.
#pragma once

#include <string>
#include <string_view>

namespace ridod::json {

// Appends `text` as a JSON string literal: the quote, the backslash and the
// control characters are escaped (\b \f \n \r \t, others as \u00xx); every
// other byte is copied as it is.
void append_quoted(std::string& out, std::string_view text);

}  // namespace ridod::json
