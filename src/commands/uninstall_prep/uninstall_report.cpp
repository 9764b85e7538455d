/*
 * Turns the command line into a request, collects the outcome of each step as items, and writes
 * the result in two forms. The JSON form carries every item, while the INI form is computed from
 * the same items as counts and a few short lines, then encoded as UTF-16. Writing checks the path
 * first, then replaces the JSON file and after it the INI file. The report struct has no locking,
 * so it is meant to be filled by one thread at a time.
 */
#include "commands/uninstall_prep/uninstall_report.hpp"

#include <algorithm>
#include <set>

#include "core/fs/durable_write.hpp"
#include "core/json/writer.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace ridod::uninstall_prep {
namespace {

namespace stdfs = std::filesystem;

std::string_view status_word(ItemStatus status) {
  switch (status) {
    case ItemStatus::success: return "success";
    case ItemStatus::failed: return "failed";
    case ItemStatus::skipped: return "skipped";
  }
  // Reached only by a value outside the enum, which is then shown as a failure and not as a
  // success.
  return "failed";
}

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// An INI value ends at its line break, so a break inside a label would start a new line that could
// be read as another key. Each such character becomes one blank, which keeps the length the same.
std::string blank_breaks(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return text;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += "、";
    out += list[i];
  }
  return blank_breaks(std::move(out));
}

// The first 79 scalar values and "…" for a longer text.
std::string capped_line(std::string_view text) {
  std::size_t i = 0;
  std::size_t count = 0;
  std::size_t cut = text.size();
  while (i < text.size()) {
    // Tested only while text remains, so exactly 79 scalars pass uncut; with 80, the first 79 are
    // kept and "…" is added.
    if (count == 79) {
      cut = i;
      break;
    }
    const std::size_t before = i;
    // A malformed sequence counts as one character and moves on by one byte, so the loop always
    // ends.
    if (!text::next_utf8_scalar(text, i)) i = before + 1;
    ++count;
  }
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace

Result<UninstallRequest, std::string> parse_uninstall_arguments(const std::vector<std::string>& args) {
  UninstallRequest request;
  std::set<std::string> seen;
  bool mode = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    // Checked before the meaning of the argument, so a repeated unknown option gets the text for
    // repetition only if its first use was accepted.
    if (!seen.insert(arg).second) return fail(std::string(repeated_argument_text));
    if (!text::is_valid_utf8(arg)) return fail(std::string(unknown_argument_text));
    if (arg == "--report") {
      if (i + 1 >= args.size()) return fail(std::string(missing_report_path_text));
      // The increment takes the path out of the loop, so it is not read as an option. With
      // "--report --restore-games" the path becomes "--restore-games", which is relative and is
      // refused at the end.
      request.report_path = stdfs::path(args[++i]);
    } else if (arg == "--restore-games") {
      request.options.restore_games = true;
    } else if (arg == "--clear-poe-link") {
      request.options.clear_poe_link = true;
    } else if (arg == "--uninstall-tools") {
      request.options.uninstall_tools = true;
    } else if (arg == "--purge-tool-data") {
      request.options.purge_tool_data = true;
    } else if (arg == prep_switch) {
      mode = true;
    } else {
      return fail(std::string(unknown_argument_text));
    }
  }
  // Checked after the loop so that the options may come in any order. A missing --report leaves
  // the path empty, and an empty path is not absolute, so it is refused here too.
  if (!mode || !request.report_path.is_absolute()) return fail(std::string(needs_mode_and_path_text));
  return request;
}

// Adds an item without restore counts. It does not touch failed_tools; a caller that wants the
// tool listed there calls add_failed_tool as well.
void UninstallPreparationReport::push_failed(std::string_view action, std::string_view target, std::string reason) {
  items.push_back({std::string(action), std::string(target), std::move(reason), std::nullopt, ItemStatus::failed});
}

void UninstallPreparationReport::push_item(std::string_view action, std::string_view target, ItemStatus status,
                                           std::string_view reason) {
  items.push_back({std::string(action), std::string(target), std::string(reason), std::nullopt, status});
}

void UninstallPreparationReport::add_failed_tool(std::string_view label) {
  // Keeps each label once, in order of first failure, however many steps fail for the same tool.
  if (std::find(failed_tools.begin(), failed_tools.end(), label) == failed_tools.end()) {
    failed_tools.emplace_back(label);
  }
}

bool UninstallPreparationReport::any_failed() const {
  return std::any_of(items.begin(), items.end(), [](const UninstallItem& i) { return i.status == ItemStatus::failed; });
}

std::string game_display_name(std::string_view key) {
  constexpr std::string_view suffix = "-runtime";
  // Lets ledger keys and plain keys share one table: "poe2-runtime" becomes "poe2" and then its
  // name. An unknown key is returned as it stands after the cut.
  if (key.ends_with(suffix)) key.remove_suffix(suffix.size());
  if (key == "pbz") return "影之刃零";
  if (key == "poe1") return "流放之路";
  if (key == "poe2") return "流放之路 2";
  if (key == "aion2" || key == "aion2-voice") return "永恒之塔2";
  if (key == "lostark") return "命运方舟";
  if (key == "throneAndLiberty") return "王权与自由";
  return std::string(key);
}

