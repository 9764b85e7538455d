/*
 * Decodes one folder's prefix program into full paths, checks candidate paths for new files, and
 * rebuilds a path section so that it names them. The rebuild reads the old folder records into a
 * vector of folders linked by index, hangs the new paths on that tree, computes the exact growth,
 * then serializes depth-first and packs the result. A folder index stays valid as the vector
 * grows, which a reference would not. The two public operations that build containers wrap an
 * unguarded body, so a failed allocation comes back as an error.
 */
#include "games/poe_bundle/path_table.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/client_files.hpp"
#include "games/poe_bundle/packed_bundle.hpp"

namespace ridod::poe_bundle {

namespace {

// A base entry without a prefix has depth 1, so the longest chain ends at depth 128 and a base
// entry built on that one is refused.
constexpr std::uint64_t max_base_depth = 128;
// Counts the folders above a folder, root included. A new path may hold 127 slashes, so its
// deepest folder has the root and 126 others above it, exactly this bound.
constexpr std::size_t max_ancestors = 127;

struct BaseEntry {
  std::string text;
  std::uint64_t depth = 0;
};

// One folder of the tree. The old span is a byte range of the decoded old payload; an old record
// must span at least 8 bytes, so old_start equal to old_end marks a folder created by the rebuild.
struct PathDirectory {
  bool has_parent = false;
  std::size_t parent = 0;
  std::vector<std::size_t> children;
  std::vector<std::string> new_entries;
  std::uint64_t hash = 0;
  std::uint64_t old_start = 0;
  std::uint64_t old_end = 0;
};

// Compares without regard to ASCII case. COM and LPT count only with a single digit from 1 to 9,
// so "com1" matches while "com0" and "com10" do not.
bool is_reserved_device(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9')
    return true;
  return false;
}

// Checks an old program that gains entries: it must be whole and end
// outside base mode.
IoResult<void> check_old_program(ByteView program) {
  if (program.size() < 4) return fail(invalid_data("incomplete path table prefix program"));
  std::size_t pos = 0;
  std::uint64_t zeros = 0;
  while (program.size() - pos >= 4) {
    std::uint32_t opcode = load_u32(program.data() + pos);
    pos += 4;
    if (opcode == 0) {
      ++zeros;
      continue;
    }
    const auto* begin = program.data() + pos;
    // The NUL search is confined to this program's own bytes, so an entry cannot borrow its
    // terminator from the folder that follows in the payload.
    const void* nul = std::memchr(begin, 0, program.size() - pos);
    if (nul == nullptr) return fail(invalid_data("unterminated path table entry"));
    pos += static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - begin) + 1;
  }
  // Leftover bytes mean a cut opcode, and an odd number of zero opcodes means base mode is still
  // on. Two appended zeros would then switch it off and on again, and the new entries would become
  // bases instead of paths.
  if (pos != program.size() || zeros % 2 != 0) return fail(invalid_data("incomplete path table prefix program"));
  return ok;
}

}  // namespace

