// Recorded wire forms: what the back end really answers, checked in for
// the front end's tests.
//
// The front end and the back end meet only in JSON: a command's arguments
// going in, its answer or its rejection coming back, an event's payload.
// Tested apart, each side used to fake the other by hand, and a fake in a
// form the other side never produces (`status` where the back end writes
// `kind`, a boolean where it writes an object) let both sides pass their
// tests while the program failed. So the back end's tests write every form
// the front end reads, from the back end's own writers, into one folder
// of the tree, `tests/wire/`: one file per command (`commands/<name>.json`)
// and per event (`events/<name>.json`), each holding named cases. The front
// end's fake bridge takes its answers from those files and refuses any
// fake answer in a form no case of the file has (front_end/src/test/wire.ts).
// A change of form then fails on both sides or on neither.
//
// A test builds the record with the writers and asks whether it matches
// the file:
//
//   EXPECT_TRUE(RecordedForms::command("ext_tool_launch")
//                   .answer("running", tool_exit_view_value(...))
//                   .error("unknownTool", json::Value("清单里没有这个工具"))
//                   .matches_checked_in());
//
// The file is the record's text exactly (keys in byte order, two blanks a
// level, one case per line of the "answers", "errors" or "payloads"
// object), so a difference reads as a line in a diff. With RIDOD_WIRE_UPDATE=1
// in the environment the test writes the file instead of comparing it, and
// fails nothing; the diff is then reviewed like any other change of form.
//
// A case's name says which road of the front end it stands for ("running",
// "busy", "notFound"). `open` names a path below which the content is the
// caller's or the data's own (a settings object, a page's request), which
// the front end's check does not look into: keys joined by ".", "[]" for
// the items of an array ("tools[].install.package").
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::testing::wire {

class RecordedForms {
public:
  static RecordedForms command(std::string name);
  static RecordedForms event(std::string name);

  // A successful answer of a command.
  RecordedForms& answer(std::string case_name, json::Value value);
  // A rejection of a command: the value the front end's call rejects with.
  RecordedForms& error(std::string case_name, json::Value value);
  // An event's payload.
  RecordedForms& payload(std::string case_name, json::Value value);
  RecordedForms& open(std::string path);

  // The record's text, as the checked-in file holds it.
  std::string text() const;
  // The checked-in file of this record.
  std::filesystem::path file() const;
  ::testing::AssertionResult matches_checked_in() const;

private:
  enum class Kind { command, event };
  RecordedForms(Kind kind, std::string name);
  RecordedForms& add(std::map<std::string, json::Value>& cases, std::string case_name, json::Value value);

  Kind kind_;
  std::string name_;
  std::map<std::string, json::Value> answers_;
  std::map<std::string, json::Value> errors_;
  std::map<std::string, json::Value> payloads_;
  std::vector<std::string> open_;
  std::vector<std::string> duplicates_;
};

// The folder of the checked-in records.
std::filesystem::path recorded_forms_folder();

// The file name of a command or an event: characters other than letters,
// digits, "_", "-" and "." become "_" ("lostark://progress" becomes
// "lostark___progress.json").
std::string recorded_file_name(std::string_view name);

}  // namespace ridod::testing::wire
