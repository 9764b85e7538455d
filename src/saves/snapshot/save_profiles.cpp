/*
 * Keeps the ledger of save profiles in one JSON file and replaces it only when the caller's view
 * of it is still current. Reading goes through parse and rule check, and a missing file yields a
 * default ledger in memory. Writing holds the state's mutex while it reads the disk again,
 * compares, stamps a new revision and operation, checks the result and replaces the file. The
 * loading function takes no lock itself, so both callers can hold the mutex around it.
 */
#include "saves/snapshot/save_profiles.hpp"

#include <limits>
#include <set>

#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/text/unicode.hpp"
#include "saves/store/save_journal.hpp"

namespace ridod::saves {

namespace {
using payload::ProfileKind;
}  // namespace

// Length is counted in UTF-16 units, not bytes or characters: 64 characters above U+FFFF make 128
// units and pass, 65 make 130 and fail. Control characters are refused anywhere, blanks only at
// either end.
bool is_valid_profile_label(std::string_view label) {
  if (label.empty() || !text::is_valid_utf8(label)) return false;
  std::size_t units = 0;
  std::size_t i = 0;
  std::optional<char32_t> first;
  char32_t last = 0;
  while (i < label.size()) {
    // The call moves the index past the character it decodes; the loop has no other step.
    const auto c = text::next_utf8_scalar(label, i);
    if (!c) return false;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return false;
    units += *c > 0xFFFF ? 2 : 1;
    if (!first) first = *c;
    last = *c;
  }
  const auto is_blank = [](char32_t c) {
    return c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0x85;
  };
  // The label is not empty, so the loop has set the first character by now.
  return units <= 128 && !is_blank(*first) && !is_blank(last);
}

const json::RecordForm<SaveProfile>& json_record(json::Tag<SaveProfile>) {
  static const auto declared = json::RecordForm<SaveProfile>("Profile", json::Casing::snake, json::UnknownKeys::refuse)
                                   .field("scope", &SaveProfile::scope)
                                   .field("label", &SaveProfile::label)
                                   .field("kind", &SaveProfile::kind);
  return declared;
}

const json::RecordForm<ProfilesLedger>& json_record(json::Tag<ProfilesLedger>) {
  static const auto declared =
      json::RecordForm<ProfilesLedger>("Ledger", json::Casing::snake, json::UnknownKeys::refuse)
          .field("active", &ProfilesLedger::active)
          .field("revision", &ProfilesLedger::revision)
          .field("profiles", &ProfilesLedger::profiles)
          .field("return_to", &ProfilesLedger::return_to)
          .field("operation", &ProfilesLedger::operation);
  return declared;
}

json::JsonResult<ProfilesLedger> read_save_profiles_ledger(std::string_view text) {
  return json::from_text<ProfilesLedger>(text);
}

json::JsonResult<SaveProfile> read_save_profile(const json::Value& value) { return json::from_value<SaveProfile>(value); }

json::JsonResult<std::vector<SaveProfile>> read_save_profile_list(const json::Value& array) {
  return json::from_value<std::vector<SaveProfile>>(array);
}

// An empty string stands for a failed conversion. It cannot be mistaken for a ledger, whose text
// has at least its braces, and the writer below tests for it.
std::string write_save_profiles_ledger_text(const ProfilesLedger& ledger) {
  return json::to_json_text(ledger, json::Style::compact).value_or("");
}

// This ledger is not put through the rule check, which demands an operation and a revision of at
// least 1; it gets both when it is first stored.
ProfilesLedger default_profiles_ledger(std::string_view default_scope) {
  ProfilesLedger ledger;
  ledger.active = std::string(default_scope);
  ledger.profiles.push_back(
      SaveProfile{std::string(default_scope), std::string(default_profile_label), ProfileKind::default_profile});
  return ledger;
}

// Answers with the first broken rule, or none when the ledger holds. The count is tested first
// because the next step reads the front profile.
std::optional<std::string> check_save_profiles_ledger(const ProfilesLedger& ledger, std::string_view default_scope) {
  if (ledger.profiles.empty() || ledger.profiles.size() > max_save_profiles) return "profile count";
  const SaveProfile& first = ledger.profiles.front();
  if (first.scope != default_scope || first.label != default_profile_label ||
      first.kind != ProfileKind::default_profile)
    return "first profile is not the default profile";
  std::set<std::string> scopes;
  for (std::size_t i = 0; i < ledger.profiles.size(); ++i) {
    const SaveProfile& profile = ledger.profiles[i];
    // The front profile is already known to be the default one, so this leaves exactly one in the
    // list.
    if (i > 0 && profile.kind == ProfileKind::default_profile) return "second default profile";
    if (!is_lower_hex_32(profile.scope)) return "scope form";
    if (!scopes.insert(profile.scope).second) return "scope repeated";
    if (!is_valid_profile_label(profile.label)) return "label";
  }
  if (!ledger.operation || !is_lower_hex_32(*ledger.operation)) return "operation";
  if (ledger.revision < 1) return "revision";
  const auto find = [&](const std::string& scope) -> const SaveProfile* {
    for (const auto& profile : ledger.profiles) {
      if (profile.scope == scope) return &profile;
    }
    return nullptr;
  };
  const SaveProfile* active = find(ledger.active);
  if (active == nullptr) return "active names no profile";
  // A library profile is active only with a way back, which must name a listed profile that is not
  // a library one. With any other profile active, a leftover return is refused, so the two fields
  // have to change together.
  if (active->kind == ProfileKind::library) {
    if (!ledger.return_to) return "library profile without a return";
    const SaveProfile* back = find(*ledger.return_to);
    if (back == nullptr || back->kind == ProfileKind::library) return "return names no profile to return to";
  } else if (ledger.return_to) {
    return "return without a library profile";
  }
  return std::nullopt;
}

SaveResult<ProfilesLedger> load_save_profiles_ledger(const std::filesystem::path& profile_folder,
                                                     std::string_view default_scope) {
  auto text = fs::read_regular_file_capped(profile_folder / profiles_ledger_name, profiles_ledger_cap);
  if (!text) {
    const auto& detail = text.error().detail;
    // Code 2 means "no such file" on both Windows and POSIX. Only this error may become the
    // default ledger: if other read errors did, a later write could replace profiles that are
    // still on disk.
    if (detail.os_code == 2) return default_profiles_ledger(default_scope);
    // These cases are told apart by message text, so the shared constants must stay the very texts
    // the reader reports.
    if (detail.message && (*detail.message == fs::over_cap_or_not_regular_text || *detail.message == fs::over_cap_text))
      return fail(SaveError::of(SaveErrorKind::integrity, *detail.message));
    return fail(SaveError::of_text(text.error().display()));
  }
  auto ledger = read_save_profiles_ledger(*text);
  if (!ledger) return fail(SaveError::of(SaveErrorKind::integrity, ledger.error().display()));
  if (auto broken = check_save_profiles_ledger(*ledger, default_scope))
    return fail(SaveError::of(SaveErrorKind::integrity, *broken));
  return std::move(*ledger);
}

SaveResult<ProfilesLedger> SaveProfileState::load() {
  std::lock_guard lock(mutex_);
  return load_save_profiles_ledger(folder_, default_scope_);
}

// An empty expected value means the caller saw no ledger file.
SaveResult<ProfilesWrite> write_save_profiles_ledger(SaveProfileState& state, const std::optional<ProfilesLedger>& expected,
                                                     ProfilesLedger next, std::string_view operation_id) {
  std::lock_guard lock(state.mutex_);
  // The disk, not a copy in memory, says what the ledger is now: another
  // writer (or another program) may have stored one since the caller read
  // it. Revision 0 is only ever the ledger of a missing file.
  const ProfilesLedger current = RIDOD_TRY(load_save_profiles_ledger(state.folder_, state.default_scope_));
  const std::optional<ProfilesLedger> on_disk =
      current.revision == 0 ? std::nullopt : std::optional<ProfilesLedger>(current);
  // A lost race is a normal answer, not an error, and nothing is written: if the caller read
  // revision 4 and another writer has stored 5, the caller has to load again and redo its change.
  if (on_disk != expected) return ProfilesWrite::state_changed;
  // One more step would wrap the revision to 0, the value that stands for a missing file.
  if (next.revision == std::numeric_limits<std::uint64_t>::max())
    return fail(SaveError::of(SaveErrorKind::integrity, "revision at its end"));
  // The step starts from the revision in the ledger passed in, so a caller hands over the number
  // it read: the first store turns 0 into 1.
  next.revision += 1;
  next.operation = std::string(operation_id);
  // The check must follow the stamping, since it also covers the new revision and operation; an
  // operation id that is not 32 lowercase hex digits is refused here, before the file is touched.
  if (auto broken = check_save_profiles_ledger(next, state.default_scope_))
    return fail(SaveError::of(SaveErrorKind::integrity, *broken));
  const std::string text = write_save_profiles_ledger_text(next);
  if (text.empty()) return fail(SaveError::of(SaveErrorKind::integrity, "ledger text"));
  if (auto written = fs::write_file_atomically(state.folder_ / profiles_ledger_name, text); !written)
    return fail(SaveError::of_text(written.error().display()));
  return ProfilesWrite::written;
}

}  // namespace ridod::saves
