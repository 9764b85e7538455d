// The stand-in's maker key on disk: made on first use and kept in a file
// of its own (mode 0600, written whole under a temporary name, then
// renamed), read back on every later use. The stand-in signs with it; a
// test build takes its public half as its built-in keys.
//
// The small program `maker_key` prints that public half without the rest
// of the stand-in, so that a build can be configured with the key before
// any of the libraries the stand-in needs are compiled.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support_signing/test_signing.hpp"

namespace ridod::testing::maker {

// The key kept in `path`, made and written there when the file is absent;
// none when the file cannot be read, parsed or written.
std::optional<TestSigningKey> load_or_make_maker_key(const std::filesystem::path& path);

// Writes `text` to `path` whole (a temporary file, then a rename); a
// secret is written with mode 0600.
bool write_maker_file(const std::filesystem::path& path, const std::string& text, bool secret);

}  // namespace ridod::testing::maker
