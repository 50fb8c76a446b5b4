#include "common/json/strict_json.h"

#include "common/text/formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnex::json {
namespace {

// "{code} at line {l} column {c}" for the character that ends at byte `at` (columns count from 1; column 0 is
// the start of a line).
std::string at_position(std::string_view code, std::string_view text, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", code, line, at - line_start);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the bytes after the one value at the start of `text` begin (past its white space). Only called when the
// parser has read a whole value there, so the value is well formed and a simple walk finds its end.
std::size_t trailing_start(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_json_space(text[i])) ++i;
  };
  auto skip_string = [&] {  // at the opening quote
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
    }
    ++i;
  };
  auto skip_digits = [&] {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  };
  skip_space();
  if (i >= text.size()) return i;
  const char first = text[i];
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        skip_string();
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) break;
    }
  } else if (first == '"') {
    skip_string();
  } else if (first == 't' || first == 'n') {
    i += 4;
  } else if (first == 'f') {
    i += 5;
  } else {  // a number: -? (0 | digits) (. digits)? ([eE] [+-]? digits)?
    if (text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') ++i;  // a leading zero stands alone: "01" is 0 and then 1
    else skip_digits();
    if (i < text.size() && text[i] == '.') {
      ++i;
      skip_digits();
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      skip_digits();
    }
  }
  i = std::min(i, text.size());
  skip_space();
  return i;
}

