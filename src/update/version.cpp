/*
 * Parses and orders PEP 440 version identifiers. parse_version trims and lower-cases the text,
 * then walks it with a Scanner through an optional 'v', an epoch, dotted release numbers and then
 * the pre-, post- and development suffixes and the local label in that fixed order; each suffix
 * parser puts the cursor back when its form is absent. Any text left over fails the whole parse.
 * compare_versions compares field by field in that same order, and to_string writes the normalised
 * spellings.
 */
#include "update/version.hpp"

#include <algorithm>
#include <cctype>

namespace quorvan::update {
namespace {

// A cursor over the lower-cased identifier.
class Scanner {
 public:
  explicit Scanner(std::string text) : text_(std::move(text)) {}

  bool done() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  std::size_t pos() const { return pos_; }
  void reset(std::size_t pos) { pos_ = pos; }
  void skip(std::size_t n) { pos_ += n; }

  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool accept_separator() { return accept('-') || accept('_') || accept('.'); }
  bool accept_word(std::string_view word) {
    // compare limits the length at the end of the text, so a word running past the end compares
    // unequal and fails without consuming.
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }
  bool at_digit() const { return std::isdigit(static_cast<unsigned char>(peek())) != 0; }

  // A run of digits; false (and nothing consumed) when there is none or it
  // does not fit 64 bits.
  bool number(std::uint64_t& out) {
    std::size_t start = pos_;
    std::uint64_t value = 0;
    while (at_digit()) {
      std::uint64_t digit = static_cast<std::uint64_t>(peek() - '0');
      // Checks before multiplying: value * 10 + digit fits only while value <= (max - digit) / 10;
      // on overflow the cursor returns to the run's start.
      if (value > (UINT64_MAX - digit) / 10) {
        pos_ = start;
        return false;
      }
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return false;
    out = value;
    return true;
  }

  // An optional separator and number after a suffix word (implicit 0).
  std::uint64_t implicit_number() {
    std::size_t start = pos_;
    std::uint64_t value = 0;
    // Example after "rc": "rc2", "rc.2" and "rc-2" give 2, while "rc" alone or "rc.x" gives 0 and
    // leaves the separator unconsumed.
    accept_separator();
    if (number(value)) return value;
    pos_ = start;
    return 0;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

std::string trimmed_lower(std::string_view text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool parse_pre(Scanner& s, Version& v) {
  std::size_t start = s.pos();
  s.accept_separator();
  // Longer words precede their prefixes, "preview" before "pre" and "alpha" before "a"; otherwise
  // "alpha1" would match "a" and leave "lpha1" unparsed. "preview", "pre" and "c" all mean a
  // release candidate.
  static constexpr std::pair<std::string_view, Version::PreKind> kWords[] = {
      {"preview", Version::PreKind::rc}, {"alpha", Version::PreKind::alpha},
      {"beta", Version::PreKind::beta},  {"pre", Version::PreKind::rc},
      {"rc", Version::PreKind::rc},      {"a", Version::PreKind::alpha},
      {"b", Version::PreKind::beta},     {"c", Version::PreKind::rc}};
  for (const auto& [word, kind] : kWords) {
    if (s.accept_word(word)) {
      v.pre = Version::Pre{kind, s.implicit_number()};
      return true;
    }
  }
  s.reset(start);
  return false;
}

bool parse_post(Scanner& s, Version& v) {
  std::size_t start = s.pos();
  std::uint64_t value = 0;
  // A bare "-N" is a post-release ("1.0-1" is post 1); it is tried first because accept_separator
  // below would otherwise consume the hyphen.
  if (s.accept('-') && s.number(value)) {
    v.post = value;
    return true;
  }
  s.reset(start);
  s.accept_separator();
  // "rev" precedes "r" for the same prefix reason; "1.0r" gives post 0.
  for (std::string_view word : {"post", "rev", "r"}) {
    if (s.accept_word(word)) {
      v.post = s.implicit_number();
      return true;
    }
  }
  s.reset(start);
  return false;
}

bool parse_dev(Scanner& s, Version& v) {
  std::size_t start = s.pos();
  s.accept_separator();
  if (s.accept_word("dev")) {
    v.dev = s.implicit_number();
    return true;
  }
  s.reset(start);
  return false;
}

bool alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool parse_local(Scanner& s, Version& v) {
  // No '+' means no local label, which is valid.
  if (!s.accept('+')) return true;
  while (true) {
    std::string part;
    while (alnum(s.peek())) {
      part.push_back(s.peek());
      s.skip(1);
    }
    // A part may not be empty, so "1.0+" and "1.0+a..b" fail.
    if (part.empty()) return false;
    Version::LocalPart lp;
    lp.text = part;
    if (std::all_of(part.begin(), part.end(),
                    [](unsigned char c) { return std::isdigit(c) != 0; })) {
      // Digit-only parts too long for 64 bits stay textual and so sort before every numeric part.
      Scanner digits(part);
      if (digits.number(lp.number) && digits.done()) lp.numeric = true;
    }
    v.local.push_back(std::move(lp));
    // The label must end the text: anything after a part other than a separator, even another '+',
    // fails the parse.
    if (s.done()) return true;
    if (!s.accept_separator()) return false;
  }
}

template <typename T>
std::strong_ordering compare_lists(const std::vector<T>& a, const std::vector<T>& b,
                                   auto&& compare_item) {
  // With an equal common prefix the shorter list sorts first, e.g. local "ubuntu" before
  // "ubuntu.1".
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_item(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

// The pre-release position: a development release of a final version sorts
// before its pre-releases; a final version after them.
int pre_rank(const Version& v) {
  // For release 1.0: 1.0.dev1 ranks 0, 1.0a1 ranks 1, and 1.0 and 1.0.post1 rank 2; 1.0.post1.dev1
  // also ranks 2 because its dev belongs to the post-release.
  if (v.pre) return 1;
  if (!v.post && v.dev) return 0;
  return 2;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Scanner s(trimmed_lower(text));
  Version v;
  // A leading 'v' is allowed, and after lower-casing so is 'V'.
  s.accept('v');
  std::uint64_t first = 0;
  if (!s.number(first)) return std::nullopt;
  // A number followed by '!' is the epoch, and the release must begin right after it.
  if (s.accept('!')) {
    v.epoch = first;
    if (!s.number(first)) return std::nullopt;
  }
  v.release.push_back(first);
  // A dot counts as a release separator only when a digit follows, so in "1.0.post1" the dot
  // before "post" is left for parse_post.
  while (s.peek() == '.' && std::isdigit(static_cast<unsigned char>(s.peek(1)))) {
    s.skip(1);
    std::uint64_t part = 0;
    if (!s.number(part)) return std::nullopt;
    v.release.push_back(part);
  }
  // The suffix parsers never fail; whatever they leave is caught by parse_local or the done check.
  parse_pre(s, v);
  parse_post(s, v);
  parse_dev(s, v);
  if (!parse_local(s, v)) return std::nullopt;
  if (!s.done()) return std::nullopt;
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.epoch <=> b.epoch; c != 0) return c;

  auto significant = [](const std::vector<std::uint64_t>& release) {
    std::vector<std::uint64_t> out = release;
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
  };
  auto ra = significant(a.release);
  auto rb = significant(b.release);
  if (auto c = compare_lists(ra, rb, [](auto x, auto y) { return x <=> y; }); c != 0) return c;

  if (auto c = pre_rank(a) <=> pre_rank(b); c != 0) return c;
  if (a.pre && b.pre) {
    // PreKind is numbered alpha 0, beta 1, rc 2, so the enum values give the order.
    if (auto c = static_cast<int>(a.pre->kind) <=> static_cast<int>(b.pre->kind); c != 0) return c;
    if (auto c = a.pre->number <=> b.pre->number; c != 0) return c;
  }

  // No post-release sorts first.
  if (auto c = a.post.has_value() <=> b.post.has_value(); c != 0) return c;
  if (a.post && b.post) {
    if (auto c = *a.post <=> *b.post; c != 0) return c;
  }

  // No development release sorts last.
  if (auto c = b.dev.has_value() <=> a.dev.has_value(); c != 0) return c;
  if (a.dev && b.dev) {
    if (auto c = *a.dev <=> *b.dev; c != 0) return c;
  }

  // Local labels decide last, so 1.0 sorts before 1.0+x: an empty list is shorter than any label.
  return compare_lists(a.local, b.local,
                       [](const Version::LocalPart& x, const Version::LocalPart& y) {
                         if (x.numeric != y.numeric) return x.numeric <=> y.numeric;
                         if (x.numeric) return x.number <=> y.number;
                         return x.text.compare(y.text) <=> 0;
                       });
}

std::string Version::to_string() const {
  std::string out;
  // Epoch 0 is omitted; kNames is indexed through the same numbering as PreKind.
  if (epoch != 0) out += std::to_string(epoch) + "!";
  for (std::size_t i = 0; i < release.size(); ++i) {
    if (i > 0) out += ".";
    out += std::to_string(release[i]);
  }
  if (pre) {
    static constexpr const char* kNames[] = {"a", "b", "rc"};
    out += kNames[static_cast<int>(pre->kind)] + std::to_string(pre->number);
  }
  if (post) out += ".post" + std::to_string(*post);
  if (dev) out += ".dev" + std::to_string(*dev);
  for (std::size_t i = 0; i < local.size(); ++i) {
    // Local parts are written from their text, so a numeric part "007" keeps its zeros even though
    // it compares as 7.
    out += (i == 0 ? "+" : ".") + local[i].text;
  }
  return out;
}

}  // namespace quorvan::update
