/*
 * Reads and writes declared records field by field through an untyped pointer, leaving the typed
 * work to each field's Ops. Fields are added first, and their order fixes the written order, the
 * array form and the bit each one has in the required and seen masks. Reading branches on object
 * or array, for JSON text and for value trees alike; the object paths look keys up with find, mark
 * them as seen and end in check_missing. A failed read can leave some fields of the target already
 * filled.
 */
#include "core/json/record.hpp"

#include <bit>
#include <cstring>

namespace ridod::json {

std::string key_for(std::string_view name, Casing casing) {
  if (casing == Casing::snake) return std::string(name);
  std::string out;
  out.reserve(name.size());
  bool upper = false;
  for (const char c : name) {
    if (c == '_') {
      // An underscore raises the next letter only once something has been written: "install_id"
      // gives "installId", while "_id" gives "id".
      upper = !out.empty();
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

namespace detail {

RecordFields::RecordFields(std::string_view name, Casing casing, UnknownKeys unknown)
    : name_(name), casing_(casing), unknown_(unknown) {}

void RecordFields::add(std::string_view name, const FieldOptions& options, std::shared_ptr<const Ops> ops) {
  auto def = std::make_shared<Field>();
  def->key = options.key.empty() ? key_for(name, casing_) : std::string(options.key);
  def->defaulted = options.defaulted;
  // Optional members are never required, so check_missing passes over them. This has to be asked
  // before ops is moved away below.
  def->required = !options.defaulted && !ops->optional();
  def->ops = std::move(ops);
  for (const auto& f : fields_) {
    // Repeated keys switch off the shortcut that tries the expected next field. With two fields
    // keyed "a", it could pick the second where the scan in find returns the first.
    if (f->key == def->key) unique_keys_ = false;
  }
  const std::size_t index = fields_.size();
  // One mask word covers 64 fields, so a new one starts at index 0, 64, 128 and so on. Field 70 is
  // bit 6 of word 1.
  if (index % 64 == 0) required_words_.push_back(0);
  if (def->required) required_words_.back() |= std::uint64_t{1} << (index % 64);
  fields_.push_back(std::move(def));
}

std::string RecordFields::description() const { return struct_description(name_); }

std::vector<std::string_view> RecordFields::keys() const {
  std::vector<std::string_view> out;
  // The views point into the stored fields and hold only as long as those do.
  for (const auto& f : fields_) out.push_back(f->key);
  return out;
}

JsonResult<void> RecordFields::read_text(TextReader& r, void* out) const {
  const auto c = r.peek_non_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
  if (*c == '{') return object_from_text(r, out);
  if (*c == '[') return array_from_text(r, out);
  return fail(r.invalid_type_here(description()));
}

JsonResult<void> RecordFields::read_value(Value& v, const ReadContext& ctx, void* out) const {
  if (v.is_object()) return from_object(v.as_object(), ctx, out);
  if (v.is_array()) return from_array(v.as_array(), 0, ctx, out);
  return fail(invalid_type(found_of(v), description()));
}

JsonResult<void> RecordFields::from_object(Object& object, const ReadContext& ctx, void* out) const {
  SeenFields seen(fields_.size());
  for (auto& [key, element] : object) {
    const int index = find(key);
    if (index < 0) {
      if (unknown_ == UnknownKeys::refuse) {
        // The path is recorded only on failure, while the calls unwind, so a nested record adds
        // its step before the one around it.
        ctx.step_key(key);
        return fail(unknown_key(key));
      }
      continue;
    }
    // Since an object holds each key once, two entries can reach the same field only through
    // matcher_.
    if (seen.test(static_cast<std::size_t>(index))) return fail(duplicate_field(fields_[index]->key));
    seen.set(static_cast<std::size_t>(index));
    auto step = fields_[index]->ops->read_value(element, out, ctx);
    if (!step) {
      ctx.step_key(key);
      return fail(std::move(step).error());
    }
  }
  return check_missing(seen);
}

JsonResult<void> RecordFields::from_array(Array& array, std::size_t offset, const ReadContext& ctx,
                                          void* out) const {
  std::size_t next = offset;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (next >= array.size()) {
      // Running out of elements is accepted only if this field and all later ones are defaulted.
      // The first that is not fails, and the length reported is that field's index.
      if (fields_[i]->defaulted) continue;
      return fail(invalid_length(i, struct_with_elements(name_, fields_.size())));
    }
    auto step = fields_[i]->ops->read_value(array[next], out, ctx);
    if (!step) {
      // Indexes are counted from offset, so elements before it, which this function never reads,
      // do not show in the path.
      ctx.step_index(next - offset);
      return fail(std::move(step).error());
    }
    ++next;
  }
  if (next < array.size()) return fail(too_long(array.size() - offset, next - offset, ctx));
  return ok;
}

void RecordFields::write(Writer& w, const void* value) const {
  w.begin_object();
  write_members(w, value);
  w.end_object();
}

void RecordFields::write_members(Writer& w, const void* value) const {
  for (const auto& f : fields_) {
    if (f->ops->omitted(value)) continue;
    w.key(f->key);
    f->ops->write(w, value);
  }
}

namespace {

// Keys are short: compared here eight bytes at a time rather than through
// a call to the library's comparison for each declared key.
[[gnu::always_inline]] inline bool same_key(std::string_view declared, std::string_view key) {
  if (declared.size() != key.size()) return false;
  std::size_t i = 0;
  // An 11-byte key takes one 8-byte step and three single ones. memcpy is used because the
  // characters need not be aligned for a 64-bit read.
  for (; key.size() - i >= 8; i += 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, declared.data() + i, 8);
    std::memcpy(&b, key.data() + i, 8);
    if (a != b) return false;
  }
  for (; i < key.size(); ++i) {
    if (declared[i] != key[i]) return false;
  }
  return true;
}

}  // namespace

int RecordFields::find(std::string_view key, std::size_t next) const {
  if (matcher_ != nullptr) {
    // An installed matcher replaces the scan entirely; an index outside the declared fields counts
    // as an unknown key.
    const auto index = matcher_(key);
    return index && *index < fields_.size() ? static_cast<int>(*index) : -1;
  }
  // next is only a hint: a wrong guess costs one comparison and falls through to the full scan.
  if (unique_keys_ && next < fields_.size() && same_key(fields_[next]->key, key)) return static_cast<int>(next);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (same_key(fields_[i]->key, key)) return static_cast<int>(i);
  }
  return -1;
}

Error RecordFields::unknown_key(std::string_view key) const {
  const auto names = keys();
  return unknown_field(key, names);
}

JsonResult<void> RecordFields::check_missing(const SeenFields& seen) const {
  // The first required field not seen, in declared order.
  for (std::size_t k = 0; k < required_words_.size(); ++k) {
    // Bits set in required but not in seen are the missing fields, and the lowest one is the first
    // declared. Required 1011 and seen 0011 leave 1000, so field 3 is named.
    if (const std::uint64_t missing = required_words_[k] & ~seen.word(k); missing != 0)
      return fail(missing_field(fields_[k * 64 + static_cast<std::size_t>(std::countr_zero(missing))]->key));
  }
  return ok;
}

namespace {

// Ends a failed object or array the way the reader stops: white space and
// a closing bracket right there are taken, then the position is set.
Error record_reading_stop(TextReader& r, Error e, bool object) {
  // An error that already has a position skips the bracket. Otherwise the result of taking it is
  // dropped, so that the original error is the one reported.
  if (!e.has_position()) {
    if (object) (void)r.end_map();
    else (void)r.end_seq();
  }
  return r.fix(std::move(e));
}

}  // namespace

JsonResult<void> RecordFields::object_from_text(TextReader& r, void* out) const {
  RIDOD_TRY_VOID(r.enter());
  r.eat();
  SeenFields seen(fields_.size());
  std::size_t next = 0;
  bool first = true;
  std::string scratch;
  JsonResult<void> status = ok;
  for (;;) {
    // Failures inside the loop set status and break instead of returning, so that leave below
    // always balances enter.
    auto more = r.has_next_key(first);
    if (!more) {
      status = fail(std::move(more).error());
      break;
    }
    if (!*more) {
      status = check_missing(seen);
      break;
    }
    auto key_or_error = r.key_view(scratch);
    if (!key_or_error) {
      status = fail(std::move(key_or_error).error());
      break;
    }
    const std::string_view key = *key_or_error;
    // The key after the last one found is taken here without a call.
    const int index = matcher_ == nullptr && unique_keys_ && next < fields_.size() && same_key(fields_[next]->key, key)
                          ? static_cast<int>(next)
                          : find(key, next);
    if (index < 0) {
      if (unknown_ == UnknownKeys::refuse) {
        status = fail(unknown_key(key));
        break;
      }
      status = r.colon();
      // The value of a skipped key still has to be consumed, or the next key would be looked for
      // in the middle of it.
      if (status) status = r.skip_value();
      if (!status) break;
      continue;
    }
    if (seen.test(static_cast<std::size_t>(index))) {
      status = fail(duplicate_field(fields_[index]->key));
      break;
    }
    seen.set(static_cast<std::size_t>(index));
    // With keys in declared order, each lookup succeeds at the first comparison. After a jump to
    // field 4 the guess moves on to field 5.
    next = static_cast<std::size_t>(index) + 1;
    status = r.colon();
    if (status) status = fields_[index]->ops->read_text(r, out);
    if (!status) break;
  }
  r.leave();
  if (!status) return fail(record_reading_stop(r, std::move(status).error(), true));
  return r.end_map();
}

JsonResult<void> RecordFields::array_from_text(TextReader& r, void* out) const {
  RIDOD_TRY_VOID(r.enter());
  r.eat();
  bool first = true;
  JsonResult<void> status = ok;
  for (std::size_t i = 0; i < fields_.size() && status; ++i) {
    auto more = r.has_next_element(first);
    if (!more) {
      status = fail(std::move(more).error());
      break;
    }
    if (!*more) {
      // The loop goes on after the end of the array so that a later field without a default is
      // still caught.
      if (fields_[i]->defaulted) continue;
      status = fail(invalid_length(i, struct_with_elements(name_, fields_.size())));
      break;
    }
    status = fields_[i]->ops->read_text(r, out);
  }
  r.leave();
  if (!status) return fail(record_reading_stop(r, std::move(status).error(), false));
  // The loop stops after the last field, so whatever stands before the closing bracket is left to
  // end_seq.
  return r.end_seq();
}

}  // namespace detail

}  // namespace ridod::json