// Builds the document from the parser's events, refusing a key seen before in the same object and nesting
// beyond kMaxDepth. On a syntax error it words the failure from the parser's own report.
template <typename BasicJson>
class StrictBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  StrictBuilder(BasicJson& root, std::string_view text, const ParseOptions& options)
      : root_(root), text_(text), options_(options) {}

  bool null() { return add(BasicJson(nullptr)); }
  bool boolean(bool v) { return add(BasicJson(v)); }
  bool number_integer(number_integer_t v) { return add(BasicJson(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(BasicJson(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(BasicJson(v)); }
  bool string(string_t& v) { return add(BasicJson(std::move(v))); }
  bool binary(binary_t&) { return fail("expected value"); }  // never produced from text

  bool start_object(std::size_t) { return open(BasicJson::object()); }
  bool start_array(std::size_t) { return open(BasicJson::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    auto& open_keys = keys_.back();
    replacing_ = !open_keys.insert(k).second;
    if (replacing_ && !last_wins_.back()) return fail(duplicate_field(k));
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    error_ = syntax_error_text(position, last_token, ex);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Places a finished value and returns where it now lives.
  BasicJson* place(BasicJson&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    BasicJson& parent = *stack_.back();
    if (parent.is_array()) {
      auto& arr = parent.template get_ref<typename BasicJson::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = parent.template get_ref<typename BasicJson::object_t&>();
    if (replacing_) {  // a repeated key where the last one counts: the earlier value goes
      replacing_ = false;
      BasicJson& slot = parent[pending_key_];
      slot = std::move(v);
      return &slot;
    }
    if constexpr (std::is_same_v<BasicJson, nlohmann::ordered_json>) {
      // The key is known to be new; appending keeps large objects linear.
      using Base = std::vector<std::pair<const std::string, BasicJson>>;
      static_cast<Base&>(obj).emplace_back(std::move(pending_key_), std::move(v));
      return &static_cast<Base&>(obj).back().second;
    } else {
      auto [it, inserted] = obj.emplace(std::move(pending_key_), std::move(v));
      return &it->second;
    }
  }

  bool add(BasicJson&& v) {
    place(std::move(v));
    return true;
  }

  bool open(BasicJson&& container) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    // Where the container sits: the member names from the root ("" for an array element).
    const bool in_object = !stack_.empty() && stack_.back()->is_object();
    path_.push_back(in_object ? pending_key_ : std::string());
    const bool is_object = container.is_object();
    stack_.push_back(place(std::move(container)));
    keys_.emplace_back();
    last_wins_.push_back(is_object && !options_.repeated_keys_keep_last.empty() &&
                         std::equal(path_.begin() + 1, path_.end(), options_.repeated_keys_keep_last.begin(),
                                    options_.repeated_keys_keep_last.end()));
    return true;
  }

  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    last_wins_.pop_back();
    path_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  char previous_non_space(std::size_t end) const {
    while (end > 0) {
      char c = text_[end - 1];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      --end;
    }
    return '\0';
  }

  std::string syntax_error_text(std::size_t position, const std::string& last_token,
                                const nlohmann::detail::exception& ex) const {
    const std::string what = ex.what();
    const bool eof = position > text_.size();
    std::size_t at = std::min(position, text_.size());
    std::string code;
    auto has = [&](std::string_view s) { return what.find(s) != std::string::npos; };
    const bool lexer_error = has("; last read: ");
    std::string context;
    if (auto p = what.find("while parsing "); p != std::string::npos) {
      auto q = what.find(" - ", p);
      context = what.substr(p + 14, q == std::string::npos ? std::string::npos : q - p - 14);
    }
    if (ex.id == 406) {
      code = "number out of range";
    } else if (has("; expected end of input")) {  // not the "unexpected end of input" of a NUL byte
      // A whole value was read, whatever follows (even a token the text ends inside). The parser stands at the
      // end of what it read after the value; the text names the first character after the value's white space.
      code = "trailing characters";
      at = std::min(trailing_start(text_) + 1, text_.size());
    } else if (eof) {
      if (lexer_error && has("missing closing quote")) {
        code = "EOF while parsing a string";
      } else if (lexer_error) {
        code = "EOF while parsing a value";
      } else if (context == "object separator" || context == "object") {
        code = "EOF while parsing an object";
      } else if (context == "array") {
        code = "EOF while parsing a list";
      } else {
        char prev = previous_non_space(text_.size());
        if (context == "object key") code = prev == '{' ? "EOF while parsing an object" : "EOF while parsing a value";
        else code = prev == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
      }
    } else if (lexer_error) {
      if (has("control character")) code = "control character (\\u0000-\\u001F) found while parsing a string";
      else if (has("surrogate")) code = "lone leading surrogate in hex escape";
      else if (has("hex digits") || has("after backslash")) code = "invalid escape";
      else if (has("UTF-8")) code = "invalid unicode code point";
      else if (has("invalid number")) code = "invalid number";
      else if (has("invalid literal") && !last_token.empty() &&
               (last_token[0] == 't' || last_token[0] == 'f' || last_token[0] == 'n'))
        code = "expected ident";
      else code = "expected value";
    } else if (context == "object key") {
      code = has("unexpected '}'") ? "trailing comma" : "key must be a string";
    } else if (context == "object separator") {
      code = "expected `:`";
    } else if (context == "object") {
      code = "expected `,` or `}`";
    } else if (context == "array") {
      code = "expected `,` or `]`";
    } else {
      const bool in_array = !stack_.empty() && stack_.back()->is_array();
      code = (has("unexpected ']'") && in_array && at > 0 && previous_non_space(at - 1) == ',') ? "trailing comma"
                                                                                               : "expected value";
    }
    return at_position(code, text_, at);
  }

  BasicJson& root_;
  std::string_view text_;
  std::vector<BasicJson*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::vector<bool> last_wins_;    // per open container: a repeated key replaces the earlier value
  std::vector<std::string> path_;  // per open container: the member name it sits under
  const ParseOptions& options_;
  bool replacing_ = false;
  std::string pending_key_;
  std::string error_;
};

// Where the run of bytes a string's text holds as they stand (printable ASCII other than a quote or a backslash)
// that begins at `p` ends: at the first byte that needs a look of its own, or at `end`. Most strings of an answer
// (keys, names, paths) are such a run with the closing quote after it, so the run is measured a block at a time
// and the block holding its end tells where, without a second look at the bytes one by one.
inline const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Compared as signed bytes, those from 0x80 up are below the space too, so one test finds them with the
    // control characters.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop)); mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
      // Each test sets a byte's top bit where that byte is of its kind. A borrow or a carry can set it in a later
      // byte too, but only past a byte that ends the run itself, so the first bit set is exact.
      const auto zero_byte = [&](std::uint64_t x) { return (x - ones) & ~x & tops; };
      const std::uint64_t quote = zero_byte(w ^ (ones * '"'));
      const std::uint64_t backslash = zero_byte(w ^ (ones * '\\'));
      // Below 0x20: with the top bit clear (tested apart), adding 0x60 reaches 0x80 exactly from 0x20 on.
      const std::uint64_t control = ~(w + ones * 0x60) & tops;
      if (const std::uint64_t stop = (quote | backslash | control | w) & tops; stop != 0)
        return p + std::countr_zero(stop) / 8;
      p += 8;
    }
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// The lexing shared by the readers below: white space, literals, strings and numbers, exactly as strict as the
// event parser (a text one of them accepts, parse_strict accepts as the same value).
struct Lex {
  const char* p;
  const char* end;

  void skip_space() {
    while (p != end && is_json_space(*p)) ++p;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
    p += word.size();
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits of a code unit escape.
  bool hex4(unsigned& code) {
    if (end - p < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p[i]);
      if (d < 0) return false;
      code = code * 16 + static_cast<unsigned>(d);
    }
    p += 4;
    return true;
  }

  template <typename Sink>
  static void append_utf8(Sink& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // The length of the well-formed UTF-8 sequence of more than one byte at p (the forms the parser accepts: no
  // overlong forms, no surrogates, nothing above U+10FFFF), or 0.
  std::size_t utf8_sequence() const {
    const auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
    const auto cont = [&](std::ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < end - p && at(i) >= lo && at(i) <= hi;
    };
    const unsigned char b = at(0);
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // A string at its opening quote, its text going to `out` (a std::string, or a sink that drops it). `escaped`
  // tells whether the text held an escape, so that without one the bytes between the quotes are the text.
  template <typename Sink>
  bool string(Sink& out, bool* escaped = nullptr) {
    ++p;  // the opening quote
    // Most strings are one plain run and their closing quote: that way is kept short, the rest is apart.
    append_plain_run(out);
    if (p != end && *p == '"') {
      ++p;
      return true;
    }
    return string_rest(out, escaped);
  }

  // A run of plain printable ASCII goes over at once.
  template <typename Sink>
  void append_plain_run(Sink& out) {
    const char* run = p;
    p = plain_run_end(p, end);
    out.append(run, static_cast<std::size_t>(p - run));
  }

  // The rest of a string from the byte that ended a plain run: the end, a quote, an escape or UTF-8 (or a byte
  // no string may hold), each followed by the next plain run.
  template <typename Sink>
  [[gnu::noinline]] bool string_rest(Sink& out, bool* escaped) {
    for (;; append_plain_run(out)) {
      if (p == end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence();
        if (n == 0) return false;
        out.append(p, n);
        p += n;
        continue;
      }
      // An escape.
      if (escaped) *escaped = true;
      if (end - p < 2) return false;
      const char e = p[1];
      p += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return false;
      }
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: an integer without a sign as unsigned, with one as signed,
  // either as floating point when it does not fit, and a fraction or exponent as floating point.
  bool number(Number& out) {
    const char* start = p;
    const auto digits = [&] {
      const char* from = p;
      while (p != end && *p >= '0' && *p <= '9') ++p;
      return p != from;
    };
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    if (p == end) return false;
    if (*p == '0') {
      ++p;
    } else if (*p < '1' || *p > '9' || !digits()) {
      return false;
    }
    bool integer = true;
    if (p != end && *p == '.') {
      ++p;
      if (!digits()) return false;
      integer = false;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
      integer = false;
    }
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        if (auto [at, ec] = std::from_chars(start, p, v); ec == std::errc() && at == p) {
          out = {Number::Kind::Signed, v, 0, 0};
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (auto [at, ec] = std::from_chars(start, p, v); ec == std::errc() && at == p) {
          out = {Number::Kind::Unsigned, 0, v, 0};
          return true;
        }
      }
    }
    double v = 0;
    auto [at, ec] = std::from_chars(start, p, v);
    if (ec != std::errc() || at != p || !std::isfinite(v)) return false;
    out = {Number::Kind::Float, 0, 0, v};
    return true;
  }
};

// A string sink that keeps nothing: the text is checked and passed over.
struct Discard {
  void append(const char*, std::size_t) {}
  void push_back(char) {}
};

// Reads a well-formed text straight into the document, as the builder above would build it from the parser's
// events, several times faster: strings are copied a run at a time, members are placed where they stay, and no
// key set is kept beside the object's own. It gives up at the first thing it does not expect (any malformed text,
// a repeated key, nesting beyond kMaxDepth, a number a double cannot hold), and the event path then reads the
// text again to word the failure, so the failure texts come from one place.
class FastReader : Lex {
 public:
  explicit FastReader(std::string_view text) : Lex{text.data(), text.data() + text.size()} {}

  bool read(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p == end;
  }

 private:
  bool value(Json& out, std::size_t depth) {
    if (p == end) return false;
    switch (*p) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Json(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Json(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Json(nullptr);
        return true;
      default: {
        Number n;
        if (!number(n)) return false;
        out = n.kind == Number::Kind::Signed     ? Json(static_cast<Json::number_integer_t>(n.i))
              : n.kind == Number::Kind::Unsigned ? Json(static_cast<Json::number_unsigned_t>(n.u))
                                                 : Json(static_cast<Json::number_float_t>(n.d));
        return true;
      }
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p;  // {
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (p != end && *p == '}') {
      ++p;
      return true;
    }
    for (;;) {
      if (p == end || *p != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p == end || *p != ':') return false;
      ++p;
      skip_space();
      auto [it, inserted] = members.emplace(std::move(key), Json());
      if (!inserted || !value(it->second, depth + 1)) return false;
      skip_space();
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        return true;
      }
      if (*p != ',') return false;
      ++p;
      skip_space();
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p;  // [
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (p != end && *p == ']') {
      ++p;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (p == end) return false;
      if (*p == ']') {
        ++p;
        return true;
      }
      if (*p != ',') return false;
      ++p;
      skip_space();
    }
  }
};

template <typename BasicJson>
Result<BasicJson> parse_with(std::string_view text, const ParseOptions& options = {}) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return err("expected value at line 1 column 1");
  if constexpr (std::is_same_v<BasicJson, Json>) {
    if (options.repeated_keys_keep_last.empty()) {
      Json fast;
      if (FastReader(text).read(fast)) return fast;
    }
  }
  BasicJson root;
  StrictBuilder<BasicJson> builder(root, text, options);
  bool ok = BasicJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) return err(builder.error().empty() ? std::string("expected value at line 1 column 1") : builder.error());
  // The parser takes a NUL byte for the end of the text, so a value followed by one reads as complete. No NUL
  // can stand inside a value that parsed (inside a string it is refused), so the first NUL is where the parser
  // stopped, after nothing but white space: the rest of the text is trailing characters.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return err(at_position("trailing characters", text, nul + 1));
  return root;
}

// The shortest text that reads back as the same number, in plain notation for magnitudes 1e-5 to 1e16 and
// in exponent notation ("1e20", "1.5e-7") beyond, always with a decimal point or an exponent.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string s = fmt::format("{}", v);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  long exp10 = 0;
  if (auto e = s.find('e'); e != std::string::npos) {
    exp10 = std::stol(s.substr(e + 1));
    s.resize(e);
  }
  std::string digits;
  long kk;  // position of the decimal point counted from the first digit
  if (auto dot = s.find('.'); dot != std::string::npos) {
    digits = s.substr(0, dot) + s.substr(dot + 1);
    kk = static_cast<long>(dot) + exp10;
  } else {
    digits = s;
    kk = static_cast<long>(s.size()) + exp10;
  }
  while (digits.size() > 1 && digits[0] == '0') {
    digits.erase(0, 1);
    --kk;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const long n = static_cast<long>(digits.size());
  const long k = kk - n;
  std::string out = sign;
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(k, '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(-kk, '0') + digits;
  } else if (n == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// An integer value as sign and magnitude; false for anything that is not a JSON integer.
bool integer_parts(const Json& v, bool& negative, std::uint64_t& magnitude) {
  if (v.is_number_unsigned()) {
    negative = false;
    magnitude = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    negative = i < 0;
    magnitude = negative ? ~static_cast<std::uint64_t>(i) + 1 : static_cast<std::uint64_t>(i);
    return true;
  }
  return false;
}

template <typename T>
Result<T> read_integer(const Json& v, std::string_view expected) {
  bool negative;
  std::uint64_t magnitude;
  if (!integer_parts(v, negative, magnitude)) return err(invalid_type(v, expected));
  if (negative) {
    if constexpr (std::is_unsigned_v<T>) {
      return err(invalid_value(v, expected));
    } else {
      const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;  // |min|
      if (magnitude > limit) return err(invalid_value(v, expected));
      return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return err(invalid_value(v, expected));
  return static_cast<T>(magnitude);
}

}  // namespace

bool TextCursor::string(std::string& out) {
  if (peek() != Kind::String) return false;
  out.clear();
  Lex lex{p_, end_};
  const bool ok = lex.string(out);
  p_ = lex.p;
  return ok;
}

bool TextCursor::number(Number& out) {
  if (peek() != Kind::Number) return false;
  Lex lex{p_, end_};
  const bool ok = lex.number(out);
  p_ = lex.p;
  return ok;
}

bool TextCursor::boolean(bool& out) {
  const Kind kind = peek();
  if (kind != Kind::True && kind != Kind::False) return false;
  Lex lex{p_, end_};
  out = kind == Kind::True;
  const bool ok = lex.literal(out ? "true" : "false");
  p_ = lex.p;
  return ok;
}

bool TextCursor::skip_value() {
  const Kind kind = peek();
  Lex lex{p_, end_};
  bool ok = false;
  switch (kind) {
    case Kind::Object: return object([this](std::string_view) { return skip_value(); });
    case Kind::Array: return array([this] { return skip_value(); });
    case Kind::String: {
      Discard discard;
      ok = lex.string(discard);
      break;
    }
    case Kind::Number: {
      Number n;
      ok = lex.number(n);
      break;
    }
    case Kind::True: ok = lex.literal("true"); break;
    case Kind::False: ok = lex.literal("false"); break;
    case Kind::Null: ok = lex.literal("null"); break;
    case Kind::Invalid: return false;
  }
  p_ = lex.p;
  return ok;
}

bool TextCursor::skip() { return skip_value(); }

bool TextCursor::skip(std::string_view& text) {
  peek();
  const char* start = p_;
  if (!skip_value()) return false;
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool TextCursor::open(char bracket) {
  if (peek() == Kind::Invalid || *p_ != bracket || open_.size() >= kMaxDepth) return false;
  ++p_;
  open_.push_back({bracket == '{', true, keys_.size(), {}});
  return true;
}

// Ends the innermost container; an object's keys are forgotten with it.
void TextCursor::close() {
  const Open& o = open_.back();
  if (o.object) keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(o.first_key), keys_.end());
  open_.pop_back();
}

namespace {

// A hash of a key from its length and its first and last eight bytes: cheap for the short keys of a document,
// and enough to tell nearly all of one object's keys apart (keys of one hash are compared by their text).
std::uint64_t key_hash(std::string_view key) {
  std::uint64_t head = 0, tail = 0;
  if (key.size() >= 8) {
    std::memcpy(&head, key.data(), 8);
    std::memcpy(&tail, key.data() + key.size() - 8, 8);
  } else {
    std::memcpy(&head, key.data(), key.size());
  }
  std::uint64_t h =
      (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ (key.size() * 0x165667B19E3779F9ull);
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}

}  // namespace

TextCursor::Step TextCursor::next_member(std::string_view& key) {
  Open& o = open_.back();
  while (p_ != end_ && is_json_space(*p_)) ++p_;
  if (p_ == end_) return Step::Fault;
  if (*p_ == '}') {
    // An empty object, or the end after a member (a comma before it is a trailing comma, refused below).
    ++p_;
    close();
    return Step::End;
  }
  if (!o.first) {
    if (*p_ != ',') return Step::Fault;
    ++p_;
    while (p_ != end_ && is_json_space(*p_)) ++p_;
  }
  o.first = false;
  if (p_ == end_ || *p_ != '"') return Step::Fault;
  Lex lex{p_, end_};
  bool escaped = false;
  Discard discard;
  if (!lex.string(discard, &escaped)) return Step::Fault;
  if (!escaped) {
    key = std::string_view(p_ + 1, static_cast<std::size_t>(lex.p - p_ - 2));
  } else {
    auto text = std::make_unique<std::string>();
    Lex again{p_, end_};
    again.string(*text);
    key = *text;
    unescaped_.push_back(std::move(text));
  }
  p_ = lex.p;
  // A key that came before in this object makes the text one parse_strict refuses. A key whose mark no earlier
  // key of the object has is new; only one that shares a mark is looked for among them, by hash first.
  const std::uint64_t hash = key_hash(key);
  std::uint64_t& marks = o.marks[hash >> 62];
  const std::uint64_t mark = std::uint64_t{1} << ((hash >> 56) & 63);
  if (marks & mark) {
    for (auto k = keys_.begin() + static_cast<std::ptrdiff_t>(o.first_key); k != keys_.end(); ++k)
      if (k->hash == hash && k->text == key) return Step::Fault;
  }
  marks |= mark;
  keys_.push_back({key, hash});
  while (p_ != end_ && is_json_space(*p_)) ++p_;
  if (p_ == end_ || *p_ != ':') return Step::Fault;
  ++p_;
  return Step::Item;
}

TextCursor::Step TextCursor::next_element() {
  Open& o = open_.back();
  while (p_ != end_ && is_json_space(*p_)) ++p_;
  if (p_ == end_) return Step::Fault;
  if (*p_ == ']') {
    ++p_;
    close();
    return Step::End;
  }
  if (!o.first) {
    if (*p_ != ',') return Step::Fault;
    ++p_;
  }
  o.first = false;
  return Step::Item;
}

bool TextCursor::finish() {
  while (p_ != end_ && is_json_space(*p_)) ++p_;
  return p_ == end_ && open_.empty();
}

struct LazyDocument::State {
  std::shared_ptr<const std::string> text;  // null when the value was given whole
  std::string_view part;
  std::once_flag once;
  std::atomic<bool> built{false};
  Json value;
};

LazyDocument::LazyDocument(Json value) : state_(std::make_shared<State>()) { state_->value = std::move(value); }

LazyDocument LazyDocument::of_text(std::shared_ptr<const std::string> text, std::string_view part) {
  LazyDocument d;
  d.state_ = std::make_shared<State>();
  d.state_->text = std::move(text);
  d.state_->part = part;
  return d;
}

const Json& LazyDocument::value() const {
  static const Json null;
  if (!state_) return null;
  if (state_->text) {
    std::call_once(state_->once, [this] {
      // The text was read once already, so it parses; were it ever refused, the document stays null.
      if (auto parsed = parse_strict(state_->part)) state_->value = std::move(parsed).value();
      state_->built = true;
    });
  }
  return state_->value;
}

bool LazyDocument::built() const { return !state_ || !state_->text || state_->built; }

Result<Json> parse_strict(std::string_view text) { return parse_with<Json>(text); }
Result<Json> parse_strict(std::string_view text, const ParseOptions& options) { return parse_with<Json>(text, options); }

std::size_t nesting_depth(const Json& value) {
  // A walk with its own stack: the value may nest far deeper than the call stack would allow.
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo;
  if (value.is_structured()) todo.emplace_back(&value, 1);
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (const auto& child : *v) {
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
  return parse_with<nlohmann::ordered_json>(text);
}

std::string describe(const Json& value) {
  bool negative;
  std::uint64_t magnitude;
  if (integer_parts(value, negative, magnitude)) return fmt::format("integer `{}{}`", negative ? "-" : "", magnitude);
  switch (value.type()) {
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return "string " + text::debug_text(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "byte array";
    default: return "null";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint8_t> read_u8(const Json& value) { return read_integer<std::uint8_t>(value, "u8"); }
Result<std::uint32_t> read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> read_u64(const Json& value) { return read_integer<std::uint64_t>(value, "u64"); }
Result<std::int32_t> read_i32(const Json& value) { return read_integer<std::int32_t>(value, "i32"); }
Result<std::int64_t> read_i64(const Json& value) { return read_integer<std::int64_t>(value, "i64"); }

Result<double> read_f64(const Json& value) {
  if (!value.is_number()) return err(invalid_type(value, "f64"));
  return value.get<double>();
}

}  // namespace varnex::json
