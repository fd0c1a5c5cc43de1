/*
 * Decides whether a text could be a Python module by splitting it into logical lines of tokens and
 * then checking each line and the indentation between lines. Tokenizer::run walks the text once,
 * keeping a stack of open brackets so that newlines inside brackets join physical lines. It fails
 * on unterminated strings, stray backslashes, unmatched brackets and characters outside the
 * operator table. check_line tests a line's first and last tokens and each adjacent pair.
 * looks_like_python_module keeps a stack of indentation widths, demands a deeper block after each
 * line ending in a colon, and accepts a dedent only to a width already on the stack.
 */
#include "skill/python_syntax.hpp"

#include <array>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace quorvan::skill {

namespace {

// Every punctuation token, brackets included, is kOp; only words in keywords() are kKeyword.
enum class Kind { kName, kKeyword, kNumber, kString, kOp };

// For a string, text holds only its prefix ("rb", "f"), or nothing when unprefixed; the quoted
// contents are never kept.
struct Token {
  Kind kind;
  std::string text;
};

// indent is the width of the leading whitespace, where a tab advances to the next multiple of 8;
// blank and comment-only lines never become a Line.
struct Line {
  std::size_t indent = 0;
  std::vector<Token> tokens;
};

// The soft keywords match, case and type are absent, so they come out as kName and check_line
// treats them separately.
const std::set<std::string, std::less<>>& keywords() {
  static const std::set<std::string, std::less<>> k = {
      "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
      "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
      "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
      "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
  return k;
}

// Tokens that are a complete operand by themselves; two of them side by side, as in "Fetch
// weather", make check_line reject the line.
bool is_atom(const Token& t) {
  if (t.kind == Kind::kName || t.kind == Kind::kNumber || t.kind == Kind::kString) return true;
  return t.kind == Kind::kKeyword && (t.text == "True" || t.text == "False" || t.text == "None");
}

// Bytes from 0x80 up are accepted, so UTF-8 identifiers pass byte by byte without being decoded.
bool is_ident_start(unsigned char c) {
  return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool is_ident_char(unsigned char c) {
  return std::isalnum(c) || c == '_' || c >= 0x80;
}

// Longest operators first.
constexpr std::array<std::string_view, 47> kOperators = {
    "**=", "//=", ">>=", "<<=", "...", "->", ":=", "+=", "-=", "*=", "/=", "%=",
    "&=",  "|=",  "^=",  "@=",  "==",  "!=", "<=", ">=", "**", "//", "<<", ">>",
    "+",   "-",   "*",   "/",   "%",   "@",  "&",  "|",  "^",  "~",  "<",  ">",
    "(",   ")",   "[",   "]",   "{",   "}",  ",",  ":",  ";",  ".",  "="};

class Tokenizer {
 public:
  // s_ is a view, so the source text must outlive the tokenizer.
  explicit Tokenizer(std::string_view s) : s_(s) {}

  // Splits the source into logical lines; false on a lexical error.
  bool run(std::vector<Line>& lines) {
    std::vector<char> brackets;
    Line current;
    bool at_line_start = true;
    while (pos_ < s_.size()) {
      // Indentation is measured only at the start of a physical line outside brackets, so
      // continuation lines inside "(" keep the indent of the line that opened it.
      if (at_line_start && brackets.empty()) {
        std::size_t indent = 0;
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\f')) {
          // Two spaces then a tab give 2 + (8 - 2 % 8) = 8.
          indent += s_[pos_] == '\t' ? 8 - indent % 8 : 1;
          ++pos_;
        }
        current.indent = indent;
        at_line_start = false;
      }
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      // The newline is left in place so the branch below still ends the line.
      if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      // A backslash is valid only as a line join directly before LF or CRLF; anywhere else outside
      // a string it is a lexical error.
      if (c == '\\') {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
          pos_ += 2;
        } else if (pos_ + 2 < s_.size() && s_[pos_ + 1] == '\r' && s_[pos_ + 2] == '\n') {
          pos_ += 3;
        } else {
          return false;
        }
        continue;
      }
      // For CRLF, "\r" ends the line and the following "\n" finds current empty, so it adds no
      // line.
      if (c == '\n' || c == '\r') {
        ++pos_;
        // Inside brackets a newline is plain whitespace and the logical line continues.
        if (brackets.empty()) {
          if (!current.tokens.empty()) lines.push_back(std::move(current));
          current = Line{};
          at_line_start = true;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\f') {
        ++pos_;
        continue;
      }
      Token token;
      if (!next_token(token)) return false;
      if (token.kind == Kind::kOp) {
        const std::string& op = token.text;
        if (op == "(" || op == "[" || op == "{") brackets.push_back(op[0]);
        if (op == ")" || op == "]" || op == "}") {
          // Maps the closer to its opener, so "(]" fails here.
          char open = op == ")" ? '(' : op == "]" ? '[' : '{';
          if (brackets.empty() || brackets.back() != open) return false;
          brackets.pop_back();
        }
      }
      current.tokens.push_back(std::move(token));
    }
    if (!brackets.empty()) return false;
    // Keeps a last line that has no trailing newline.
    if (!current.tokens.empty()) lines.push_back(std::move(current));
    return true;
  }

 private:
  bool next_token(Token& token) {
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (is_ident_start(c)) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      std::string word(s_.substr(start, pos_ - start));
      // A prefix must touch its quote: in rb'x' the word "rb" becomes the string token, while x'a'
      // yields a name and then a string, two atoms in a row.
      if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"') && is_string_prefix(word)) {
        token = {Kind::kString, word};
        return read_string(is_fstring_prefix(word));
      }
      token = {keywords().contains(word) ? Kind::kKeyword : Kind::kName, word};
      return true;
    }
    // A number starts with a digit, or with a dot directly before a digit as in ".5".
    if (std::isdigit(c) || (c == '.' && pos_ + 1 < s_.size() &&
                            std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
      std::size_t start = pos_;
      while (pos_ < s_.size()) {
        unsigned char d = static_cast<unsigned char>(s_[pos_]);
        // A sign stays in the number only after e or E in a non-hex literal: "1e-5" is one token,
        // while "0xE-1" and "1-2" stop at the "-".
        bool exponent_sign = (d == '+' || d == '-') && pos_ > start &&
                             (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E') &&
                             !(s_.substr(start, 2) == "0x" || s_.substr(start, 2) == "0X");
        // Letters, dots and underscores are taken in, so "1_000", "0x1F" and "2j" each stay one
        // token.
        if (std::isalnum(d) || d == '.' || d == '_' || exponent_sign) {
          ++pos_;
        } else {
          break;
        }
      }
      token = {Kind::kNumber, std::string(s_.substr(start, pos_ - start))};
      return true;
    }
    if (c == '\'' || c == '"') {
      token = {Kind::kString, ""};
      return read_string(false);
    }
    // The first match wins; since longer operators come first, "**=" is never split into "*" and
    // "*=".
    for (auto op : kOperators) {
      if (s_.substr(pos_).starts_with(op)) {
        token = {Kind::kOp, std::string(op)};
        pos_ += op.size();
        return true;
      }
    }
    return false;  // "$", "?", "!", "`" and other characters Python does not use
  }

  // "u" never combines with another letter here.
  static bool is_string_prefix(const std::string& word) {
    static const std::set<std::string, std::less<>> prefixes = {
        "r",  "u",  "b",  "f",  "br", "rb", "fr", "rf", "R",  "U",  "B",  "F",
        "Br", "bR", "BR", "Rb", "rB", "RB", "Fr", "fR", "FR", "Rf", "rF", "RF"};
    return prefixes.contains(word);
  }

  // Only called on words that are already valid prefixes, so any f or F means an f-string.
  static bool is_fstring_prefix(std::string_view word) {
    return word.find_first_of("fF") != std::string_view::npos;
  }

  // A string literal from its opening quote. In an f-string the replacement
  // fields are expressions that may hold strings of their own, with any
  // quotes (even the enclosing ones, as Python 3.12 allows).
  bool read_string(bool fstring) {
    char quote = s_[pos_];
    // Triple-quoted when the next three characters all equal the opening quote.
    bool triple = s_.substr(pos_, 3) == std::string(3, quote);
    pos_ += triple ? 3 : 1;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // A backslash skips the next character, so an escaped quote never ends the literal; this
      // holds in raw strings too, as in Python.
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      // Only triple-quoted strings may span lines.
      if (!triple && (c == '\n' || c == '\r')) return false;
      if (fstring && c == '{') {
        // "{{" is a literal brace, not a replacement field.
        if (s_.substr(pos_, 2) == "{{") {
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (!read_replacement_field()) return false;
        continue;
      }
      // In a triple-quoted string a lone quote is content, as in '''a'b'''.
      if (c == quote) {
        if (!triple) {
          ++pos_;
          return true;
        }
        if (s_.substr(pos_, 3) == std::string(3, quote)) {
          pos_ += 3;
          return true;
        }
      }
      ++pos_;
    }
    return false;
  }

  // The rest of an f-string field after its "{", through the matching "}".
  bool read_replacement_field() {
    // depth counts all bracket kinds: in f"{d[k]}" the "[" makes 2, "]" makes 1 and "}" reaches 0
    // and ends the field.
    int depth = 1;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\'' || c == '"') {
        // Walks back over identifier characters to find a prefix glued to the quote, so in
        // f"{f'{x}'}" the inner string is read as an f-string too.
        std::size_t start = pos_;
        while (start > 0 && is_ident_char(static_cast<unsigned char>(s_[start - 1]))) --start;
        std::string_view word = s_.substr(start, pos_ - start);
        if (!read_string(is_string_prefix(std::string(word)) && is_fstring_prefix(word)))
          return false;
        continue;
      }
      if (c == '{' || c == '(' || c == '[') ++depth;
      // Any closer lowers depth; the bracket kinds are not matched against each other here.
      if ((c == '}' || c == ')' || c == ']') && --depth == 0) {
        ++pos_;
        return true;
      }
      ++pos_;
    }
    return false;
  }

