/*
 * Makes repeatable test data, reference deflate streams and hand-laid ZIP archives, and runs
 * outside commands for the tests. The generated data depends only on size and seed, so a test can
 * build its expected value anew instead of keeping it. Archives are written field by field without
 * the project's own writer, and the caller may override offsets, counts and names, so they can
 * contradict themselves in chosen ways. Commands go through the shell, with their output and exit
 * code collected in one result.
 */
#include "core/zip/zip_test_support.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>

namespace ridod::zip::testing {

std::vector<std::byte> to_bytes(std::string_view text) {
  std::vector<std::byte> out(text.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return out;
}

std::string to_string(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The standard fixes the output of mt19937, so a size and seed give the same text everywhere. With
// the same seed, a shorter text is a prefix of a longer one.
std::string text_data(std::size_t size, std::uint32_t seed) {
  static const char* words[] = {"tide", "well", "block", "page", "archive", "entry", "zip", "deflate",
                                "north", "south", "signal", "ledger", "\n", "  ", "0123", "[]{}"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    // The 16 must match the number of words in the table above.
    out += words[rng() % 16];
    out += ' ';
  }
  out.resize(size);
  return out;
}

std::string noise_data(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

ToolRun run_command(const std::string& command) {
  ToolRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  // Waits for the command to end, so it comes after the output has been read to its end; a command
  // blocked on a full pipe would never finish.
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code and gives -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ToolRun run_python(const std::filesystem::path& dir, std::string_view script, const std::string& args) {
  const auto path = dir / "script.py";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before the interpreter opens it. The arguments below go to the shell as given, and quoting
  // them is up to the caller.
  std::ofstream(path, std::ios::binary) << script;
  // The system interpreter starts much faster than a version-manager shim.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return run_command(python + " " + shell_quote(path.string()) + " " + args);
}

bool tool_available(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null").exit_code == 0;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      ::crc32_z(::crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string raw_deflate(std::string_view data, int level) {
  z_stream s{};
  // Negative window bits ask zlib for a raw stream with no header or trailer, as ZIP entries hold
  // it; 15 means a 32 KiB window.
  deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so a single call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

RawEntry stored_entry(std::string name, std::string data) {
  RawEntry e;
  e.name = std::move(name);
  // The checksum and sizes are taken before the data is moved away below.
  e.crc = crc32_of(data);
  e.compressed_size = e.uncompressed_size = data.size();
  e.data = std::move(data);
  return e;
}

namespace {
// Writes the low n bytes of v, lowest first, as ZIP stores numbers: 0x04034b50 in four bytes gives
// 50 4b 03 04.
void put(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

std::string RawArchive::build() {
  std::string out = prefix;
  local_offsets.clear();
  for (const RawEntry& e : entries) {
    // Offsets count from the end of the prefix, so the first entry is at 0 however long the prefix
    // is.
    local_offsets.push_back(out.size() - prefix.size());
    put(out, 0x04034b50, 4);
    put(out, 20, 2);
    put(out, e.flags, 2);
    put(out, e.method, 2);
    put(out, 0, 4);
    put(out, e.crc, 4);
    put(out, e.zip64 ? 0xFFFFFFFFu : e.compressed_size, 4);
    put(out, e.zip64 ? 0xFFFFFFFFu : e.uncompressed_size, 4);
    put(out, e.name.size(), 2);
    put(out, 0, 2);
    out += e.name;
    out += e.data;
  }
  const std::uint64_t cd_offset = out.size() - prefix.size();
  std::string cd;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    const std::string& name = e.central_name.empty() ? e.name : e.central_name;
    // point_at can aim a central record at another entry's local header: with {-1, 0}, entry 0
    // keeps its own and entry 1 shares that of entry 0. A missing or negative value means the
    // entry's own.
    const int target = i < point_at.size() && point_at[i] >= 0 ? point_at[i] : static_cast<int>(i);
    put(cd, 0x02014b50, 4);
    put(cd, e.version_made_by, 2);
    put(cd, 20, 2);
    put(cd, e.flags, 2);
    put(cd, e.method, 2);
    put(cd, 0, 4);
    put(cd, e.crc, 4);
    // A recorded offset wins over the target, but the target is looked up either way and must be a
    // valid index.
    const std::uint64_t offset = e.recorded_offset.value_or(local_offsets[static_cast<std::size_t>(target)]);
    std::string extra;
    // The three 8-byte values make up the 24 bytes declared, and the format fixes their order:
    // uncompressed size, compressed size, offset.
    if (e.zip64) {
      put(extra, 0x0001, 2);
      put(extra, 24, 2);
      put(extra, e.uncompressed_size, 8);
      put(extra, e.compressed_size, 8);
      put(extra, offset, 8);
    }
    put(cd, e.zip64 ? 0xFFFFFFFFu : e.compressed_size, 4);
    put(cd, e.zip64 ? 0xFFFFFFFFu : e.uncompressed_size, 4);
    put(cd, name.size(), 2);
    put(cd, extra.size(), 2);
    put(cd, 0, 2);
    put(cd, 0, 2);
    put(cd, 0, 2);
    put(cd, e.external_attributes, 4);
    put(cd, e.zip64 ? 0xFFFFFFFFu : offset, 4);
    cd += name;
    cd += extra;
  }
  std::string all_cd;
  for (int i = 0; i < central_copies; ++i) all_cd += cd;
  out += all_cd;
  // Repeated directories count in full: two entries in two copies give 4, unless eocd_count
  // replaces the number.
  const std::uint64_t count = entries.size() * static_cast<std::uint64_t>(central_copies);
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, eocd_count.value_or(static_cast<std::uint16_t>(count)), 2);
  put(out, eocd_count.value_or(static_cast<std::uint16_t>(count)), 2);
  put(out, eocd_cd_size.value_or(static_cast<std::uint32_t>(all_cd.size())), 4);
  put(out, eocd_cd_offset.value_or(static_cast<std::uint32_t>(cd_offset)), 4);
  put(out, comment.size(), 2);
  out += comment;
  return out;
}

}  // namespace ridod::zip::testing
