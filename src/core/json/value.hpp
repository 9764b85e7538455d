// Value: the parsed form of any JSON text.
//
// Numbers keep the kind the text gave them: a non-negative integer is
// unsigned, a negative integer signed, and anything written with a fraction
// or an exponent is a float even when it is whole, so 1 and 1.0 are
// different values. An object keeps each key once (a repeated key keeps the
// last value) and holds its keys in ascending byte order, which is also the
// order readers visit them in and the order writers emit them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ridod::json {

// The largest integer (2^53 - 1) that every JSON reader, JavaScript's
// included, carries exactly.
inline constexpr std::uint64_t max_safe_integer = 9007199254740991ULL;

class Value;
using Array = std::vector<Value>;

class Object {
public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // The members in the order a text gave them; a repeated key keeps its
  // last value. Text in key order already (as every writer here emits it)
  // is taken as it is.
  static Object from_text_order(std::vector<Member> members);

  // Defined below Value, which must be complete first.
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets `key` to `value`, replacing an earlier value of the same key.
  Value& insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  friend bool operator==(const Object&, const Object&);

private:
  std::vector<Member> members_;  // ascending byte order of the keys
};

enum class Kind { null, boolean, unsigned_int, signed_int, floating, string, array, object };

class Value {
public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(unsigned n) : data_(static_cast<std::uint64_t>(n)) {}
  Value(std::uint64_t n) : data_(n) {}
  // A non-negative signed number is kept as unsigned, so that equal numbers
  // read from text and built in memory compare equal.
  Value(std::int64_t n) {
    if (n >= 0) data_ = static_cast<std::uint64_t>(n); else data_ = n;
  }
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_number() const noexcept {
    return kind() == Kind::unsigned_int || kind() == Kind::signed_int || kind() == Kind::floating;
  }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Accessors; the kind must match.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Equality as JSON values: same kind, numbers of the same kind and value
  // (so 1 differs from 1.0), texts byte for byte, arrays element by
  // element, objects by key set and values.
  friend bool operator==(const Value&, const Value&) = default;

private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }

}  // namespace ridod::json