std::string uninstall_report_json(const UninstallPreparationReport& report) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("schema");
  w.unsigned_int(report.schema);
  w.key("ledgerOk");
  w.boolean(report.ledger_ok);
  w.key("catalogOk");
  w.boolean(report.catalog_ok);
  w.key("games");
  write_strings(w, report.games);
  w.key("tools");
  write_strings(w, report.tools);
  w.key("failedTools");
  write_strings(w, report.failed_tools);
  w.key("items");
  w.begin_array();
  for (const auto& item : report.items) {
    w.begin_object();
    w.key("action");
    w.string(item.action);
    w.key("target");
    w.string(item.target);
    w.key("status");
    w.string(status_word(item.status));
    w.key("reason");
    w.string(item.reason);
    // The key is left out when the item has no restore result, so its absence differs from a
    // result whose counts are all zero.
    if (item.restore) {
      w.key("restore");
      w.begin_object();
      w.key("restored");
      w.unsigned_int(item.restore->restored);
      w.key("removed");
      w.unsigned_int(item.restore->removed);
      w.key("kept");
      w.unsigned_int(item.restore->kept);
      w.key("stale");
      w.unsigned_int(item.restore->stale);
      w.key("needsRepair");
      w.unsigned_int(item.restore->needs_repair);
      w.key("needsRepairFiles");
      write_strings(w, item.restore->needs_repair_files);
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.text();
}

std::string uninstall_report_ini(const UninstallPreparationReport& report) {
  std::uint64_t failures = 0, restore_failures = 0, tool_failures = 0, needs_repair = 0;
  std::vector<std::string> repair_lines;
  for (const auto& item : report.items) {
    if (item.status == ItemStatus::failed) {
      ++failures;
      if (item.action == "restore") ++restore_failures;
      // Failures of other actions count only in the total. One failed "restore", one failed
      // "purge" and one failed item with some other action give failures=3, restore_failures=1 and
      // tool_failures=1.
      if (item.action == "purge" || item.action == "uninstall" || item.action == "catalog") ++tool_failures;
    }
    if (!item.restore) continue;
    // Added up for every item, even once five lines are collected, because needs_repair_more
    // depends on the full number.
    needs_repair += item.restore->needs_repair;
    const auto colon = item.target.find(':');
    // The part of the target before the first colon is the game key: "poe2:/games/x" gives "poe2".
    // Without a colon the whole target is used.
    const std::string key = colon == std::string::npos ? item.target : item.target.substr(0, colon);
    for (const auto& file : item.restore->needs_repair_files) {
      if (repair_lines.size() == 5) break;
      // Breaks are blanked before the cut, and the cap covers the game name and the colon as well
      // as the file.
      repair_lines.push_back(capped_line(blank_breaks(game_display_name(key) + "：" + file)));
    }
  }
  // How many files are not listed: 8 needing repair with 5 lines shown gives 3. The comparison
  // keeps the unsigned subtraction from wrapping when there are more lines than the count says.
  const std::uint64_t more = needs_repair > repair_lines.size() ? needs_repair - repair_lines.size() : 0;
  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  const auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  line("[prep]");
  line("schema=1");
  line("ledger_ok=" + flag(report.ledger_ok));
  line("catalog_ok=" + flag(report.catalog_ok));
  line("game_count=" + std::to_string(report.games.size()));
  line("tool_count=" + std::to_string(report.tools.size()));
  line("games=" + joined(report.games));
  line("tools=" + joined(report.tools));
  line("failures=" + std::to_string(failures));
  line("restore_failures=" + std::to_string(restore_failures));
  line("tool_failures=" + std::to_string(tool_failures));
  line("failed_tools=" + joined(report.failed_tools));
  line("needs_repair=" + std::to_string(needs_repair));
  line("needs_repair_more=" + std::to_string(more));
  for (std::size_t n = 0; n < repair_lines.size(); ++n) {
    line("needs_repair_file_" + std::to_string(n) + "=" + repair_lines[n]);
  }
  return out;
}

std::string utf16le_with_bom(std::string_view utf8) {
  std::string out("\xFF\xFE", 2);
  // Writes the low byte first, whatever the byte order of the machine, to match the FF FE mark
  // above.
  const auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t before = i;
    auto scalar = text::next_utf8_scalar(utf8, i);
    // Malformed input becomes U+FFFD, and the step below moves on by a byte if the decoder did
    // not, so the loop cannot stall.
    std::uint32_t c = scalar ? static_cast<std::uint32_t>(*scalar) : 0xFFFD;
    if (!scalar && i == before) ++i;
    if (c >= 0x10000) {
      // Values above FFFF need a surrogate pair. U+1F600 leaves F600 after the subtraction; its
      // upper bits give D83D and its low ten bits DE00, written as the bytes 3D D8 00 DE.
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

stdfs::path ini_report_path(const stdfs::path& report_path) {
  // Appends instead of replacing the extension, so "/tmp/r.json" gives "/tmp/r.json.ini" and can
  // never be the JSON path itself.
  return stdfs::path(report_path.native() + ".ini");
}

Result<void, std::string> check_absolute_without_links(const stdfs::path& path) {
  if (!path.is_absolute()) return fail(std::string(path_not_absolute_text));
  // Uses the path's own root as the install root, so for "/tmp/r.json" the check runs from "/"
  // down. An absolute path is required first, since a relative one has no such root.
  return ledger::check_path_inside_install_root(path.root_path().string(), path.string());
}

Result<void, std::string> write_uninstall_report(const stdfs::path& report_path,
                                                 const UninstallPreparationReport& report) {
  // Checks the JSON path only; the INI file is its sibling in the same folder.
  RIDOD_TRY_VOID(check_absolute_without_links(report_path));
  if (auto written = fs::write_file_via_temp(report_path, uninstall_report_json(report)); !written) {
    return fail(written.error().display());
  }
  // Written only after the JSON file succeeded. If this write fails, the error is returned and the
  // new JSON file stays.
  if (auto written = fs::write_file_via_temp(ini_report_path(report_path), utf16le_with_bom(uninstall_report_ini(report)));
      !written) {
    return fail(written.error().display());
  }
  return ok;
}

}  // namespace ridod::uninstall_prep
