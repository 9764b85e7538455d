/*
 * Edits single keys of a game config file as text and can later put the earlier values back.
 * apply_config_changes takes values by keyId, renders each one, writes it into the text, checks
 * the written text and records what stood there before and after. restore_config_key uses such a
 * record to undo one key, but only while the file still holds what was written;
 * restore_recorded_values does this for a whole history. Files are neither opened nor saved here:
 * the text comes in and goes out as strings.
 */
#include "content_rules/game_description/configuration/config_changes.hpp"

#include <algorithm>

#include "content_rules/game_description/configuration/config_domain.hpp"
#include "content_rules/json_documents.hpp"
#include "content_rules/text_basics.hpp"
#include "core/json/writer.hpp"

namespace ridod::content_rules {
namespace {

const ConfigKey* key_with_id(const ConfigFile& file, std::string_view keyId) {
  for (const ConfigKey& key : file.keys) {
    if (key.keyId == keyId) return &key;
  }
  return nullptr;
}

// The text as a JSON number, when the whole text is one.
std::optional<json::Value> number_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  // JSON allows white space around a value, so the first and last characters are tested here to
  // keep padded text from counting as a number.
  if (first != '-' && !is_ascii_digit(first)) return std::nullopt;
  if (!is_ascii_digit(text.back())) return std::nullopt;
  auto parsed = parse_json_value_bytes(text);
  if (!parsed || !parsed->is_number()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string_view> choice_directory(const DirectoryChoices& choices, std::string_view id) {
  for (const auto& [choice, directory] : choices) {
    if (choice == id) return std::string_view(directory);
  }
  return std::nullopt;
}

// The key's state in the document, or the parse failure.
Result<KeyState, IniError> state_in(const IniDocument& document, const ConfigKey& key) {
  return read_config_key_raw(document, key);
}

}  // namespace

std::optional<json::Value> interpret_config_value(const ConfigKey& key, std::string_view raw,
                                                  const DirectoryChoices& choices) {
  if (key.directory && raw != "default") {
    // Turns the stored path back into its choice id, ignoring ASCII case; a path that matches no
    // choice gives none.
    for (const auto& [choice, directory] : choices) {
      if (ascii_iequals(directory, raw)) return json::Value(choice);
    }
    return std::nullopt;
  }
  std::vector<json::Value> candidates;
  if (config_domain_is_key_binding(key.domain) && (ascii_iequals(raw, "none") || ascii_iequals(raw, "unbound"))) {
    candidates.emplace_back("none");
  } else {
    candidates.emplace_back(raw);
  }
  if (auto number = number_of(raw)) candidates.push_back(std::move(*number));
  if (raw == "0" || raw == "false") candidates.emplace_back(false);
  if (raw == "1" || raw == "true") candidates.emplace_back(true);

  // Exactly one reading must fit the domain. "1" is tried as text, as the number 1 and as true: a
  // domain that takes only booleans yields true, one that takes two of the readings yields none,
  // as the choice would be a guess.
  std::optional<json::Value> accepted;
  for (json::Value& candidate : candidates) {
    if (!config_domain_accepts(key.domain, candidate, key.bindingKeys)) continue;
    if (accepted) return std::nullopt;
    accepted = std::move(candidate);
  }
  return accepted;
}

std::optional<std::string> render_config_value(const ConfigKey& key, const json::Value& value) {
  if (!config_domain_accepts(key.domain, value, key.bindingKeys)) return std::nullopt;
  // Booleans are written as 1 or 0 although "true" and "false" are read too, so a value can come
  // back spelled differently.
  if (value.is_bool()) return std::string(value.as_bool() ? "1" : "0");
  if (value.is_number()) return json::to_text(value);
  if (value.is_string()) return value.as_string();
  return std::nullopt;
}

// A failure at any key returns no bytes, so the changes are all or nothing. Without a current file
// the template is the starting text.
Result<AppliedChanges, ApplyFailure> apply_config_changes(const ConfigFile& file,
                                                          const std::optional<std::string>& current,
                                                          const ConfigChangeRequest& request,
                                                          const KeyHistoryMap& history,
                                                          const DirectoryChoices& choices) {
  if (request.empty()) return fail(ApplyFailure::invalid);
  AppliedChanges result;
  if (current) {
    result.bytes = *current;
  } else if (file.template_text) {
    result.bytes = *file.template_text;
  } else {
    return fail(ApplyFailure::read_only);
  }
  result.history = history;

  // std::map keeps the keyIds in ascending byte order.
  for (const auto& [keyId, value] : request) {
    const ConfigKey* key = key_with_id(file, keyId);
    if (!key) return fail(ApplyFailure::invalid);

    // Parsed anew for each key, since the previous key's write replaced the bytes.
    auto document = parse_config_file(file, result.bytes);
    if (!document) return fail(ApplyFailure::parse_error);
    auto before = state_in(*document, *key);
    if (!before) return fail(ApplyFailure::parse_error);

    std::optional<std::string> present_value;  // unquoted
    if (*before) {
      auto unquoted = unquote_ini_value(*document, (*before)->value);
      if (!unquoted) return fail(ApplyFailure::parse_error);
      // A present value the key cannot interpret stops the whole request instead of being
      // overwritten. Directory keys are exempt: a path outside the choices may be replaced, and
      // its change then has no `from`.
      if (!key->directory && !interpret_config_value(*key, *unquoted, choices)) {
        return fail(ApplyFailure::parse_error);
      }
      present_value = std::move(*unquoted);
    }

    // Left empty, this state stands for a removed key.
    KeyState after;
    if (!value.is_null()) {
      std::string text;
      if (key->directory) {
        if (!value.is_string()) return fail(ApplyFailure::invalid);
        if (value.as_string() == "default") {
          auto rendered = render_config_value(*key, value);
          if (!rendered) return fail(ApplyFailure::invalid);
          text = std::move(*rendered);
        } else {
          auto directory = choice_directory(choices, value.as_string());
          if (!directory) return fail(ApplyFailure::invalid);
          text = std::string(*directory);
        }
      } else {
        auto rendered = render_config_value(*key, value);
        if (!rendered) return fail(ApplyFailure::invalid);
        text = std::move(*rendered);
      }
      // Compared without quotes, so a value that differs only in quoting is left alone and gets
      // neither a change nor a history entry.
      if (present_value && *present_value == text) continue;
      const std::string& name = *before ? (*before)->name : key->name;
      after = format_ini_value(*document, name, text);
      if (*before && **before == *after) continue;
    } else {
      if (!key->canRemove) return fail(ApplyFailure::invalid);
      if (!*before) continue;
    }

    auto written = write_config_key(*document, *key, after);
    if (!written) {
      return fail(written.error() == IniError::invalidValue ? ApplyFailure::invalid : ApplyFailure::parse_error);
    }
    switch (verify_written_key(file, *written, *key, after)) {
      case IniVerification::ok: break;
      case IniVerification::notReadable: return fail(ApplyFailure::parse_error);
      case IniVerification::notAsWritten: return fail(ApplyFailure::invalid);
    }

    KeyChange change{file.configId, keyId, std::nullopt, std::nullopt};
    if (present_value) change.from = interpret_config_value(*key, *present_value, choices);
    if (!value.is_null()) change.to = value;
    result.changes.push_back(std::move(change));

    // If the file still holds what was last written, the first original is kept: 1 changed to 2,
    // then to 3, records original 1 and written 3. If the value became 5 in between, the record
    // restarts with original 5.
    const auto recorded = result.history.find(keyId);
    if (recorded != result.history.end() && recorded->second.written == *before) {
      recorded->second.written = after;
    } else {
      result.history[keyId] = KeyHistory{*before, after};
    }
    result.bytes = std::move(*written);
  }
  return result;
}

Result<RestoredKey, KeepReason> restore_config_key(const ConfigFile& file, const std::optional<std::string>& current,
                                                   std::string_view keyId, const KeyHistory& history,
                                                   const DirectoryChoices& choices) {
  const ConfigKey* key = key_with_id(file, keyId);
  if (!key) return fail(KeepReason::read_only);
  if (!current) return fail(KeepReason::changed);
  auto document = parse_config_file(file, *current);
  if (!document) return fail(KeepReason::parse_error);
  auto now = state_in(*document, *key);
  if (!now) return fail(KeepReason::parse_error);

  KeyChange change{file.configId, std::string(keyId), std::nullopt, std::nullopt};
  // An absent key matches only a recorded removal. Past this test both states are present or both
  // are absent, so history.written can be dereferenced below.
  if (now->has_value() != history.written.has_value()) return fail(KeepReason::changed);
  if (*now) {
    if (**now != *history.written) return fail(KeepReason::changed);
    auto unquoted = unquote_ini_value(*document, (*now)->value);
    if (!unquoted) return fail(KeepReason::parse_error);
    change.from = interpret_config_value(*key, *unquoted, choices);
    if (!change.from) return fail(KeepReason::read_only);
  }

  // With no original the key was absent before, so the write below gets an empty state and removes
  // it, and change.to stays empty.
  if (history.original) {
    auto unquoted = unquote_ini_value(*document, history.original->value);
    if (!unquoted) return fail(KeepReason::parse_error);
    change.to = interpret_config_value(*key, *unquoted, choices);
    if (!change.to) return fail(KeepReason::read_only);
  }
  auto written = write_config_key(*document, *key, history.original);
  if (!written) return fail(KeepReason::parse_error);
  if (verify_written_key(file, *written, *key, history.original) != IniVerification::ok) {
    return fail(KeepReason::parse_error);
  }
  return RestoredKey{std::move(*written), std::move(change)};
}

RestoredValues restore_recorded_values(const ConfigFile& file, const std::optional<std::string>& current,
                                       const KeyHistoryMap& history, const DirectoryChoices& choices) {
  RestoredValues result;
  std::optional<std::string> text = current;
  for (const auto& [keyId, entry] : history) {
    auto restored = restore_config_key(file, text, keyId, entry, choices);
    // A key that can't be restored doesn't stop the others; its record is carried over, while
    // restored keys leave the history.
    if (!restored) {
      result.kept.push_back(Kept{file.configId, keyId, restored.error()});
      result.history.emplace(keyId, entry);
      continue;
    }
    result.changes.push_back(std::move(restored->change));
    text = std::move(restored->bytes);
  }
  // With no current text every entry is kept and the bytes are empty.
  result.bytes = text.value_or(std::string());
  return result;
}

}  // namespace ridod::content_rules
