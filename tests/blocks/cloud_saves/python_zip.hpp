// ZIP archives made by Python's zipfile module, so the readers under test
// meet archives written by another implementation than our own writer.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace ridod::testing {

struct PyZipEntry {
  std::string name;
  std::string content;
  bool symlink = false;   // Unix mode 0o120777
  bool deflate = false;
};

// Writes `entries` in order into a new ZIP at `out`; false when python3
// failed (the test then fails by name).
inline bool write_python_zip(const std::filesystem::path& out, const std::vector<PyZipEntry>& entries) {
  const auto work = out.parent_path() / (out.filename().string() + ".parts");
  std::filesystem::create_directories(work);
  json::Array list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto part = work / std::to_string(i);
    std::ofstream(part, std::ios::binary) << entries[i].content;
    json::Object e;
    e.insert_or_assign("name", json::Value(entries[i].name));
    e.insert_or_assign("file", json::Value(part.string()));
    e.insert_or_assign("symlink", json::Value(entries[i].symlink));
    e.insert_or_assign("deflate", json::Value(entries[i].deflate));
    list.emplace_back(json::Value(std::move(e)));
  }
  const auto listing = work / "entries.json";
  std::ofstream(listing, std::ios::binary) << json::to_text(json::Value(std::move(list)));
  const auto script = work / "make.py";
  std::ofstream(script) << R"(import json, sys, zipfile
entries = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], "w") as z:
    for e in entries:
        info = zipfile.ZipInfo(e["name"], (2026, 1, 2, 3, 4, 6))
        info.compress_type = zipfile.ZIP_DEFLATED if e["deflate"] else zipfile.ZIP_STORED
        info.create_system = 3
        info.external_attr = (0o120777 if e["symlink"] else 0o100644) << 16
        z.writestr(info, open(e["file"], "rb").read())
)";
  const std::string command = "python3 '" + script.string() + "' '" + listing.string() + "' '" + out.string() + "'";
  const bool made = std::system(command.c_str()) == 0;
  std::filesystem::remove_all(work);
  return made;
}

}  // namespace ridod::testing
