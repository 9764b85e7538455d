/*
 * Keeps the sign-in record on disk by reading the old file, comparing it with the new state and
 * writing a successor with the next epoch. The old file is the only source of the epoch; nothing
 * is remembered between calls.
 */
#include "commands/sessions/session_file.hpp"

#include "core/fs/durable_write.hpp"
#include "platform/fs.hpp"

namespace ridod::sessions {

const json::RecordForm<AuthSessionState>& json_record(json::Tag<AuthSessionState>) {
  static const auto declared =
      json::RecordForm<AuthSessionState>("AuthSessionState", json::Casing::camel, json::UnknownKeys::skip)
          .field("epoch", &AuthSessionState::epoch)
          .field("state", &AuthSessionState::state)
          .field("sub", &AuthSessionState::sub);
  return declared;
}

Result<AuthSessionState, std::string> read_session_record(std::string_view text) {
  auto read = json::from_text<AuthSessionState>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

Result<std::uint64_t, IoError> write_session_file(const std::filesystem::path& folder, SignedInState state,
                                                  const std::optional<std::string>& sub, WriteWhen when) {
  const auto path = folder / session_file_name;
  std::optional<AuthSessionState> old;
  if (auto text = platform::read_file(path)) {
    if (auto parsed = read_session_record(*text)) old = std::move(*parsed);
  }
  AuthSessionState next;
  next.state = state == SignedInState::signed_in ? "signedIn" : "signedOut";
  // Dropping the subject before the comparison makes two sign-outs equal, whatever `sub` the
  // caller passed.
  next.sub = state == SignedInState::signed_in ? sub : std::nullopt;
  // With epoch 7 on disk for "u1", another sign-in of "u1" answers 7 and writes nothing, while
  // "u2" writes 8. WriteWhen::always writes 8 in both cases.
  if (when == WriteWhen::only_if_changed && old && old->state == next.state && old->sub == next.sub) {
    return old->epoch;
  }
  next.epoch = old ? old->epoch + 1 : 1;
  auto text = json::to_json_text(next, json::Style::pretty);
  // A record of two strings and a number always has a text form.
  if (!text) return fail(IoError::custom(IoErrorKind::invalid_data, text.error().display()));
  RIDOD_TRY_VOID(fs::write_file_via_temp(path, *text));
  return next.epoch;
}

}  // namespace ridod::sessions
