#include "content_rules/page_package.hpp"

#include <array>
#include <cstring>
#include <set>

#include "content_rules/identifier_rules.hpp"
#include "content_rules/text_basics.hpp"
#include "core/zip/reader.hpp"

namespace ridod::content_rules {
namespace {

constexpr std::array<std::string_view, 24> forbidden_extensions = {
    "sh",  "exe", "dll", "sys", "com", "msi", "msp", "cpl", "scr", "ocx", "bat",  "cmd",
    "ps1", "vbs", "vbe", "wsf", "wsh", "hta", "lnk", "url", "reg", "psm1", "fish", "desktop"};

constexpr std::string_view bad_name = "路径非法或大小写冲突";
constexpr std::string_view bad_kind = "只收 Stored 或 Deflate 的未加密普通文件";
constexpr std::string_view native = "页面包不能包含原生程序或安装脚本";
constexpr std::string_view bad_end_record = "须为普通单卷 ZIP，目录结束记录不符";

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(bytes, at)) | (static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16);
}

bool is_entry_name_alphabet(std::string_view name) {
  for (const char c : name) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

bool has_forbidden_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  for (const std::string_view forbidden : forbidden_extensions) {
    if (forbidden == extension) return true;
  }
  return false;
}

bool starts_native_program(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return true;
  return bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

bool is_plain_file(const zip::ZipEntry& entry) {
  if (entry.raw_name != entry.name) return false;
  if (entry.name_marks_directory()) return false;
  if (entry.is_encrypted()) return false;
  if (const auto mode = entry.unix_mode()) {
    if ((*mode & 0170000) == 0120000) return false;
    if ((*mode & 0070000) != 0) return false;
  }
  return entry.method == 0 || entry.method == 8;
}

// The end record must be the plain one of a single-volume archive, right
// behind a directory that starts where the reader read it.
Result<void, SubmissionFieldError> check_end_record(std::span<const std::uint8_t> bytes, const zip::ZipArchive& archive) {
  const zip::ZipArchiveInfo& info = archive.info();
  const std::uint64_t n = bytes.size();
  const std::uint64_t l = info.comment_length;
  if (n < l + 22) return fail(SubmissionFieldError("page.zip", "缺少 ZIP 目录结束记录"));
  const auto e = static_cast<std::size_t>(n - l - 22);
  const bool plain = u32_at(bytes, e) == 0x06054b50 && info.prefix_length == 0 && u16_at(bytes, e + 4) == 0 &&
                     u16_at(bytes, e + 6) == 0 && u16_at(bytes, e + 8) == u16_at(bytes, e + 10) &&
                     u16_at(bytes, e + 20) == l && u32_at(bytes, e + 16) == info.cd_start &&
                     static_cast<std::uint64_t>(u32_at(bytes, e + 16)) + u32_at(bytes, e + 12) == e;
  if (!plain) return fail(SubmissionFieldError("page.zip", std::string(bad_end_record)));
  if (u16_at(bytes, e + 10) != archive.distinct_name_count()) {
    return fail(SubmissionFieldError("page.zip", "ZIP 中存在重复条目或目录数量不符"));
  }
  return ok;
}

}  // namespace

SubmissionResult<CheckedPage> check_page_package(std::span<const std::uint8_t> page_bytes,
                                                 std::string_view signature_text,
                                                 const MinisignKeyInfo& release_key,
                                                 std::string_view expected_game_key) {
  if (page_bytes.size() > max_page_package_bytes) return fail(SubmissionFieldError("page.zip", "包体超过 2 MiB"));
  RIDOD_TRY_VOID(verify_release_file_signature("page.zip", page_bytes, signature_text, release_key));

  // The reader takes what the checks below refuse with their own texts:
  // data in front, ZIP64 records and repeated names.
  zip::ZipReadOptions options;
  options.allow_prefix_data = true;
  options.allow_duplicate_names = true;
  options.allow_zip64 = true;
  options.check_local_headers = true;
  auto opened = zip::ZipArchive::open_bytes(std::as_bytes(page_bytes), options);
  if (!opened) return fail(SubmissionFieldError("page.zip", opened.error().display()));
  const zip::ZipArchive& archive = *opened;
  RIDOD_TRY_VOID(check_end_record(page_bytes, archive));

  PageFiles kept;
  std::set<std::string> lowered_names;
  std::uint64_t budget = 0;
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const zip::ZipEntry& entry = archive.entry(i);
    const std::string at = "page.zip/" + entry.name;
    if (!is_portable_relative_path(entry.name) || entry.name.find('\\') != std::string::npos ||
        !is_entry_name_alphabet(entry.name)) {
      return fail(SubmissionFieldError(at, std::string(bad_name)));
    }
    if (!lowered_names.insert(ascii_lower(entry.name)).second) {
      return fail(SubmissionFieldError(at, std::string(bad_name)));
    }
    if (!is_plain_file(entry)) return fail(SubmissionFieldError(at, std::string(bad_kind)));
    budget += std::min<std::uint64_t>(entry.uncompressed_size, max_page_unpacked_bytes + 1);
    if (budget > max_page_unpacked_bytes) return fail(SubmissionFieldError(at, "解压总量超过 6 MiB"));

    auto reader = archive.open_entry(i);
    if (!reader) {
      return fail(SubmissionFieldError("page.zip[" + std::to_string(i) + "]", reader.error().display()));
    }
    std::vector<std::byte> unpacked;
    auto read = reader->read_to_end(unpacked);
    if (!read) {
      // A stream that ends before its declared size is the same fault as
      // one that runs past it.
      if (read.error().kind() == zip::ZipErrorKind::size_mismatch) {
        return fail(SubmissionFieldError(at, "解压后的大小与 ZIP 声明不符"));
      }
      return fail(SubmissionFieldError(at, read.error().display()));
    }
    if (unpacked.size() != entry.uncompressed_size) {
      return fail(SubmissionFieldError(at, "解压后的大小与 ZIP 声明不符"));
    }
    std::vector<std::uint8_t> bytes(unpacked.size());
    std::memcpy(bytes.data(), unpacked.data(), unpacked.size());
    if (starts_native_program(bytes) || has_forbidden_extension(entry.name)) {
      return fail(SubmissionFieldError(at, std::string(native)));
    }
    kept.emplace(entry.name, std::move(bytes));
  }

  for (const std::string& lowered : lowered_names) {
    for (std::size_t slash = lowered.find('/'); slash != std::string::npos; slash = lowered.find('/', slash + 1)) {
      if (lowered_names.contains(lowered.substr(0, slash))) {
        return fail(SubmissionFieldError("page.zip/" + lowered, "文件与目录同名"));
      }
    }
  }

  const auto manifest_entry = kept.find("manifest.json");
  if (manifest_entry == kept.end()) return fail(SubmissionFieldError("page.zip/manifest.json", "缺少根目录清单"));
  const std::string manifest_text(manifest_entry->second.begin(), manifest_entry->second.end());
  kept.erase(manifest_entry);

  auto signed_document = check_signed_header(manifest_text, "page.zip/manifest.json", delivery_page_package,
                                             expected_game_key, release_key.key_id);
  if (!signed_document) return fail(std::move(signed_document).error());
  auto manifest = read_page_manifest_value(json::Value(std::move(signed_document->body)));
  if (!manifest) return fail(SubmissionFieldError::from_reader("page.zip/manifest.json", manifest.error()));
  RIDOD_TRY_VOID(check_page_manifest(*manifest, kept));
  return CheckedPage{std::move(signed_document->header), std::move(*manifest), std::move(kept)};
}

}  // namespace ridod::content_rules
