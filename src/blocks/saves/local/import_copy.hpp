// The texts of importing GTA6 saves from another folder.
//
// The import goes through two native dialogs: the folder picker in which
// the player chooses an existing GTA6 save folder, and the confirmation
// of the import plan. Their texts are one small JSON document built into
// the program (the save-import copy), read once into `ImportCopy`, so the
// dialogs never spread their words through the code.
//
// What the unit promises:
// - `save_import_copy` parses the built-in document on its first call
//   (concurrent first calls parse once) and answers the same record ever
//   after. The document always parses; if it did not, the program would
//   stop with "bundled save import copy".
// - The record has the six texts the dialogs show; the document's other
//   keys ("findFailed") are skipped and not kept.
// - `import_change_path` shows a change of an import plan with its first
//   segment "saves" or "storage" named by the copy's label for it; a path
//   without "/" and any other first segment stay as they are.
#pragma once

#include <string>
#include <string_view>

#include "core/json/record.hpp"

namespace ridod::blocks::saves_local {

struct ImportCopy {
  std::string title;
  std::string pick_directory;
  std::string description;
  std::string action;
  std::string saves;
  std::string storage;
  friend bool operator==(const ImportCopy&, const ImportCopy&) = default;
};

const json::RecordForm<ImportCopy>& json_record(json::Tag<ImportCopy>);

// The built-in document, 361 bytes of UTF-8.
extern const std::string_view import_copy_document;

const ImportCopy& save_import_copy();

std::string import_change_path(const ImportCopy& copy, std::string_view path);

}  // namespace ridod::blocks::saves_local