  std::string_view s_;
  // Index of the next unread character; it only moves forward.
  std::size_t pos_ = 0;
};

// match and case are matched as names, since keywords() does not contain them.
bool is_compound_keyword(const Token& t) {
  static const std::set<std::string, std::less<>> k = {
      "if",  "elif",   "else",    "for",  "while", "def",   "class",
      "try", "except", "finally", "with", "async", "match", "case"};
  return (t.kind == Kind::kKeyword || t.kind == Kind::kName) && k.contains(t.text);
}

// A line may start with any non-operator or with one of these: brackets, unary signs, "*" for
// unpacking, "@" for decorators and "..." for Ellipsis.
bool may_start_line(const Token& t) {
  if (t.kind != Kind::kOp) return true;
  static const std::set<std::string, std::less<>> ok = {"(", "[", "{", "-",  "+",
                                                        "~", "*", "@", "..."};
  return ok.contains(t.text);
}

// A line may not end in a binary operator or in one of these keywords; closers, ",", ":", ";" and
// "..." may end it.
bool is_dangling_op(const Token& t) {
  if (t.kind != Kind::kOp)
    return t.kind == Kind::kKeyword && (t.text == "and" || t.text == "or" || t.text == "in" ||
                                        t.text == "is" || t.text == "not" || t.text == "if");
  static const std::set<std::string, std::less<>> ok = {")", "]", "}", ",", ":", ";", "..."};
  return !ok.contains(t.text);
}

