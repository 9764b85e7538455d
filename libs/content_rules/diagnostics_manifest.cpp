/*
 * Turns a diagnostics package manifest into pretty JSON text. One writer carries the whole
 * document, so the order of its calls is the order of the output, and each begin call needs its
 * matching end. Tool statuses become fixed words on the way, and both kinds of string list share
 * one helper.
 */
#include "content_rules/diagnostics_manifest.hpp"

#include "core/json/writer.hpp"

namespace ridod::content_rules {
namespace {

std::string_view status_word(DiagnosticsToolStatus status) {
  switch (status) {
    case DiagnosticsToolStatus::ok:
      return "ok";
    case DiagnosticsToolStatus::not_installed:
      return "notInstalled";
    case DiagnosticsToolStatus::spawn_failed:
      return "spawnFailed";
    case DiagnosticsToolStatus::timeout:
      return "timeout";
    case DiagnosticsToolStatus::over_limit:
      return "overLimit";
  }
  // Reached only when the value is none of the named enumerators; the switch has no default, so a
  // compiler can warn when a new status lacks a word.
  return "ok";
}

// An empty list still gives an array, so "dropped" and "missing" keep their keys.
void write_strings(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& item : items) w.string(item);
  w.end_array();
}

}  // namespace

std::string write_diagnostics_manifest_json(const DiagnosticsPackageManifest& manifest) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("schema");
  w.unsigned_int(1);
  w.key("files");
  w.begin_array();
  for (const DiagnosticsFile& file : manifest.files) {
    w.begin_object();
    w.key("name");
    w.string(file.name);
    w.key("about");
    w.string(file.about);
    w.end_object();
  }
  w.end_array();
  w.key("tools");
  w.begin_array();
  for (const DiagnosticsTool& tool : manifest.tools) {
    w.begin_object();
    w.key("id");
    w.string(tool.id);
    w.key("status");
    w.string(status_word(tool.status));
    w.key("dropped");
    write_strings(w, tool.dropped);
    w.end_object();
  }
  w.end_array();
  w.key("missing");
  write_strings(w, manifest.missing);
  w.end_object();
  // Only strings and numbers are written: the writer cannot fail here.
  return w.text();
}

}  // namespace ridod::content_rules
