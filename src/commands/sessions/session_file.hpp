// "session.json": the one trace of the sign-in that is written to disk, for
// the maker's external tools. It says only whether someone is signed in and
// the user's subject; never a token. Each write carries an epoch one above
// the previous file's, so a tool can tell a new sign-in from an old one.
//
// A file that cannot be read or parsed counts as absent (the epoch starts
// again at 1). With `WriteWhen::only_if_changed` an unchanged state keeps
// the file and its epoch. The write goes through a temporary file, so a
// reader never sees half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/base/io_error.hpp"

namespace ridod::sessions {

inline constexpr std::string_view session_file_name = "session.json";

// The file's content, keys in this order.
struct AuthSessionState {
  std::uint64_t epoch = 0;
  std::string state;  // "signedIn" or "signedOut"
  std::optional<std::string> sub;
  friend bool operator==(const AuthSessionState&, const AuthSessionState&) = default;
};
const json::RecordForm<AuthSessionState>& json_record(json::Tag<AuthSessionState>);

// The file's text as a record: an object (unknown keys skipped, a key twice
// fails) or the array [epoch, state, sub]; the epoch is a whole number
// without fraction or exponent. The failure is the reader's text.
Result<AuthSessionState, std::string> read_session_record(std::string_view text);

enum class SignedInState { signed_in, signed_out };
enum class WriteWhen { always, only_if_changed };

// Writes "session.json" in `folder` and answers the epoch in force after
// the call. Signed out always writes `sub` as null.
Result<std::uint64_t, IoError> write_session_file(const std::filesystem::path& folder, SignedInState state,
                                                  const std::optional<std::string>& sub, WriteWhen when);

}  // namespace ridod::sessions