static IoResult<std::vector<std::string>> decode_path_prefix_program_unguarded(ByteView payload) {
  bool base_mode = false;
  std::vector<BaseEntry> bases;
  std::vector<std::string> result;
  std::uint64_t bytes_left = path_table_byte_budget;
  std::uint64_t entries_left = path_table_entry_budget;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    if (payload.size() - pos < 4) return fail(invalid_data("truncated path opcode"));
    std::uint32_t opcode = load_u32(payload.data() + pos);
    if (opcode == 0) {
      // Bases are dropped on the way into base mode, not on the way out, because the path entries
      // that follow a base block still refer to them.
      if (!base_mode) bases.clear();
      base_mode = !base_mode;
      pos += 4;
      continue;
    }
    const std::uint8_t* text = payload.data() + pos + 4;
    std::size_t avail = payload.size() - pos - 4;
    const void* nul = std::memchr(text, 0, avail);
    if (nul == nullptr) return fail(invalid_data("unterminated path text"));
    std::size_t text_len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text);
    if (!is_valid_utf8(ByteView(text, text_len))) return fail(invalid_data("invalid UTF-8 path text"));
    // An opcode past the end of the base list is not an error: the text then stands alone. The
    // opcode is nonzero here, so subtracting 1 cannot wrap.
    const BaseEntry* prefix = static_cast<std::uint64_t>(opcode) - 1 < bases.size() ? &bases[opcode - 1] : nullptr;
    std::uint64_t prefix_depth = prefix ? prefix->depth : 0;
    std::size_t prefix_len = prefix ? prefix->text.size() : 0;
    if (base_mode && prefix_depth >= max_base_depth) return fail(invalid_data("path table prefix depth limit exceeded"));
    std::uint64_t expanded_len = static_cast<std::uint64_t>(prefix_len) + text_len;
    // The budget is charged for the prefix as well as the text, before anything is reserved,
    // because a short entry can expand a long base again and again. Base "art/" with text "a.dds"
    // costs 4 + 5 = 9 bytes.
    if (expanded_len > bytes_left) return fail(invalid_data("path table expanded byte limit exceeded"));
    if (entries_left == 0) return fail(invalid_data("path table expanded entry limit exceeded"));
    bytes_left -= expanded_len;
    entries_left -= 1;
    std::string expanded;
    try {
      expanded.reserve(static_cast<std::size_t>(expanded_len));
      if (prefix) expanded.append(prefix->text);
      expanded.append(reinterpret_cast<const char*>(text), text_len);
      if (base_mode) {
        bases.push_back(BaseEntry{std::move(expanded), prefix_depth + 1});
      } else {
        // Only emitted paths must pass the path check; a base may be a fragment such as "art/te"
        // that means something only once extended.
        RIDOD_TRY_VOID(check_relative_bundle_path(expanded));
        result.push_back(std::move(expanded));
      }
    } catch (const std::bad_alloc&) {
      return fail(allocation_error(AllocationFailure::allocator_error));
    }
    pos += 4 + text_len + 1;
  }
  if (base_mode) return fail(invalid_data("incomplete path prefix program"));
  return result;
}

IoResult<std::vector<std::string>> decode_path_prefix_program(ByteView payload) {
  return without_throwing_allocations([&]() -> IoResult<std::vector<std::string>> {
    return decode_path_prefix_program_unguarded(payload);
  });
}

// Stricter than decoding: a new path must also be at most 1024 bytes of printable ASCII, and each
// component must keep its meaning as a Windows file name.
IoResult<void> validate_new_virtual_path(std::string_view path) {
  RIDOD_TRY_VOID(check_relative_bundle_path(path));
  if (path.size() > 1024) return fail(invalid_data("unsupported new virtual path"));
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return fail(invalid_data("unsupported new virtual path"));
  }
  if (std::count(path.begin(), path.end(), '/') > 127) return fail(invalid_data("unsupported new virtual path"));
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The device test looks at the text before the first dot, since Windows reserves such names
    // with an extension too: "con.txt" is tested as "con" and refused.
    if (segment.back() == ' ' || segment.back() == '.' || segment.find_first_of("<>\"*?|") != std::string_view::npos ||
        is_reserved_device(segment.substr(0, segment.find('.'))))
      return fail(invalid_data("ambiguous new virtual path component"));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ok;
}

