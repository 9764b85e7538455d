/*
 * Turns a voice pack's archive listing and manifest into checked plain data without touching the
 * disk. find_voice_manifest_entry picks the manifest, read_voice_manifest makes a VoiceLayout of
 * its bytes, scan_voice_entries collects the files below the layout's payload_prefix, and
 * check_voice_payload holds that list against the layout's count and sum. The order matters, since
 * a later step takes what an earlier one produced. Refusals travel as user-facing texts in the
 * Result. The space sums and message builders depend on their arguments alone, while the progress
 * reporter remembers its last report.
 */
#include "commands/aion2_voice/voice_rules.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "commands/ledger/package_files.hpp"

namespace ridod::aion2_voice {

namespace {

// Compared as a prefix, so a mechanism with something appended, such as "neutralise-voice-pak-x",
// is accepted as well.
constexpr std::string_view mechanism_prefix = "neutralise-voice-pak";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only A to Z change. Bytes of multi-byte UTF-8 letters stay as they are, so the result has the
// same length and the same "/" positions as the input.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// `what` must not be empty, because an empty text is found at every position; the callers here
// pass fixed placeholders.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // Steps past the inserted text, so a replacement that contains `what` is not replaced again.
    at += with.size();
  }
  return text;
}

// Checks the shape only: "en-US" passes, "en-us" and "zh-Hans" do not. An accepted id therefore
// holds no slash, dot or brace that could alter a path built from it.
bool is_locale_id(std::string_view id) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  return id.size() == 5 && lower(id[0]) && lower(id[1]) && id[2] == '-' && upper(id[3]) && upper(id[4]);
}