// Operators after which an operand must follow.
bool needs_operand(const Token& t) {
  // Neither "*" nor "**" is in the set, so "def f(*, a)" and "**kwargs" pass.
  if (t.kind != Kind::kOp) return false;
  static const std::set<std::string, std::less<>> binary = {
      "+",  "-",  "/",  "//", "%",  "@",   "&",   "|",   "^",   "~",  "<",  ">",
      "<=", ">=", "==", "!=", "<<", ">>",  "=",   ":=",  "+=",  "-=", "*=", "/=",
      "%=", "&=", "|=", "^=", "@=", "**=", "//=", ">>=", "<<=", "->", "."};
  return binary.contains(t.text);
}

bool is_operand_start(const Token& t) {
  if (t.kind != Kind::kOp) return true;
  static const std::set<std::string, std::less<>> ok = {"(", "[", "{",  "-",  "+",
                                                        "~", "*", "**", "..."};
  return ok.contains(t.text);
}

// Keywords that may follow a complete operand.
bool may_follow_operand(const Token& t) {
  static const std::set<std::string, std::less<>> ok = {"if", "else", "for",  "in",  "is",   "and",
                                                        "or", "as",   "from", "not", "async"};
  return ok.contains(t.text);
}

// front() and back() need a non-empty line; run never emits one.
bool check_line(const Line& line) {
  const auto& tokens = line.tokens;
  if (!may_start_line(tokens.front())) return false;
  // A trailing colon is allowed only on a line opened by a compound keyword, so "x:" is rejected.
  if (tokens.back().text == ":" && tokens.back().kind == Kind::kOp &&
      !is_compound_keyword(tokens.front())) {
    return false;
  }
  if (is_dangling_op(tokens.back())) return false;
  // "match command:" and "type Alias = int" begin with two names, so the first pair is not
  // checked.
  const bool soft_keyword_statement =
      tokens.size() > 1 && tokens[0].kind == Kind::kName &&
      (tokens[0].text == "match" || tokens[0].text == "case" || tokens[0].text == "type");
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const Token& prev = tokens[i - 1];
    const Token& cur = tokens[i];
    if (i == 1 && soft_keyword_statement) continue;
    // Adjacent strings are allowed, since Python joins "'a' 'b'" into one literal.
    if (is_atom(prev) && is_atom(cur) &&
        !(prev.kind == Kind::kString && cur.kind == Kind::kString)) {
      return false;
    }
    // In "from x import y", the atom x is followed by the keyword import, which is otherwise not
    // allowed after an operand.
    const bool from_import = tokens[0].text == "from" && cur.text == "import";
    if (is_atom(prev) && cur.kind == Kind::kKeyword && !is_atom(cur) && !may_follow_operand(cur) &&
        !from_import) {
      return false;
    }
    // "/" alone before ",", ")" or a lambda's ":" marks positional-only parameters.
    const bool positional_only = prev.text == "/" && cur.kind == Kind::kOp &&
                                 (cur.text == "," || cur.text == ")" || cur.text == ":");
    // "." is handled by the check below instead.
    if (needs_operand(prev) && prev.text != "." && !is_operand_start(cur) && !positional_only)
      return false;
    // Dots in a row lead a relative import ("from .. import x").
    const bool relative_import =
        tokens[0].text == "from" && cur.kind == Kind::kOp && (cur.text == "." || cur.text == "...");
    // After a dot only a name or keyword may follow, so "obj.(x)" fails, while "from . import x"
    // passes because import is a keyword.
    if (prev.text == "." && prev.kind == Kind::kOp && cur.kind != Kind::kName &&
        cur.kind != Kind::kKeyword && !relative_import) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Empty or comment-only text yields no lines and is accepted.
bool looks_like_python_module(std::string_view source) {
  std::vector<Line> lines;
  if (!Tokenizer(source).run(lines)) return false;
  std::vector<std::size_t> indents{0};
  bool expect_block = false;
  for (const Line& line : lines) {
    if (!check_line(line)) return false;
    if (expect_block) {
      // A block must be strictly deeper than the line that opened it.
      if (line.indent <= indents.back()) return false;
      indents.push_back(line.indent);
    } else if (line.indent > indents.back()) {
      return false;  // unexpected indent
    } else {
      while (line.indent < indents.back()) indents.pop_back();
      if (line.indent != indents.back()) return false;  // dedent to no known level
    }
    const Token& last = line.tokens.back();
    // "if x: y" does not end in a colon, so it expects no block.
    expect_block = last.kind == Kind::kOp && last.text == ":";
  }
  // Text ending on a block opener has no block and is rejected.
  return !expect_block;
}

}  // namespace quorvan::skill
