/*
 * Turns a built-in JSON text into the process's one `ImportCopy` record and uses two of its labels
 * to make plan paths readable. The record form tells the parser which key fills which member.
 * `import_change_path` gets the record as an argument, so it reads no shared state itself.
 */
#include "blocks/saves/local/import_copy.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/json/json.hpp"
#include "core/json/record.hpp"

namespace ridod::blocks::saves_local {

// Keys in camel case; a key given twice is refused, others are skipped.
const json::RecordForm<ImportCopy>& json_record(json::Tag<ImportCopy>) {
  // Camel casing matches the declared name "pick_directory" with the document's "pickDirectory";
  // one-word names are the same in both.
  static const auto declared = json::RecordForm<ImportCopy>("ImportCopy", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("title", &ImportCopy::title)
                                   .field("pick_directory", &ImportCopy::pick_directory)
                                   .field("description", &ImportCopy::description)
                                   .field("action", &ImportCopy::action)
                                   .field("saves", &ImportCopy::saves)
                                   .field("storage", &ImportCopy::storage);
  return declared;
}

const std::string_view import_copy_document =
    "{\n"
    "  \"title\": \"导入 GTA6 存档\",\n"
    "  \"pickDirectory\": \"选择已有的 GTA6 存档目录\",\n"
    "  \"description\": \"导入会替换这组 GTA6 存档。已有的存档会先备份，来源存档会保留。\",\n"
    "  \"action\": \"导入\",\n"
    "  \"saves\": \"游戏进度\",\n"
    "  \"storage\": \"配套存档\",\n"
    "  \"findFailed\": \"暂时无法查找已有存档。你还可以手选目录。\"\n"
    "}\n";

const ImportCopy& save_import_copy() {
  // A function-local static is initialised once, even by concurrent first
  // calls.
  static const ImportCopy copy = [] {
    auto read = json::from_text<ImportCopy>(import_copy_document);
    if (!read) {
      std::fputs("bundled save import copy\n", stderr);
      std::abort();
    }
    // The strings move into the static record, so the returned reference does not depend on
    // `read`.
    return std::move(*read);
  }();
  return copy;
}

std::string import_change_path(const ImportCopy& copy, std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::string(path);
  const std::string_view first = path.substr(0, slash);
  // `rest` keeps its leading slash, so none is added: "saves/a/b" becomes "游戏进度/a/b" with the
  // built-in label.
  const std::string_view rest = path.substr(slash);
  if (first == "saves") return copy.saves + std::string(rest);
  if (first == "storage") return copy.storage + std::string(rest);
  return std::string(path);
}

}  // namespace ridod::blocks::saves_local
