/*
 * Collects named JSON cases for one command or event, renders them as one fixed text and compares
 * that text byte for byte with a file on disk. The adding methods fill sorted maps and return the
 * object, so calls chain; a repeated name is only noted there and reported by the final check.
 * That check renders the text, derives the file from the kind and the name, then rewrites or
 * compares it as an environment variable says.
 */
#include "support/wire/recorded_forms.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace ridod::testing::wire {
namespace {

// One case a line: the cases' values compact, so that a change of one
// case is one line of a diff.
void append_cases(std::string& out, std::string_view key, const std::map<std::string, json::Value>& cases,
                  bool& first_member) {
  if (cases.empty()) return;
  out += first_member ? "\n" : ",\n";
  first_member = false;
  out += "  " + json::to_text(json::Value(std::string(key))) + ": {";
  bool first = true;
  for (const auto& [name, value] : cases) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    " + json::to_text(json::Value(name)) + ": " + json::to_canonical_text(value);
  }
  out += "\n  }";
}

std::string read_file(const std::filesystem::path& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the exact value 1 switches to writing; an unset variable, an empty one or a word such as
// true leaves the comparison on.
bool update_requested() {
  const char* value = std::getenv("RIDOD_WIRE_UPDATE");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

RecordedForms::RecordedForms(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

RecordedForms RecordedForms::command(std::string name) { return RecordedForms(Kind::command, std::move(name)); }

RecordedForms RecordedForms::event(std::string name) { return RecordedForms(Kind::event, std::move(name)); }

RecordedForms& RecordedForms::add(std::map<std::string, json::Value>& cases, std::string case_name, json::Value value) {
  // Looked up before the insert, which moves the name away and would make the lookup succeed each
  // time. The later value replaces the earlier one, and the same name in two different maps is no
  // duplicate.
  if (cases.contains(case_name)) duplicates_.push_back(case_name);
  cases.insert_or_assign(std::move(case_name), std::move(value));
  return *this;
}

RecordedForms& RecordedForms::answer(std::string case_name, json::Value value) {
  return add(answers_, std::move(case_name), std::move(value));
}

RecordedForms& RecordedForms::error(std::string case_name, json::Value value) {
  return add(errors_, std::move(case_name), std::move(value));
}

RecordedForms& RecordedForms::payload(std::string case_name, json::Value value) {
  return add(payloads_, std::move(case_name), std::move(value));
}

RecordedForms& RecordedForms::open(std::string path) {
  open_.push_back(std::move(path));
  // Sorted at each call, so the order in which a test names its paths does not change the text.
  std::sort(open_.begin(), open_.end());
  return *this;
}

std::string RecordedForms::text() const {
  const std::string_view kind_key = kind_ == Kind::command ? "command" : "event";
  std::string out = "{\n  " + json::to_text(json::Value(std::string(kind_key))) + ": " +
                    json::to_text(json::Value(name_));
  // False from the start because the command or event line is already written, so each section
  // that follows opens with a comma.
  bool first_member = false;
  append_cases(out, "answers", answers_, first_member);
  append_cases(out, "errors", errors_, first_member);
  if (!open_.empty()) {
    json::Array paths;
    for (const auto& path : open_) paths.emplace_back(path);
    out += ",\n  \"open\": " + json::to_canonical_text(json::Value(std::move(paths)));
  }
  append_cases(out, "payloads", payloads_, first_member);
  out += "\n}\n";
  return out;
}

std::filesystem::path recorded_forms_folder() { return RIDOD_WIRE_DIR; }

std::string recorded_file_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Judged byte by byte with ASCII ranges, so the locale has no say and a character of three
    // UTF-8 bytes becomes three underscores.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    out += kept ? c : '_';
  }
  return out + ".json";
}

std::filesystem::path RecordedForms::file() const {
  return recorded_forms_folder() / (kind_ == Kind::command ? "commands" : "events") / recorded_file_name(name_);
}

::testing::AssertionResult RecordedForms::matches_checked_in() const {
  // This check and the next come before the update branch, so a repeated name or a record without
  // cases fails there too and leaves the file untouched. Open paths alone do not count as a case.
  if (!duplicates_.empty()) {
    return ::testing::AssertionFailure() << name_ << " names a case twice: " << duplicates_.front();
  }
  if (answers_.empty() && errors_.empty() && payloads_.empty()) {
    return ::testing::AssertionFailure() << name_ << " records no case";
  }
  const std::string wanted = text();
  const auto path = file();
  if (update_requested()) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << wanted;
    // A stream that failed to open or to write stays failed, so this one test after the flush
    // covers all three steps.
    if (!out.flush()) return ::testing::AssertionFailure() << "could not write " << path;
    return ::testing::AssertionSuccess();
  }
  bool found = false;
  const std::string held = read_file(path, found);
  if (!found) {
    return ::testing::AssertionFailure() << path << " is not checked in; run the test with RIDOD_WIRE_UPDATE=1 to "
                                         << "write it, and check it in:\n" << wanted;
  }
  if (held != wanted) {
    return ::testing::AssertionFailure() << "the back end's forms of " << name_ << " differ from " << path
                                         << " (RIDOD_WIRE_UPDATE=1 writes them; the front end's tests read the "
                                         << "file).\nchecked in:\n" << held << "\nwritten now:\n" << wanted;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ridod::testing::wire
