// The one strict JSON reader: parsing a text that refuses duplicate keys, and typed readers that decode values
// and records by field list with the error texts the program's messages use ("missing field `x`",
// "invalid type: integer `22`, expected a string", ...).
//
// A record reader is a field list:
//
//   const json::RecordReader<Progress>& progress_reader() {
//     static const auto r = json::record<Progress>("UpdateProgressSnapshot",
//         json::required("percentage", &Progress::percentage),
//         json::required("downloadedBytes", &Progress::downloaded_bytes),
//         json::optional("totalBytes", &Progress::total_bytes));
//     return r;
//   }
#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnex::json {

using Json = nlohmann::json;

// Objects and arrays may nest this deep; deeper input fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// Parses one whole text. Fails on a syntax error ("expected value at line 1 column 1", "EOF while parsing an
// object at line 1 column 9", "trailing characters at line 1 column 4", ...), on a key that appears twice in
// one object ("duplicate field `x`"), on nesting deeper than kMaxDepth and on a leading byte-order mark. Only
// white space may follow the value: any other byte after it, a NUL included, is trailing characters.
Result<Json> parse_strict(std::string_view text);

struct ParseOptions {
  // The member names from the root to one object (for example {"platforms"}) inside which a repeated key is
  // not an error: its last value counts. Everywhere else a repeated key still fails.
  std::vector<std::string> repeated_keys_keep_last;
};
Result<Json> parse_strict(std::string_view text, const ParseOptions& options);
// The same keeping the members of every object in the order of the text.
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// How many objects and arrays nest in a value (0 for a scalar); parse_strict reads back at most kMaxDepth.
std::size_t nesting_depth(const Json& value);

// --- Reading a text without building it -------------------------------------------------------------------

// A number as the text wrote it: an integer without a sign as unsigned, with one as signed, either as floating
// point when it does not fit, and a fraction or exponent as floating point (as parse_strict stores it).
struct Number {
  enum class Kind { Signed, Unsigned, Float };
  Kind kind = Kind::Unsigned;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
};

// Walks one text once, checking it exactly as parse_strict does (syntax, repeated keys, nesting, numbers a double
// holds, nothing but white space after the value), while the caller takes only the values it wants: the rest is
// passed over without being built. Each call reads one value at the cursor; a false answer means the text is not
// one parse_strict accepts (the caller asks parse_strict for the error's words), or the caller's own refusal.
class TextCursor {
 public:
  enum class Kind { Object, Array, String, Number, True, False, Null, Invalid };

  explicit TextCursor(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {
    // Room for the open containers and keys of a usual answer, so they are not grown step by step on every read.
    open_.reserve(16);
    keys_.reserve(64);
  }

  // What the value at the cursor is, going past white space first; the value itself is not read.
  Kind peek() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    if (p_ == end_) return Kind::Invalid;
    switch (*p_) {
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case '"': return Kind::String;
      case 't': return Kind::True;
      case 'f': return Kind::False;
      case 'n': return Kind::Null;
      default: return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) ? Kind::Number : Kind::Invalid;
    }
  }
  bool string(std::string& out);
  bool number(Number& out);
  bool boolean(bool& out);
  // Passes over the value at the cursor, whatever it is, checking it.
  bool skip();
  // Passes over the value at the cursor and answers its text.
  bool skip(std::string_view& text);
  // Reads an object: `member(key)` is called for each member with the cursor at its value, and must read or
  // skip exactly that value (its answer false ends the reading with false).
  template <typename F>
  bool object(F&& member) {
    if (!open('{')) return false;
    std::string_view key;
    for (;;) {
      switch (next_member(key)) {
        case Step::Item:
          if (!member(key)) return false;
          break;
        case Step::End: return true;
        case Step::Fault: return false;
      }
    }
  }
  // Reads an array: `element()` is called with the cursor at each element, which it must read or skip.
  template <typename F>
  bool array(F&& element) {
    if (!open('[')) return false;
    for (;;) {
      switch (next_element()) {
        case Step::Item:
          if (!element()) return false;
          break;
        case Step::End: return true;
        case Step::Fault: return false;
      }
    }
  }
  // True when nothing but white space follows the value read.
  bool finish();
  // Where the cursor stands: the bytes of the text read so far.
  std::size_t position() const { return static_cast<std::size_t>(p_ - text_.data()); }

 private:
  enum class Step { Item, End, Fault };
  struct Open {
    bool object;
    bool first = true;           // no member or element read yet
    std::size_t first_key = 0;   // where this object's keys begin in keys_
    std::uint64_t marks[4] = {};  // a bit for each of this object's keys, chosen by the key's hash
  };
  struct Key {
    std::string_view text;
    std::uint64_t hash;
  };
  bool open(char bracket);
  Step next_member(std::string_view& key);
  Step next_element();
  void close();
  bool skip_value();

  std::string_view text_;
  const char* p_;
  const char* end_;
  std::vector<Open> open_;
  std::vector<Key> keys_;  // the keys of the open objects, innermost last
  std::vector<std::unique_ptr<std::string>> unescaped_;  // keys written with escapes, as text
};