static IoResult<Bytes> rebuild_path_table_unguarded(ByteView section, const std::set<std::string>& new_paths,
                                   const FileHashLookup& is_file_hash, const ChunkCodec& codec,
                                   std::uint64_t chunk_size, const ReadLimits& limits) {
  // A. The old table.
  if (section.size() < 4) return fail(invalid_data("truncated record"));
  std::uint64_t count = load_u32(section.data());
  // Dividing the bytes after the count by 20 proves that the whole record list fits, so the
  // subtraction of records_end below cannot wrap.
  if (count > limits.max_records || count > (section.size() - 4) / 20)
    return fail(invalid_data("record count exceeds remaining input or limit"));
  std::uint64_t records_end = 4 + 20 * count;
  if (section.size() - records_end < bundle_header_len) return fail(invalid_data("path bundle header missing"));
  MemorySource bundle_source(section, records_end);
  // The old bundle's header bytes are kept and handed to the packer at the end as the template for
  // the new header.
  std::optional<HeaderTemplate> old_header = HeaderTemplate{};
  std::copy_n(section.begin() + static_cast<std::ptrdiff_t>(records_end), bundle_header_len, old_header->begin());
  Bytes old_payload = RIDOD_TRY(read_bundle_range(bundle_source, std::nullopt, limits));
  std::uint64_t n_total = old_payload.size();

  std::vector<PathDirectory> dirs;
  std::unordered_map<std::uint64_t, std::size_t> by_hash;
  RIDOD_TRY_VOID(reserve_fallibly(dirs, count));
  try {
    by_hash.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return fail(allocation_error(AllocationFailure::allocator_error));
  }
  struct Open {
    std::size_t dir;
    std::uint64_t subtree_end;
  };
  // Folders whose subtree is still open, outermost first; the top is the parent of the next
  // record. With a root of size 10 and recursive size 30, a child at 10 with recursive size 8
  // closes at 18, so a folder at offset 18 belongs to the root. Had the child's recursive size
  // been 20, that folder would be nested in the child.
  std::vector<Open> stack;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* rec = section.data() + 4 + 20 * i;
    std::uint64_t hash = load_u64(rec);
    std::uint64_t offset = load_u32(rec + 8);
    std::uint64_t size = load_u32(rec + 12);
    std::uint64_t recursive = load_u32(rec + 16);
    // The offset must equal the sum of the sizes before it, so programs neither overlap nor leave
    // gaps. The arithmetic is 64-bit, so adding two 32-bit fields cannot wrap.
    if (offset != sum || size < 8 || recursive < size || offset + recursive > n_total)
      return fail(invalid_data("unsupported path table spans"));
    while (!stack.empty() && stack.back().subtree_end <= sum) stack.pop_back();
    PathDirectory dir;
    if (i == 0) {
      if (hash != empty_path_hash || offset + recursive != n_total) return fail(invalid_data("unsupported path table root"));
    } else {
      if (stack.empty() || stack.back().subtree_end < offset + recursive)
        return fail(invalid_data("directory is outside its parent subtree"));
      dir.has_parent = true;
      dir.parent = stack.back().dir;
    }
    // Closed subtrees are already popped, so the stack size is this folder's ancestor count.
    // Hashes must be unique because new paths find their folders by hash alone.
    if (stack.size() > max_ancestors || by_hash.contains(hash))
      return fail(invalid_data("path table depth or directory hash collision"));
    dir.hash = hash;
    dir.old_start = sum;
    dir.old_end = sum + size;
    // The index is taken before the push, and the parent link is used before dir is moved from.
    std::size_t index = dirs.size();
    if (dir.has_parent) dirs[dir.parent].children.push_back(index);
    by_hash.emplace(hash, index);
    dirs.push_back(std::move(dir));
    sum += size;
    stack.push_back(Open{index, offset + recursive});
  }
  // An empty table is refused because placing new paths starts from the root at index 0.
  if (count == 0 || sum != n_total) return fail(invalid_data("path table does not cover its directory payload"));

  // B. Place the new paths.
  for (const std::string& path : new_paths) {
    std::size_t current = 0;
    // Each slash ends one folder prefix: "art/ui/x.dds" looks up "art", then "art/ui", and the
    // walk finishes in the folder that takes the file.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::uint64_t h = path_hash(std::string_view(path).substr(0, slash));
      if (is_file_hash(h)) return fail(invalid_data("new path traverses a virtual file"));
      if (auto known = by_hash.find(h); known != by_hash.end()) {
        const PathDirectory& dir = dirs[known->second];
        // A hash match alone does not prove it is the same folder. Its parent must also be the
        // folder reached so far, otherwise the path would land in an unrelated branch.
        if (!dir.has_parent || dir.parent != current) return fail(invalid_data("new path collides with a directory hash"));
        current = known->second;
        continue;
      }
      if (dirs.size() >= limits.max_records) return fail(invalid_data("directory record limit reached"));
      PathDirectory created;
      created.has_parent = true;
      created.parent = current;
      created.hash = h;
      std::size_t index = dirs.size();
      try {
        dirs.push_back(std::move(created));
        dirs[current].children.push_back(index);
        by_hash.emplace(h, index);
      } catch (const std::bad_alloc&) {
        return fail(allocation_error(AllocationFailure::allocator_error));
      }
      current = index;
    }
    if (by_hash.contains(path_hash(path))) return fail(invalid_data("new path is a virtual directory"));
    try {
      // The set is iterated in sorted order, so entries within a folder, and created folders, come
      // out in the same order for the same input.
      dirs[current].new_entries.push_back(path);
    } catch (const std::bad_alloc&) {
      return fail(allocation_error(AllocationFailure::allocator_error));
    }
  }

  // C. Sizes.
  auto gains = [](const PathDirectory& dir) { return !dir.new_entries.empty() || dir.old_start == dir.old_end; };
  // Must match what enter writes: 8 bytes for two zero opcodes, then per path a 4-byte opcode, the
  // text and a NUL. A created folder with the one file "a/b.txt" takes 8 + 7 + 5 = 20 bytes; one
  // that holds only subfolders still gets 8, the least size accepted on reading.
  std::uint64_t growth = 0;
  for (const auto& dir : dirs) {
    if (!gains(dir)) continue;
    growth += 8;
    for (const auto& entry : dir.new_entries) growth += entry.size() + 5;
  }
  std::uint64_t new_len = n_total + growth;
  // Offsets and sizes are stored as 32-bit fields, so the payload must stay below 4 GiB whatever
  // the read limit allows.
  if (new_len >= 0x1'0000'0000ull || new_len > limits.max_read_len)
    return fail(invalid_data("new directory representation exceeds limit"));
  std::uint64_t record_len = 4 + 20 * static_cast<std::uint64_t>(dirs.size());
  if (record_len > limits.max_read_len) return fail(invalid_data("new directory records exceed limit"));
  Bytes payload;
  Bytes records;
  RIDOD_TRY_VOID(reserve_fallibly(payload, new_len));
  RIDOD_TRY_VOID(reserve_fallibly(records, record_len));

  // D. Serialize, depth-first from the root, each folder before its
  // children. The walk keeps its own stack: folder depth is bounded by the
  // path rules, but not by the call stack.
  put_u32(records, static_cast<std::uint32_t>(dirs.size()));
  // A folder whose children are still being written. start and record_at let its recursive size be
  // filled in when it is left.
  struct Frame {
    std::size_t dir;
    std::size_t next_child;
    std::uint64_t start;
    std::size_t record_at;
  };
  std::vector<Frame> frames;
  // Writes a folder's program and its record, then opens a frame for it. Old programs are copied
  // unexamined unless entries are added to them.
  auto enter = [&](std::size_t index) -> IoResult<void> {
    const PathDirectory& dir = dirs[index];
    std::uint64_t start = payload.size();
    ByteView old_program = ByteView(old_payload).subspan(static_cast<std::size_t>(dir.old_start),
                                                         static_cast<std::size_t>(dir.old_end - dir.old_start));
    payload.insert(payload.end(), old_program.begin(), old_program.end());
    if (gains(dir)) {
      if (!old_program.empty()) RIDOD_TRY_VOID(check_old_program(old_program));
      // The pair switches base mode on, emptying the list, and off again. With no bases left,
      // opcode 1 finds no prefix and its text is read as the full path.
      put_u32(payload, 0);
      put_u32(payload, 0);
      for (const auto& entry : dir.new_entries) {
        put_u32(payload, 1);
        payload.insert(payload.end(), entry.begin(), entry.end());
        payload.push_back(0);
      }
    }
    std::size_t record_at = records.size();
    put_u64(records, dir.hash);
    put_u32(records, static_cast<std::uint32_t>(start));
    put_u32(records, static_cast<std::uint32_t>(payload.size() - start));
    // Placeholder for the recursive size, unknown until the children are written.
    put_u32(records, 0);
    frames.push_back(Frame{index, 0, start, record_at});
    return ok;
  };
  RIDOD_TRY_VOID(enter(0));
  while (!frames.empty()) {
    Frame& top = frames.back();
    const PathDirectory& dir = dirs[top.dir];
    if (top.next_child < dir.children.size()) {
      // next_child is advanced before enter runs, because enter pushes onto frames and may move
      // them, leaving top dangling; the loop then fetches the top afresh.
      std::size_t child = dir.children[top.next_child++];
      RIDOD_TRY_VOID(enter(child));
      continue;
    }
    // The subtree is complete, so everything since start belongs to it. The field lies 16 bytes
    // into the record, after the hash, offset and size.
    store_u32(records.data() + top.record_at + 16, static_cast<std::uint32_t>(payload.size() - top.start));
    frames.pop_back();
  }

  // E, F. Pack and bound.
  Bytes packed = RIDOD_TRY(write_packed_bundle(payload, codec, chunk_size, limits, old_header, {}));
  // records holds exactly record_len bytes, already checked against max_read_len, so the
  // subtraction cannot wrap.
  if (packed.size() > limits.max_read_len - records.size()) return fail(invalid_data("new encoded path table exceeds limit"));
  RIDOD_TRY_VOID(append_fallibly(records, packed));
  return records;
}

IoResult<Bytes> rebuild_path_table(ByteView section, const std::set<std::string>& new_paths,
                                   const FileHashLookup& is_file_hash, const ChunkCodec& codec,
                                   std::uint64_t chunk_size, const ReadLimits& limits) {
  return without_throwing_allocations([&]() -> IoResult<Bytes> {
    return rebuild_path_table_unguarded(section, new_paths, is_file_hash, codec, chunk_size, limits);
  });
}

}  // namespace ridod::poe_bundle