// The digits are kept as text, so leading zeros survive into the pak's file name; nine digits is
// the longest accepted chunk.
bool is_short_decimal(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte: "1F" becomes 1 * 16 + 15 = 31. An odd length or a non-hex character
// gives nullopt, while empty input decodes to an empty string, which is a success.
std::optional<std::string> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Windows reserves these names with any extension and in any case, so only the part before the
// first dot counts: "con.bnk" and "Com1.x.wem" are reserved, "COM10.wem" is not because its stem
// has five characters.
bool is_reserved_device_name(std::string_view component) {
  const auto dot = component.find('.');
  std::string stem(component.substr(0, dot));
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

bool is_safe_component(std::string_view c) {
  if (c.empty()) return false;
  // Windows drops trailing spaces and dots, so "a.wem." would land on the same file as "a.wem" and
  // slip past the duplicate check.
  if (c.back() == ' ' || c.back() == '.') return false;
  for (char ch : c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20) return false;
    if (ch == '<' || ch == '>' || ch == '"' || ch == '*' || ch == '?' || ch == '|') return false;
  }
  return !is_reserved_device_name(c);
}

// Looks for the dot in the last path component only, so "a.b/c" has no extension. The case is
// kept, which makes the comparison in scan_voice_entries case-sensitive.
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// Three entries with each wanted extension found exactly once means the same set in any order; a
// duplicate or an extra name fails one of the two tests.
bool remove_extensions_are_companions(const std::vector<std::string>& given) {
  if (given.size() != 3) return false;
  return std::all_of(std::begin(companion_extensions), std::end(companion_extensions), [&](std::string_view want) {
    return std::count(given.begin(), given.end(), want) == 1;
  });
}

// Compares against the room left before adding, so the test itself cannot wrap. On failure `sum`
// keeps its old value.
bool add_checked(std::uint64_t& sum, std::uint64_t more) {
  if (more > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += more;
  return true;
}

// A megabyte is 1048576 bytes here: 13107200 bytes reads "12.5". Even the largest 64-bit count
// needs only 16 characters, well within the buffer.
std::string one_decimal_megabytes(std::uint64_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buffer;
}

}  // namespace

// The form is built on the first call and lives until the program ends, so the returned reference
// stays valid. Unknown keys are skipped in the manifest's records, so an added key alone does not
// make a pack unreadable.
const json::RecordForm<VoiceGame>& json_record(json::Tag<VoiceGame>) {
  static const auto declared = json::RecordForm<VoiceGame>("Game", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("exe", &VoiceGame::exe)
                                   .field("voice_pak_template", &VoiceGame::voice_pak_template)
                                   .field("payload_root", &VoiceGame::payload_root)
                                   .field("loose_audio_root", &VoiceGame::loose_audio_root);
  return declared;
}

const json::RecordForm<VoiceNeutralise>& json_record(json::Tag<VoiceNeutralise>) {
  static const auto declared =
      json::RecordForm<VoiceNeutralise>("Neutralise", json::Casing::camel, json::UnknownKeys::skip)
          .field("hex", &VoiceNeutralise::hex)
          .field("size", &VoiceNeutralise::size)
          .field("remove_extensions", &VoiceNeutralise::remove_extensions);
  return declared;
}

const json::RecordForm<VoiceLocale>& json_record(json::Tag<VoiceLocale>) {
  static const auto declared = json::RecordForm<VoiceLocale>("Locale", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("id", &VoiceLocale::id)
                                   .field("chunk", &VoiceLocale::chunk)
                                   .field("files", &VoiceLocale::files)
                                   .field("bytes", &VoiceLocale::bytes);
  return declared;
}

const json::RecordForm<VoiceManifest>& json_record(json::Tag<VoiceManifest>) {
  static const auto declared =
      json::RecordForm<VoiceManifest>("Manifest", json::Casing::camel, json::UnknownKeys::skip)
          .field("schema", &VoiceManifest::schema)
          .field("mechanism", &VoiceManifest::mechanism)
          .field("game", &VoiceManifest::game)
          .field("neutralise", &VoiceManifest::neutralise)
          .field("locales", &VoiceManifest::locales);
  return declared;
}

const json::RecordForm<VoiceSpaceCheck>& json_record(json::Tag<VoiceSpaceCheck>) {
  static const auto declared = json::RecordForm<VoiceSpaceCheck>("VoiceSpaceCheck")
                                   .field("ok", &VoiceSpaceCheck::ok)
                                   .field("need_game", &VoiceSpaceCheck::need_game)
                                   .field("free_game", &VoiceSpaceCheck::free_game)
                                   .field("need_cache", &VoiceSpaceCheck::need_cache)
                                   .field("free_cache", &VoiceSpaceCheck::free_cache)
                                   .field("same_volume", &VoiceSpaceCheck::same_volume);
  return declared;
}

std::optional<ManifestEntry> find_voice_manifest_entry(const std::vector<zip::ZipEntry>& entries) {
  std::optional<ManifestEntry> best;
  std::size_t best_depth = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string name = entries[i].name;
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto slash = name.rfind('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (lower_ascii(last) != "manifest.json") continue;
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
    // Depth is the number of folders above the file: "manifest.json" is 0, "pack/manifest.json" is
    // 1, and "a/b/manifest.json" is 2 and gets skipped.
    const std::size_t depth = slash == std::string::npos ? 0 : 1 + static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/'));
    if (depth > 1) continue;
    // The strict comparison keeps the earlier entry when two have the same depth.
    if (!best || depth < best_depth) {
      // The name stays as the archive stores it, while the prefix is built from the copy with
      // forward slashes.
      best = ManifestEntry{i, entries[i].name, depth == 0 ? "" : folder + "/"};
      best_depth = depth;
    }
  }
  return best;
}

// Bytes that do not parse into the record are refused before the schema number is looked at, so
// "needs newer" is only reported for a manifest that could be read.
Result<VoiceLayout, std::string> read_voice_manifest(std::string_view bytes, std::string_view folder_prefix) {
  auto manifest = json::from_text<VoiceManifest>(bytes);
  if (!manifest) return fail(std::string(not_recognised_text));
  return check_voice_manifest(*manifest, folder_prefix);
}

Result<VoiceLayout, std::string> check_voice_manifest(const VoiceManifest& m, std::string_view folder_prefix) {
  const std::string not_recognised(not_recognised_text);
  // Comes first so that a pack with another schema is reported as needing an update even if later
  // rules would refuse it too.
  if (m.schema != 1) return fail(std::string(needs_newer_text));
  if (!m.mechanism.starts_with(mechanism_prefix)) return fail(not_recognised);
  if (m.locales.size() > 1) return fail(std::string(needs_newer_text));
  if (m.locales.empty()) return fail(not_recognised);
  const VoiceLocale& locale = m.locales.front();
  // Must precede the filling of the templates below, which puts both values into paths unchanged.
  if (!is_locale_id(locale.id) || !is_short_decimal(locale.chunk)) return fail(not_recognised);
  if (locale.files < 1 || locale.files > max_payload_files || locale.bytes > max_payload_bytes) {
    return fail(not_recognised);
  }
  auto stub = decode_hex(m.neutralise.hex);
  // The size is stated separately from the hex and both must agree, so a shortened or lengthened
  // hex text is caught.
  if (!stub || m.neutralise.size > max_stub_bytes || stub->size() != m.neutralise.size) return fail(not_recognised);
  if (!remove_extensions_are_companions(m.neutralise.remove_extensions)) return fail(not_recognised);

  // With id "en-US" and chunk "502010", "{locale}/pakchunk{chunk}" becomes "en-US/pakchunk502010".
  // The id cannot contain "{chunk}", so the second pass only meets placeholders of the template.
  auto fill = [&](const std::string& text) {
    return replace_all(replace_all(text, "{locale}", locale.id), "{chunk}", locale.chunk);
  };
  const std::string pak = fill(m.game.voice_pak_template);
  const std::string loose = fill(m.game.loose_audio_root);
  if (m.game.exe != std::string(game_folder_name) + "/" + std::string(exe_relative)) return fail(not_recognised);
  if (!is_safe_voice_relative_path(pak) || !is_safe_voice_relative_path(loose) ||
      !is_safe_voice_relative_path(m.game.payload_root)) {
    return fail(not_recognised);
  }
  // The filled template has to equal the one known path exactly, case included; the manifest
  // cannot choose another target for the overwrite.
  if (pak != "Aion2/Content/Paks/L10N/Voice/" + locale.id + "/pakchunk" + locale.chunk + "-Windows_0_P.pak") {
    return fail(not_recognised);
  }
  if (loose != "Aion2/Content/WwiseAudio") return fail(not_recognised);

  VoiceLayout layout;
  layout.locale = locale.id;
  layout.chunk = locale.chunk;
  layout.pak = pak;
  layout.loose = loose;
  // The closing slash keeps a sibling folder out: with root "payload", an entry in "payload2/"
  // does not match the prefix.
  layout.payload_prefix = std::string(folder_prefix) + m.game.payload_root + "/";
  layout.stub = std::move(*stub);
  layout.files = locale.files;
  layout.bytes = locale.bytes;
  return layout;
}

// Adds the per-component name rules to the ledger's path check. Every component is tested, folders
// included, and an empty one, as in "a//b", is refused.
bool is_safe_voice_relative_path(std::string_view path) {
  if (!ledger::is_package_relative_path(path)) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_safe_component(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// One unacceptable entry below the prefix refuses the whole pack instead of being left out.
// Entries elsewhere are ignored. An empty list is still a success here; check_voice_payload
// compares the count afterwards.
Result<std::vector<VoiceFileRecord>, std::string> scan_voice_entries(const std::vector<zip::ZipEntry>& entries,
                                                                     std::string_view payload_prefix) {
  const std::string bad(bad_files_text);
  std::vector<VoiceFileRecord> files;
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::ZipEntry& entry = entries[i];
    if (!entry.name.starts_with(payload_prefix)) continue;
    std::string relative = entry.name.substr(payload_prefix.size());
    // Folder entries have their names checked but are not recorded, so they add nothing to the
    // count or the sum.
    if (entry.name_marks_directory()) {
      while (!relative.empty() && (relative.back() == '/' || relative.back() == '\\')) relative.pop_back();
      if (!is_safe_voice_relative_path(relative)) return fail(bad);
      continue;
    }
    if (!is_safe_voice_relative_path(relative)) return fail(bad);
    const auto extension = extension_of(relative);
    if (extension != "bnk" && extension != "wem") return fail(bad);
    // The top four bits of a Unix mode give the file type, and 0xA000 is a symbolic link. Entries
    // without a Unix mode skip this test.
    if (auto mode = entry.unix_mode(); mode && (*mode & 0xF000) == 0xA000) return fail(bad);
    // Windows normally treats names that differ in case as one file, so "A.wem" and "a.wem" would
    // overwrite each other.
    if (!seen.insert(lower_ascii(relative)).second) return fail(bad);
    if (!add_checked(total, entry.uncompressed_size) || total > max_payload_bytes) return fail(bad);
    // Tested before the append, so exactly max_payload_files entries fit and the next one fails.
    if (files.size() >= max_payload_files) return fail(bad);
    // The index points back into `entries`, so it is only meaningful with the same listing.
    files.push_back(VoiceFileRecord{std::move(relative), entry.uncompressed_size, i});
  }
  return files;
}

// The file-versus-folder conflict is found here and not in the scan, because it needs the complete
// set of names: a folder's file may be listed before the file it clashes with.
Result<void, std::string> check_voice_payload(const std::vector<VoiceFileRecord>& files, const VoiceLayout& layout) {
  const std::string bad(bad_files_text);
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (!add_checked(total, f.size)) return fail(bad);
  }
  if (files.size() != layout.files || total != layout.bytes) return fail(bad);
  std::unordered_set<std::string> names;
  names.reserve(files.size());
  for (const auto& f : files) names.insert(lower_ascii(f.relative));
  for (const auto& f : files) {
    const std::string lowered = lower_ascii(f.relative);
    // Tests each parent folder in turn: for "a/b.wem/c.bnk" it looks up "a" and then "a/b.wem",
    // and a hit means one name would have to be both file and folder.
    for (std::size_t at = lowered.find('/'); at != std::string::npos; at = lowered.find('/', at + 1)) {
      if (names.contains(lowered.substr(0, at))) return fail(bad);
    }
  }
  return ok;
}

Result<void, std::string> check_voice_disk_space(std::optional<std::uint64_t> free_bytes, std::uint64_t payload_bytes,
                                                 std::uint64_t pak_bytes) {
  std::uint64_t need = payload_bytes;
  // Sums too large for 64 bits are blamed on the pack, before the free space is even considered.
  if (!add_checked(need, pak_bytes) || need > std::numeric_limits<std::uint64_t>::max() - space_reserve) {
    return fail(std::string(not_recognised_text));
  }
  need += space_reserve;
  if (!free_bytes) return fail(std::string(disk_full_text) + std::string(free_space_unread_detail));
  if (*free_bytes < need) {
    return fail(std::string(disk_full_text) + "（需要 " + std::to_string(need) + " 字节，剩余 " +
                std::to_string(*free_bytes) + " 字节）");
  }
  return ok;
}

// The needs are filled in even when the answer is no, so the caller can show them. On overflow
// they stick at the maximum and `ok` keeps its default of false.
VoiceSpaceCheck compute_voice_space(std::uint64_t free_game, std::uint64_t free_cache, SameVolume same,
                                    std::uint64_t download_remaining, std::uint64_t payload_bytes,
                                    std::uint64_t pak_bytes) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // `overflow` is only ever set, never cleared, so one flag can cover several sums.
  auto saturating = [](std::uint64_t a, std::uint64_t b, bool& overflow) {
    if (b > top - a) {
      overflow = true;
      return top;
    }
    return a + b;
  };
  bool overflow = false;
  VoiceSpaceCheck out;
  out.free_game = free_game;
  out.free_cache = free_cache;
  out.same_volume = same == SameVolume::yes;
  out.need_game = saturating(saturating(pak_bytes, payload_bytes, overflow), space_reserve, overflow);
  out.need_cache = saturating(download_remaining, space_reserve, overflow);
  if (overflow) return out;
  if (out.same_volume) {
    // On one volume both needs compete for the same space, and each brings its own reserve. With a
    // pak of 100 MiB, payload of 300 and download of 200, the needs are 464 and 264, together 728
    // MiB: 600 free is enough on two volumes but not on one. The smaller of the two free readings
    // decides.
    bool both_overflow = false;
    const auto both = saturating(out.need_game, out.need_cache, both_overflow);
    out.ok = !both_overflow && std::min(free_game, free_cache) >= both;
  } else {
    out.ok = free_game >= out.need_game && free_cache >= out.need_cache;
  }
  return out;
}

json::Value voice_progress_value(const VoiceStageProgress& p) {
  json::Object o;
  o.insert_or_assign("stage", json::Value(p.stage));
  o.insert_or_assign("percentage", json::Value(p.percentage));
  o.insert_or_assign("message", json::Value(p.message));
  o.insert_or_assign("bytes_downloaded", json::Value(p.bytes_downloaded));
  o.insert_or_assign("total_bytes", json::Value(p.total_bytes));
  return json::Value(std::move(o));
}

// An empty clock falls back to the steady clock, which is unaffected by changes of the system
// time; passing one lets the caller control the throttle.
VoiceProgressReporter::VoiceProgressReporter(VoiceProgressSink sink, Clock clock)
    : sink_(std::move(sink)), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void VoiceProgressReporter::report(std::string_view stage, std::uint64_t done, std::uint64_t total) {
  const auto now = clock_();
  // A report inside the 100 ms is dropped, not queued, so the last numbers of a stage may never be
  // sent. Only the latest stage is remembered, so a change of stage always gets through.
  if (stage == last_stage_ && last_sent_ && now - *last_sent_ < std::chrono::milliseconds(100)) return;
  last_stage_ = std::string(stage);
  last_sent_ = now;
  VoiceStageProgress p;
  p.stage = std::string(stage);
  if (stage == "complete") {
    p.percentage = 100.0;
  } else {
    // 50 of 200 gives 25.0. An unknown total of 0 gives 0.0 instead of a division by zero.
    p.percentage = total == 0 ? 0.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  }
  p.bytes_downloaded = done;
  p.total_bytes = total;
  if (sink_) sink_(p);
}

std::string download_progress_message(std::uint64_t bytes, std::uint64_t total) {
  return "下载中... " + one_decimal_megabytes(bytes) + "MB / " + one_decimal_megabytes(total) + "MB";
}

std::string debug_quoted_failure(const std::optional<std::string>& failure) {
  if (!failure) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *failure) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\")";
  return out;
}

// The order is fixed: the write failure as plain text, then the recovery and the save failure in
// quoted form, where "None" shows that the step reported no failure.
std::string partly_restored_message(std::string_view write_failure, const std::optional<std::string>& recovery_failure,
                                    const std::optional<std::string>& save_failure) {
  return std::string(partly_restored_text) + "（" + std::string(write_failure) + "；" +
         debug_quoted_failure(recovery_failure) + "；" + debug_quoted_failure(save_failure) + "）";
}

std::string with_details(std::string_view text, std::string_view details) {
  return std::string(text) + "（" + std::string(details) + "）";
}

}  // namespace ridod::aion2_voice
