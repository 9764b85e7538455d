// What the community-mod tests share about the game folder they write
// into: a listing of a folder's files to compare before and after, and the
// ue4ss runtime of "pbz" as the program's runtime services would give it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "content_rules/address_rules.hpp"
#include "content_rules/runtime_profiles.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "support/temp_dir.hpp"

namespace ridod::testing {

// Every file and folder below `top` with its content ("<dir>" for a
// folder), relative and "/"-separated; empty when `top` does not exist.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& top) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(top)) return out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(top)) {
    const auto relative = std::filesystem::relative(item.path(), top).generic_string();
    out[relative] = item.is_directory() ? std::string("<dir>") : read_bytes(item.path());
  }
  return out;
}

// The ue4ss 3.0.1 runtime of "pbz" (runtime folder "Bin", a proxy
// "dwmapi.dll" and the runtime's own library): its package written at
// `package`, where the runtime cache keeps it, and its allow-list gate with
// `gate` as the cached gate file beside it.
inline content_rules::RuntimeProfile write_pbz_ue4ss_runtime(const std::filesystem::path& package,
                                                             const std::string& gate) {
  content_rules::RuntimeProfile profile;
  profile.id = "ue4ss";
  profile.kind = "ue4ss";
  profile.game = "pbz";
  profile.version = "3.0.1";
  profile.base = "Bin";
  const std::vector<std::pair<std::string, std::string>> files = {{"dwmapi.dll", "proxy dll"},
                                                                  {"ue4ss/UE4SS.dll", "runtime dll"}};
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [path, content] : files) {
    profile.files.push_back({path, crypto::sha256_hex(content), content.size()});
    zip::ZipEntryOptions options;
    options.unix_mode = 0100644;
    EXPECT_TRUE(writer.add(path, std::as_bytes(std::span(content.data(), content.size())), options));
  }
  EXPECT_TRUE(writer.finish());
  const std::string text(reinterpret_cast<const char*>(writer.bytes().data()), writer.bytes().size());
  write_bytes(package, text);
  const std::string host(content_rules::download_host());
  profile.package = {"https://" + host + "/runtimes/ue4ss/runtime.zip", crypto::sha256_hex(text), text.size()};
  profile.gate = content_rules::RuntimeGate{"ue4ss/allowlist.json", "https://" + host + "/runtimes/ue4ss/allowlist.json",
                                            crypto::sha256_hex(gate), gate.size(), "ue4ss@3.0.1", 1};
  write_bytes(package.parent_path() / content_rules::gate_cache_file_name(*profile.gate), gate);
  return profile;
}

}  // namespace ridod::testing