// A document kept as the text it came in and read into a value on first use, for readers that take a few members
// from a text and keep the whole for the rare caller that wants it. Copies share the text and the value, which
// never change; reading is safe from several threads at once.
class LazyDocument {
 public:
  LazyDocument() = default;  // null
  explicit LazyDocument(Json value);
  // `part` lies within `*text` and is a text parse_strict accepts (a TextCursor has read it).
  static LazyDocument of_text(std::shared_ptr<const std::string> text, std::string_view part);

  const Json& value() const;
  // Whether the value is built: false for a kept text nobody has asked for yet.
  bool built() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// --- Error texts -------------------------------------------------------------------------------------------

// What a value is, in the words of the error texts: "integer `22`", "floating point `2.5`", "string \"abc\"",
// "boolean `true`", "null", "map", "sequence".
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);   // "invalid type: {}, expected {}"
std::string invalid_value(const Json& value, std::string_view expected);  // "invalid value: {}, expected {}"
std::string invalid_length(std::size_t length, std::string_view expected);  // "invalid length {}, expected {}"
std::string missing_field(std::string_view name);                          // "missing field `{}`"
std::string duplicate_field(std::string_view name);                        // "duplicate field `{}`"

// --- Value readers -----------------------------------------------------------------------------------------

Result<std::string> read_string(const Json& value);  // expected "a string"
Result<bool> read_bool(const Json& value);           // expected "a boolean"
// Integers: a fraction is a type error ("floating point `2.5`"), a number outside the range a value error.
Result<std::uint8_t> read_u8(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<std::int32_t> read_i32(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
Result<double> read_f64(const Json& value);  // any number, integer or fractional

template <typename T>
using ReadFn = std::function<Result<T>(const Json&)>;

// Reader<T>::read for the types above, std::optional (null is absent) and std::vector (expected
// "a sequence"). Specialise it for a record type to make that record usable as a field without naming its reader.
template <typename T>
struct Reader;

template <typename T>
Result<T> read(const Json& value) {
  return Reader<T>::read(value);
}

template <> struct Reader<std::string> { static Result<std::string> read(const Json& v) { return read_string(v); } };
template <> struct Reader<bool> { static Result<bool> read(const Json& v) { return read_bool(v); } };
template <> struct Reader<std::uint8_t> { static Result<std::uint8_t> read(const Json& v) { return read_u8(v); } };
template <> struct Reader<std::uint32_t> { static Result<std::uint32_t> read(const Json& v) { return read_u32(v); } };
template <> struct Reader<std::uint64_t> { static Result<std::uint64_t> read(const Json& v) { return read_u64(v); } };
template <> struct Reader<std::int32_t> { static Result<std::int32_t> read(const Json& v) { return read_i32(v); } };
template <> struct Reader<std::int64_t> { static Result<std::int64_t> read(const Json& v) { return read_i64(v); } };
template <> struct Reader<double> { static Result<double> read(const Json& v) { return read_f64(v); } };

// Null is absent; anything else is read by `inner`.
template <typename T>
Result<std::optional<T>> read_optional(const Json& value, const ReadFn<T>& inner) {
  if (value.is_null()) return std::optional<T>();
  auto r = inner(value);
  if (!r) return err(r.error());
  return std::optional<T>(std::move(r).value());
}

// A JSON array, every element read by `element`; the first failing element ends the reading.
template <typename T>
Result<std::vector<T>> read_sequence(const Json& value, const ReadFn<T>& element) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = element(item);
    if (!r) return err(r.error());
    out.push_back(std::move(r).value());
  }
  return out;
}

template <typename T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) { return read_optional<T>(v, &Reader<T>::read); }
};

