// Retry-After values of the maker's services as a number of seconds: the
// one reading shared by the credential request, the cloud-save control
// plane and the object store's overload answers.
//
// A decimal number in the unsigned 32-bit range (blanks around it and one
// leading "+" allowed; a lone sign is no number) is the delay itself. Any
// other text is read as an HTTP date: at or before now gives 0, later the
// difference while it fits in 32 bits. Anything else gives none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ridod::cloud_save_auth {

std::optional<std::uint32_t> parse_retry_after_seconds(std::string_view value, std::int64_t now);
// The same for a header value: none unless it is tab or printable ASCII only.
std::optional<std::uint32_t> retry_after_of_header(const std::string* value, std::int64_t now);
// The current time as Unix seconds.
std::int64_t unix_seconds_now();
// A Retry-After header of an answer just received, counted from the
// current UTC time (the header form above).
std::optional<std::uint32_t> retry_after_seconds_now(const std::string* value);

}  // namespace ridod::cloud_save_auth
