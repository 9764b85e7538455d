/*
 * Turns a description of bundles and files into the bytes of a client folder, building everything
 * in memory before anything reaches the disk. Paths become a folder tree, which a depth-first walk
 * flattens into records and programs; these are packed as a bundle of their own and appended to
 * the bundle and file tables to form the index payload. The index and the data bundles go through
 * the same packer, which cuts a payload into chunks and codes each one independently. File offsets
 * in the index hold only because the index builder and the folder writer go through bundles and
 * files in the same order. Languages tables are serialized separately, and integers in the bundle
 * headers, index and tables are little-endian, while the block coders use big-endian sizes.
 */
#include "support/poe_client_fixture.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "games/poe_bundle/bundle_index.hpp"
#include "support/temp_dir.hpp"

namespace ridod::testing::poe {

namespace {

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Yields "Data" for "Data/Base" and "" for a name without a slash, so repeated calls climb to the
// root and end there.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The folder tree of a set of paths.
struct Folder {
  std::string path;  // "" for the root
  std::vector<std::string> files;
  std::set<std::string> children;
};

// Every ancestor gets an entry, even one without files, so `walk` can look up each child with
// `at`. The path "Data/Base/a.dat" gives "Data/Base" a file, "Data" the child "Data/Base", and the
// root the child "Data". Children are a set, so shared ancestors count once and come in sorted
// order; a path given twice is listed twice.
std::map<std::string, Folder> folder_tree(const std::vector<std::string>& paths) {
  std::map<std::string, Folder> folders;
  // The root exists even for an empty path list, because `walk` starts there.
  folders[""].path = "";
  for (const auto& path : paths) {
    std::string folder = parent_of(path);
    folders[folder].path = folder;
    folders[folder].files.push_back(path);
    while (!folder.empty()) {
      std::string up = parent_of(folder);
      folders[up].path = up;
      folders[up].children.insert(folder);
      folder = up;
    }
  }
  return folders;
}

// A folder's program: in base mode the folder's own prefix "dir/" becomes
// base entry 0, then each file is opcode 1 with its name. Root files are
// written whole with opcode 1 and no base.
Bytes folder_program(const Folder& folder) {
  Bytes program;
  // A folder holding only subfolders still needs a program for its record to point at: base mode
  // is entered and left with nothing defined, 8 bytes.
  if (folder.files.empty()) {
    put32(program, 0);
    put32(program, 0);
    return program;
  }
  if (folder.path.empty()) {
    put32(program, 0);
    put32(program, 0);
    for (const auto& file : folder.files) {
      put32(program, 1);
      put_text(program, file);
    }
    return program;
  }
  // For "Data/a.dat" the program is 0, 1, "Data/", 0, 1, "a.dat": four words and two terminated
  // strings of 6 bytes, 28 bytes in all.
  put32(program, 0);
  put32(program, 1);
  put_text(program, folder.path + "/");
  put32(program, 0);
  for (const auto& file : folder.files) {
    put32(program, 1);
    // The extra 1 skips the slash, which the base entry already carries.
    put_text(program, std::string_view(file).substr(folder.path.size() + 1));
  }
  return program;
}

// `records` holds 20 bytes per folder: path hash (8), start in `payload` (4), own program size
// (4), and size including all subfolders (4). `count` is the number of folders visited.
struct Walked {
  Bytes payload;
  Bytes records;
  std::uint32_t count = 0;
};

// Writes a folder before its children, so a whole subtree is one contiguous stretch of `payload`.
// With an 8-byte root program and one 28-byte child, the root records start 0, size 8, recursive
// 36, and the child start 8, size 28, recursive 28.
void walk(const std::map<std::string, Folder>& folders, const std::string& path, Walked& out) {
  const Folder& folder = folders.at(path);
  std::uint32_t start = static_cast<std::uint32_t>(out.payload.size());
  Bytes program = folder_program(folder);
  out.payload.insert(out.payload.end(), program.begin(), program.end());
  // Kept as an index because the recursive calls grow `records` and may move its storage.
  std::size_t record_at = out.records.size();
  put64(out.records, poe_bundle::path_hash(path));
  put32(out.records, start);
  put32(out.records, static_cast<std::uint32_t>(program.size()));
  put32(out.records, 0);
  ++out.count;
  for (const auto& child : folder.children) walk(folders, child, out);
  std::uint32_t recursive = static_cast<std::uint32_t>(out.payload.size()) - start;
  // Fills in the zero word written above at record offset 16; its value is known only once all
  // children have been appended.
  for (int i = 0; i < 4; ++i) out.records[record_at + 16 + i] = static_cast<std::uint8_t>(recursive >> (8 * i));
}

Walked walk_paths(const std::vector<std::string>& paths) {
  Walked walked;
  walk(folder_tree(paths), "", walked);
  return walked;
}

}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Empty input gives an empty stream. For 300,000 bytes there are two blocks, 262,144 and 37,856
// bytes, and the result is 300,004 bytes long. Bit 0x80 is set on the first block alone.
Bytes stored_mermaid_stream(const Bytes& bytes) {
  Bytes stream;
  for (std::size_t at = 0; at < bytes.size(); at += 262'144) {
    std::size_t n = std::min<std::size_t>(262'144, bytes.size() - at);
    stream.push_back(at == 0 ? 0xCC : 0x4C);
    stream.push_back(0x0A);
    stream.insert(stream.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return stream;
}

namespace {

// The size takes 18 bits, high byte first, leaving the upper bits of the first byte zero. A
// sub-chunk has at most 131,072 bytes, so the size fits.
void put_entropy_stored(Bytes& out, const Bytes& bytes) {
  out.push_back(static_cast<std::uint8_t>(bytes.size() >> 16 & 0x03));
  out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_be24(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// One sub-chunk [s, e) of `data` (positions in the whole stream): an LZ
// stream in raw-literal mode when it is smaller, else stored. Commands
// are (match field << 2) | literal field; a literal field of 3 and a match
// field of 15 take their lengths from the length stream (literals: value
// + 3, up to 257; matches: value + 17, from 20 to 271).
void put_subchunk(Bytes& out, const Bytes& data, std::size_t s, std::size_t e) {
  Bytes literals, commands, lengths;
  std::size_t pos = s;
  Bytes body;
  // The start of the stream has nothing eight back to match, so its first 8 bytes go in raw. This
  // needs at least 8 bytes, which the caller ensures by coding only blocks of 64 or more. Later
  // sub-chunks may match into the bytes before `s`.
  if (s == 0) {
    body.insert(body.end(), data.begin(), data.begin() + 8);
    pos = 8;
  }
  std::size_t pending = pos;
  while (pos < e) {
    // The run may overlap its own source, so a pattern of period eight matches far beyond eight
    // bytes.
    std::size_t run = 0;
    while (pos + run < e && data[pos + run] == data[pos + run - 8]) ++run;
    std::size_t waiting = pos - pending;
    // `pending` moves only when a match is taken, so once more than 257 literals wait, the rest of
    // the sub-chunk stays literal.
    if (run < 4 || waiting > 257) {
      ++pos;
      continue;
    }
    // Fields 0 to 14 cover lengths 2 to 16 and field 15 starts at 20, so runs of 17 to 19 are cut
    // to 16. A run of 300 after 5 literals gives a match of 271 (command 63, lengths 2 and 254),
    // then one of 29 (command 60, length 12).
    std::size_t match = run >= 20 ? std::min<std::size_t>(run, 271) : std::min<std::size_t>(run, 16);
    std::uint8_t literal_field = waiting <= 2 ? static_cast<std::uint8_t>(waiting) : 3;
    literals.insert(literals.end(), data.begin() + static_cast<std::ptrdiff_t>(pending),
                    data.begin() + static_cast<std::ptrdiff_t>(pos));
    // The literal length must precede the match length of the same command, as both share one
    // stream.
    if (literal_field == 3) lengths.push_back(static_cast<std::uint8_t>(waiting - 3));
    std::uint8_t match_field = match >= 20 ? 15 : static_cast<std::uint8_t>(match - 2);
    if (match_field == 15) lengths.push_back(static_cast<std::uint8_t>(match - 17));
    commands.push_back(static_cast<std::uint8_t>(match_field << 2 | literal_field));
    pos += match;
    pending = pos;
  }
  // What follows the last match has no command of its own and just ends the literal stream.
  literals.insert(literals.end(), data.begin() + static_cast<std::ptrdiff_t>(pending),
                  data.begin() + static_cast<std::ptrdiff_t>(e));
  put_entropy_stored(body, literals);
  put_entropy_stored(body, commands);
  put_entropy_stored(body, {});
  put_entropy_stored(body, lengths);
  body.push_back(0x80);  // no extra lengths; no distances to read
  std::size_t n = e - s;
  // Either body is under 2^19 bytes, so the size never touches the flag at bit 19, which tells the
  // LZ form from the stored one: 200 bytes give 0x8800C8 or 0x8000C8.
  if (!commands.empty() && body.size() < n) {
    put_be24(out, 0x800000u | 1u << 19 | static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  } else {
    put_be24(out, 0x800000u | static_cast<std::uint32_t>(n));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(s), data.begin() + static_cast<std::ptrdiff_t>(e));
  }
}

}  // namespace

Bytes kraken_lz_stream(const Bytes& bytes) {
  Bytes stream;
  for (std::size_t at = 0; at < bytes.size(); at += 262'144) {
    std::size_t end = std::min<std::size_t>(at + 262'144, bytes.size());
    Bytes quantum;
    if (end - at >= 64) {
      for (std::size_t s = at; s < end; s += 131'072) put_subchunk(quantum, bytes, s, std::min<std::size_t>(s + 131'072, end));
    }
    bool first = at == 0;
    // Each stored sub-chunk adds a 3-byte header, so a block in which nothing compressed is larger
    // than its source and falls through to the stored form.
    if (!quantum.empty() && quantum.size() < end - at) {
      stream.push_back(first ? 0x8C : 0x0C);
      stream.push_back(0x06);
      // The size is written less one; `quantum` is not empty here, so this cannot wrap.
      put_be24(stream, static_cast<std::uint32_t>(quantum.size() - 1));
      stream.insert(stream.end(), quantum.begin(), quantum.end());
    } else {
      stream.push_back(first ? 0xCC : 0x4C);
      stream.push_back(0x06);
      stream.insert(stream.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  return stream;
}

// Relies on the layout of `pack_stored_bundle`: chunk count at 36, size table at 60, chunks right
// after it, so 3 chunks start at 72. Bit 0x40 of a chunk's first byte marks a stored block. A
// truncated bundle makes `at` throw.
std::size_t count_compressed_chunks(const Bytes& bundle) {
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bundle.at(at)) | static_cast<std::uint32_t>(bundle.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(bundle.at(at + 2)) << 16 | static_cast<std::uint32_t>(bundle.at(at + 3)) << 24;
  };
  std::uint32_t chunks = u32(36);
  std::size_t at = 60 + 4 * static_cast<std::size_t>(chunks);
  std::size_t compressed = 0;
  for (std::uint32_t i = 0; i < chunks; ++i) {
    if ((bundle.at(at) & 0x40) == 0) ++compressed;
    at += u32(60 + 4 * static_cast<std::size_t>(i));
  }
  return compressed;
}

// `chunk_size` must be above zero, since the loop advances by it. A 10-byte payload in stored
// chunks of 4 gives chunks of 6, 6 and 4 bytes, a total of 16, and a file of 60 + 12 + 16 = 88
// bytes. An empty payload gives the 60-byte header alone.
Bytes pack_stored_bundle(const Bytes& payload, std::uint32_t chunk_size, std::uint32_t unnamed,
                         std::uint8_t tail_fill, ChunkForm form) {
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < payload.size(); at += chunk_size) {
    std::size_t n = std::min<std::size_t>(chunk_size, payload.size() - at);
    Bytes chunk(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    chunks.push_back(form == ChunkForm::kraken_lz ? kraken_lz_stream(chunk) : stored_mermaid_stream(chunk));
  }
  std::uint64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size();
  Bytes out;
  put32(out, static_cast<std::uint32_t>(payload.size()));
  put32(out, static_cast<std::uint32_t>(total));
  // Counts the header from byte 12 to the first chunk: 48 fixed bytes plus the size table.
  put32(out, static_cast<std::uint32_t>(48 + 4 * chunks.size()));
  put32(out, form == ChunkForm::kraken_lz ? 8 : 9);
  put32(out, unnamed);
  put64(out, payload.size());
  put64(out, total);
  put32(out, static_cast<std::uint32_t>(chunks.size()));
  put32(out, chunk_size);
  out.insert(out.end(), 16, tail_fill);
  for (const auto& chunk : chunks) put32(out, static_cast<std::uint32_t>(chunk.size()));
  for (const auto& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

Bytes build_path_payload(const std::vector<std::string>& paths) { return walk_paths(paths).payload; }

// The starts and sizes in the records refer to the unpacked payload, so they do not depend on
// `chunk_size` or `form`.
Bytes build_path_section(const std::vector<std::string>& paths, std::uint32_t chunk_size, ChunkForm form) {
  Walked walked = walk_paths(paths);
  Bytes section;
  put32(section, walked.count);
  section.insert(section.end(), walked.records.begin(), walked.records.end());
  Bytes bundle = pack_stored_bundle(walked.payload, chunk_size, 3, 0x11, form);
  section.insert(section.end(), bundle.begin(), bundle.end());
  return section;
}

Bytes build_index_payload(const ClientDescription& description) {
  Bytes payload;
  put32(payload, static_cast<std::uint32_t>(description.bundles.size()));
  for (const auto& bundle : description.bundles) {
    put32(payload, static_cast<std::uint32_t>(bundle.name.size()));
    payload.insert(payload.end(), bundle.name.begin(), bundle.name.end());
    std::uint32_t size = 0;
    for (const auto& file : bundle.files) size += static_cast<std::uint32_t>(file.content.size());
    put32(payload, size);
  }
  std::uint32_t file_count = 0;
  std::vector<std::string> paths;
  for (const auto& bundle : description.bundles) file_count += static_cast<std::uint32_t>(bundle.files.size());
  put32(payload, file_count);
  for (std::size_t b = 0; b < description.bundles.size(); ++b) {
    // Offsets restart at zero in each bundle and count unpacked bytes: files of 5 and 3 bytes get
    // offsets 0 and 5 in a bundle of size 8. A file record carries only the path's hash; the text
    // goes to the path section.
    std::uint32_t offset = 0;
    for (const auto& file : description.bundles[b].files) {
      put64(payload, poe_bundle::path_hash(file.path));
      put32(payload, static_cast<std::uint32_t>(b));
      put32(payload, offset);
      put32(payload, static_cast<std::uint32_t>(file.content.size()));
      offset += static_cast<std::uint32_t>(file.content.size());
      paths.push_back(file.path);
    }
  }
  Bytes section = build_path_section(paths, description.path_chunk_size, description.chunk_form);
  payload.insert(payload.end(), section.begin(), section.end());
  return payload;
}

void write_client(const std::filesystem::path& folder, const ClientDescription& description) {
  // The index payload already ends with the packed path bundle, so that bundle is packed a second
  // time here.
  Bytes index = pack_stored_bundle(build_index_payload(description), description.index_chunk_size,
                                   description.index_header_unnamed, description.index_header_tail_fill,
                                   description.chunk_form);
  write_bytes(folder / "Bundles2/_.index.bin", std::string(index.begin(), index.end()));
  for (const auto& bundle : description.bundles) {
    Bytes payload;
    // Contents must be joined in description order without gaps, or the offsets from
    // `build_index_payload` point at the wrong bytes.
    for (const auto& file : bundle.files) payload.insert(payload.end(), file.content.begin(), file.content.end());
    Bytes packed = pack_stored_bundle(payload, bundle.chunk_size, 1, 0, description.chunk_form);
    write_bytes(folder / ("Bundles2/" + bundle.name + ".bundle.bin"), std::string(packed.begin(), packed.end()));
  }
}

// Each row's index equals its position. Simplified Chinese is the one row with flag 0, and only
// Portuguese and Japanese have an alternative tag, so both cases of each field occur.
std::vector<FixtureLanguage> standard_languages() {
  return {
      {0, u"English", u"English", u"en", u"", 1, 1, 0},
      {1, u"French", u"Français", u"fr", u"", 1, 1, 0},
      {2, u"German", u"Deutsch", u"de", u"", 1, 1, 0},
      {3, u"Portuguese", u"Português", u"pt-BR", u"br", 1, 1, 0},
      {4, u"Russian", u"Русский", u"ru", u"", 1, 1, 0},
      {5, u"Thai", u"ไทย", u"th", u"", 1, 1, 0},
      {6, u"Traditional Chinese", u"繁體中文", u"zh-TW", u"", 1, 1, 0},
      {7, u"Simplified Chinese", u"简体中文", u"zh-CN", u"", 1, 0, 0},
      {8, u"Spanish", u"Español", u"es", u"", 1, 1, 0},
      {9, u"Korean", u"한국어", u"ko-KR", u"", 1, 1, 0},
      {10, u"Japanese", u"日本語", u"ja-JP", u"jp", 1, 1, 0},
  };
}

Bytes serialize_languages(const std::vector<FixtureLanguage>& rows, bool trailer) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(rows.size()));
  // Writes UTF-16LE ended by a zero unit, with no length: "en" becomes 65 00 6E 00 00 00, and an
  // empty string just two zero bytes.
  auto text = [&](const std::u16string& s) {
    for (char16_t unit : s) {
      out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
  };
  // Rows are packed without padding and vary in length; the English row takes 56 bytes.
  for (const auto& row : rows) {
    put32(out, row.index);
    text(row.name);
    text(row.native_name);
    text(row.tag);
    text(row.alt_tag);
    put32(out, row.value1);
    put32(out, row.flag);
    put32(out, row.value3);
  }
  if (trailer) out.insert(out.end(), 8, 0xBB);
  return out;
}

}  // namespace ridod::testing::poe
