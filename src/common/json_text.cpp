/*
 * Writes JSON text in two ways that share AppendSafe for the escapes. CompactJSON lets the library
 * serialize a value and then escapes the finished text. ReindentJSON never builds a document: an
 * Indenter walks the bytes with an explicit stack of open containers, once to check them and once
 * more to write. Both passes take the same decisions, and kEmit merely switches the output on.
 */
#include "common/json_text.h"

#include <vector>

namespace kiv {

namespace {

// Deeper texts are refused rather than walked, so nesting cannot exhaust the stack.
constexpr size_t kMaxDepth = 10000;

const char kHex[] = "0123456789abcdef";

// Appends one byte of string content, escaping the HTML-unsafe characters.
// Returns how many input bytes it consumed (3 for U+2028/U+2029).
size_t AppendSafe(std::string& out, std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '<' || c == '>' || c == '&') {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    return 1;
  }
  // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; clearing the lowest bit of the third byte matches
  // both. The bound on i keeps a cut-off sequence from being read past the end.
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8) {
    out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    return 3;
  }
  out += static_cast<char>(c);
  return 1;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the text and, when kEmit, writes it re-indented. Validating first
// keeps a hostile text (say 10000 unclosed brackets) from costing the
// quadratic amount of indentation it would before failing.
template <bool kEmit>
class Indenter {
 public:
  explicit Indenter(std::string_view in) : in_(in) {
    if (kEmit) out_.reserve(in.size() + in.size() / 2);
  }

  // Loops over what may come next instead of recursing. kValue and kKey expect white space to be
  // skipped already, kAfterValue skips its own. As an example, [1,[]] becomes the four lines "[",
  // "  1,", "  []" and "]". The result is moved out of the object, so an Indenter serves for one
  // Run.
  std::optional<std::string> Run() {
    enum class Want { kValue, kKey, kAfterValue };
    Want want = Want::kValue;
    SkipSpace();
    for (;;) {
      switch (want) {
        case Want::kValue: {
          if (pos_ >= in_.size()) return std::nullopt;
          char c = in_[pos_];
          if (c == '{' || c == '[') {
            // Tested before the look for a closing bracket, so an empty container below the limit
            // is refused too.
            if (stack_.size() >= kMaxDepth) return std::nullopt;
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            Put(c);
            SkipSpace();
            // An empty container is finished here without being pushed, which keeps {} and [] on
            // one line. It is also the one place where a bracket may close right after opening, so
            // [1,] fails.
            if (pos_ < in_.size() && in_[pos_] == close) {
              ++pos_;
              Put(close);
              want = Want::kAfterValue;
              break;
            }
            // Pushed before NewLine, which indents by the stack's size, so the first member sits
            // one level deeper.
            stack_.push_back(c);
            NewLine();
            want = c == '{' ? Want::kKey : Want::kValue;
            break;
          }
          if (!Scalar()) return std::nullopt;
          want = Want::kAfterValue;
          break;
        }
        case Want::kKey:
          if (pos_ >= in_.size() || in_[pos_] != '"' || !String()) return std::nullopt;
          SkipSpace();
          if (pos_ >= in_.size() || in_[pos_] != ':') return std::nullopt;
          ++pos_;
          Put(": ");
          SkipSpace();
          want = Want::kValue;
          break;
        case Want::kAfterValue: {
          SkipSpace();
          if (stack_.empty()) {
            if (pos_ != in_.size()) return std::nullopt;
            return std::move(out_);
          }
          if (pos_ >= in_.size()) return std::nullopt;
          const char c = in_[pos_++];
          const char open = stack_.back();
          if (c == ',') {
            Put(',');
            NewLine();
            SkipSpace();
            want = open == '{' ? Want::kKey : Want::kValue;
          } else if ((open == '{' && c == '}') || (open == '[' && c == ']')) {
            // Popped before NewLine, so the closing bracket lines up with the line that opened the
            // container.
            stack_.pop_back();
            NewLine();
            Put(c);
          } else {
            return std::nullopt;
          }
          break;
        }
      }
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  void NewLine() {
    if constexpr (kEmit) {
      out_ += '\n';
      out_.append(2 * stack_.size(), ' ');
    }
  }
  void Put(char c) {
    if constexpr (kEmit) out_ += c;
  }
  void Put(std::string_view s) {
    if constexpr (kEmit) out_.append(s);
  }

  bool Scalar() {
    char c = in_[pos_];
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    for (std::string_view word : {"true", "false", "null"}) {
      // What follows the word is not looked at here: in "truex" the x is refused by kAfterValue.
      if (in_.substr(pos_, word.size()) == word) {
        Put(word);
        pos_ += word.size();
        return true;
      }
    }
    return false;
  }

  // Copies a string as written; only the HTML-unsafe characters change.
  bool String() {
    Put('"');
    ++pos_;
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        Put('"');
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return false;
        char e = in_[pos_ + 1];
        size_t len = 2;
        if (e == 'u') {
          if (pos_ + 6 > in_.size()) return false;
          for (size_t k = 2; k < 6; ++k) {
            if (!IsHex(in_[pos_ + k])) return false;
          }
          len = 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        Put(in_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      if constexpr (kEmit) {
        pos_ += AppendSafe(out_, in_, pos_);
      } else {
        // Single steps reach the same verdict as the three-byte step of the writing pass, since no
        // byte of U+2028 or U+2029 is a quote, a backslash or below 0x20.
        ++pos_;
      }
    }
    return false;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, copied as written.
  bool Number() {
    const size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
      return pos_ > from;
    };
    if (in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return false;
    // A leading zero ends the integer part: in 01 the 1 is left over and kAfterValue refuses it.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    Put(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  std::vector<char> stack_;  // '{' or '[' per open container
};

}  // namespace

std::string CompactJSON(const nlohmann::ordered_json& value) {
  // The false keeps non-ASCII characters as raw UTF-8, the form in which AppendSafe recognizes the
  // line separators.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The characters to escape can only occur inside strings here, so one pass
  // over the whole text is enough.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) i += AppendSafe(out, raw, i);
  return out;
}

std::optional<std::string> ReindentJSON(std::string_view text) {
  if (!Indenter<false>(text).Run()) return std::nullopt;
  return Indenter<true>(text).Run();
}

}  // namespace kiv