template <typename T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) { return read_sequence<T>(v, &Reader<T>::read); }
};

// --- Records ----------------------------------------------------------------------------------------------

// How a field behaves when it is left out.
enum class Presence {
  Required,  // object form: "missing field `x`"; array form: the position must be there
  Optional,  // std::optional member: missing or null is absent; array form: the position must be there
  Defaulted  // keeps the value the record is constructed with; array form: missing trailing positions too
};

template <typename T>
struct Field {
  std::string name;
  Presence presence;
  std::function<Status(const Json&, T&)> read;  // reads the value into the record
};

namespace detail {
template <typename T, typename M>
std::function<Status(const Json&, T&)> member_reader(M T::*member, ReadFn<M> reader) {
  return [member, reader = std::move(reader)](const Json& v, T& out) -> Status {
    auto r = reader(v);
    if (!r) return err(r.error());
    out.*member = std::move(r).value();
    return {};
  };
}
template <typename X>
struct optional_inner;
template <typename X>
struct optional_inner<std::optional<X>> {
  using type = X;
};
}  // namespace detail

template <typename T, typename M>
Field<T> required(std::string name, M T::*member, ReadFn<M> reader = &Reader<M>::read) {
  return {std::move(name), Presence::Required, detail::member_reader(member, std::move(reader))};
}

// `reader` reads the inner value; null and a missing key leave the member absent.
template <typename T, typename M>
Field<T> optional(std::string name, M T::*member,
                  ReadFn<typename detail::optional_inner<M>::type> reader =
                      &Reader<typename detail::optional_inner<M>::type>::read) {
  using Inner = typename detail::optional_inner<M>::type;
  ReadFn<M> wrapped = [reader = std::move(reader)](const Json& v) { return read_optional<Inner>(v, reader); };
  return {std::move(name), Presence::Optional, detail::member_reader(member, std::move(wrapped))};
}

template <typename T, typename M>
Field<T> defaulted(std::string name, M T::*member, ReadFn<M> reader = &Reader<M>::read) {
  return {std::move(name), Presence::Defaulted, detail::member_reader(member, std::move(reader))};
}

enum class ArrayForm { Accepted, Refused };

// Reads a record from a JSON object by field name (unknown names are skipped) or, when accepted, from a JSON
// array by position. Other values fail with "invalid type: ..., expected struct {name}".
template <typename T>
class RecordReader {
 public:
  RecordReader(std::string name, std::vector<Field<T>> fields, ArrayForm array_form = ArrayForm::Accepted)
      : name_(std::move(name)), fields_(std::move(fields)), array_form_(array_form) {}

  Result<T> read(const Json& value) const {
    if (value.is_object()) return read_object(value);
    if (value.is_array() && array_form_ == ArrayForm::Accepted) return read_array(value);
    return err(invalid_type(value, "struct " + name_));
  }
  Result<T> operator()(const Json& value) const { return read(value); }
  const std::string& name() const { return name_; }
  const std::vector<Field<T>>& fields() const { return fields_; }

 private:
  Result<T> read_object(const Json& value) const {
    T out{};
    std::vector<bool> seen(fields_.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name != it.key()) continue;
        seen[i] = true;
        if (auto s = fields_[i].read(it.value(), out); !s) return err(s.error());
        break;
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].presence == Presence::Required) return err(missing_field(fields_[i].name));
    }
    return out;
  }

  Result<T> read_array(const Json& value) const {
    T out{};
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= n) {
        if (fields_[i].presence == Presence::Defaulted) continue;
        return err(invalid_length(i, "struct " + name_ + " with " + std::to_string(fields_.size()) + " elements"));
      }
      if (auto s = fields_[i].read(value[i], out); !s) return err(s.error());
    }
    if (n > fields_.size()) return err(invalid_length(n, "fewer elements in array"));
    return out;
  }

  std::string name_;
  std::vector<Field<T>> fields_;
  ArrayForm array_form_;
};

template <typename T, typename... Fields>
RecordReader<T> record(std::string name, Fields&&... fields) {
  return RecordReader<T>(std::move(name), std::vector<Field<T>>{std::forward<Fields>(fields)...});
}

template <typename T, typename... Fields>
RecordReader<T> record_object_only(std::string name, Fields&&... fields) {
  return RecordReader<T>(std::move(name), std::vector<Field<T>>{std::forward<Fields>(fields)...},
                         ArrayForm::Refused);
}

}  // namespace varnex::json
