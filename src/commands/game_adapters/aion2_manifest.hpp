// Reading an Aion 2 localization package's "manifest.json" as the records
// it declares, before any of its rules are applied.
//
// A manifest is read twice from the same text: once as its head (the two
// keys that choose the document kind) and once as the chosen document.
// Each reading knows its own records and their keys, and only those keys
// matter: a key a record does not list is skipped with its value, however
// often it is given and whatever it holds, because nothing the install
// writes depends on it. A listed key given twice in one record refuses the
// text: a checker that took the first of two "files" lists would vouch for
// files the install never places. A field whose value may be any JSON (a
// "replaces" list, the platform names) is read as a whole, a key repeated
// inside it keeping its later value, as any reader of a plain JSON value
// would.
//
// What a reading gives is the value tree of the listed keys alone, for the
// rules of the install to read: a record in object form keeps only its
// listed keys, in array form (its field values in declared order) every
// element, each read by the form of the field at its position. Nesting is
// the text reader's (at most 128 levels); only white space may follow the
// top-level value.
#pragma once

#include <span>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace ridod::game_adapters {

struct ManifestRecord;

// What a listed field holds, as far as the reading goes.
enum class FieldForm {
  any,      // any value, read whole
  record,   // one record of `of`
  records,  // an array whose elements are records of `of`
};

struct ManifestField {
  std::string_view key;
  FieldForm form = FieldForm::any;
  const ManifestRecord* of = nullptr;
};

struct ManifestRecord {
  std::span<const ManifestField> fields;
};

// The head (`mechanism`, `schema`), the "overwrite-files" document (its
// `files` being `OverwriteFile` records) and the "stub-locale-pak"
// document (`game`, `stub` and the `locales` records).
const ManifestRecord& manifest_head_record();
const ManifestRecord& overwrite_manifest_record();
const ManifestRecord& loose_manifest_record();

// The text's one top-level value read as `record`: the tree of its listed
// keys, or the reader's error (a listed key given twice is "duplicate
// field `x`").
Result<json::Value, json::Error> read_manifest_records(std::string_view text, const ManifestRecord& record);

}  // namespace ridod::game_adapters
