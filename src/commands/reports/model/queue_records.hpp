// The records of the error-report queue as they stand on disk: the queue
// state "state.json" (`Book`) with its per-fingerprint send windows
// (`Window`) and its index of waiting reports (`Queued`), and one stored
// report (`Disk`), the whole content of a queue file and of the crash
// report "reports/panic.json".
//
// Written compactly with every key present (absent values as null, empty
// collections as {} and []), maps in ascending key order. Read leniently
// about keys the record does not list (skipped with their values) and
// strictly about everything else: a listed key given twice, a missing
// required key or an integer out of its range fails the whole read, and a
// failed read gives no partial record. Inside the maps a repeated key keeps
// the later value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/reports/model/report.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"

namespace ridod::reports {

struct Window {
  std::optional<std::int64_t> last_sent;  // last delivery or refusal for good
  std::uint64_t pending = 0;               // captured occurrences not yet delivered
  std::int64_t touched = 0;                // last capture or delivery
};

struct Queued {
  std::string fingerprint;
  std::int64_t at = 0;      // first queued under this id
  std::uint64_t bytes = 0;  // size of the stored report file
};

struct Book {
  std::map<std::string, Window> windows;
  std::map<std::string, Queued> queued;
  std::vector<std::int64_t> sent;
  std::uint32_t attempts = 0;
  std::int64_t next_at = 0;
  std::map<std::string, std::int64_t> sources;
  std::map<std::string, std::int64_t> delivered;
};

struct Disk {
  Report report;
  std::int64_t queued_at = 0;
  std::optional<std::string> source;
};

const json::RecordForm<Window>& json_record(json::Tag<Window>);
const json::RecordForm<Queued>& json_record(json::Tag<Queued>);
const json::RecordForm<Book>& json_record(json::Tag<Book>);
const json::RecordForm<Disk>& json_record(json::Tag<Disk>);

// Whole-file readers: exactly one JSON value, white space around it allowed.
Result<Book, std::string> read_report_queue_book(std::string_view text);
Result<Disk, std::string> read_report_queue_disk(std::string_view text);

// Compact texts of the state and of one stored report.
Result<std::string, std::string> write_report_queue_book(const Book& book);
Result<std::string, std::string> write_report_queue_entry(const Disk& stored);

}  // namespace ridod::reports
