/*
 * Declares how the queue's four records map to JSON and turns them to and from text. Each form is
 * built once, on the first call, and handed out by reference; the json library finds it through
 * the tag argument. The readers and writers below lean on these forms and flatten a JSON error
 * into its display text, so callers handle plain strings.
 */
#include "commands/reports/model/queue_records.hpp"

namespace ridod::reports {

const json::RecordForm<Window>& json_record(json::Tag<Window>) {
  static const auto declared = json::RecordForm<Window>("Window", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("last_sent", &Window::last_sent)
                                   .field("pending", &Window::pending)
                                   .field("touched", &Window::touched);
  return declared;
}

const json::RecordForm<Queued>& json_record(json::Tag<Queued>) {
  static const auto declared = json::RecordForm<Queued>("Queued", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("fingerprint", &Queued::fingerprint)
                                   .field("at", &Queued::at)
                                   .field("bytes", &Queued::bytes);
  return declared;
}

const json::RecordForm<Book>& json_record(json::Tag<Book>) {
  // sources and delivered may be missing from the text and then stay empty maps; without the other
  // five keys the read fails.
  static const auto declared = json::RecordForm<Book>("Book", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("windows", &Book::windows)
                                   .field("queued", &Book::queued)
                                   .field("sent", &Book::sent)
                                   .field("attempts", &Book::attempts)
                                   .field("next_at", &Book::next_at)
                                   .field("sources", &Book::sources, json::defaulted_field)
                                   .field("delivered", &Book::delivered, json::defaulted_field);
  return declared;
}

const json::RecordForm<Disk>& json_record(json::Tag<Disk>) {
  // Leniency about unknown keys covers this level only. The nested report is read through its own
  // form, which refuses a key it does not list, and that fails the whole entry.
  static const auto declared = json::RecordForm<Disk>("Disk", json::Casing::snake, json::UnknownKeys::skip)
                                   .field("report", &Disk::report)
                                   .field("queued_at", &Disk::queued_at)
                                   .field("source", &Disk::source);
  return declared;
}

Result<Book, std::string> read_report_queue_book(std::string_view text) {
  auto read = json::from_text<Book>(text);
  if (!read) return fail(read.error().display());
  // The book is moved out of the local result, so its maps are not copied.
  return std::move(*read);
}

Result<Disk, std::string> read_report_queue_disk(std::string_view text) {
  auto read = json::from_text<Disk>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

Result<std::string, std::string> write_report_queue_book(const Book& book) {
  auto text = json::to_json_text(book);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

Result<std::string, std::string> write_report_queue_entry(const Disk& stored) {
  auto text = json::to_json_text(stored);
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

}  // namespace ridod::reports
