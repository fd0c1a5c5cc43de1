// HTML to Markdown over the gumbo parser.
#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "skill/tools/web_tools.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quorvan::skill {

namespace {

bool removed_tag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TEMPLATE:
      return true;
    default:
      return false;
  }
}

bool block_tag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML:
      return true;
    default:
      return false;
  }
}

const char* attribute(const GumboNode* node, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
  return attr ? attr->value : nullptr;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  if (space) out += ' ';
  return out;
}

std::string prefix_lines(const std::string& text, std::string_view prefix) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += std::string(prefix) + text.substr(start, end - start);
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Deeper elements than this are not formatted any more (their text is kept
// as is): Markdown has no meaning for them, and formatting every level would
// make the output grow with the square of the depth (quote prefixes, list
// indents).
constexpr std::size_t kMaxFormattedDepth = 64;

// The text of `root`'s descendants with <br> as line breaks (for code and
// preformatted blocks), walked with an explicit stack.
std::string raw_text(const GumboNode* root) {
  std::string text;
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      text += node->v.text.text;
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    if (node != root && node->v.element.tag == GUMBO_TAG_BR) {
      text += '\n';
      continue;
    }
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = kids.length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    }
  }
  return text;
}

// The converter walks the tree with an explicit stack of frames, one per open
// element: a frame collects the Markdown of its children and, once they are
// done, hands the formatted result to its parent frame. Page nesting depth
// therefore costs heap memory, never call stack.
class Converter {
 public:
  std::string convert(const GumboNode* root) {
    frames_.push_back(Frame{root, Role::Plain});
    open(frames_.back());
    while (true) {
      Frame& top = frames_.back();
      const GumboVector* kids = children_of(top.node);
      if (top.skip_children || !kids || top.next >= kids->length) {
        if (frames_.size() == 1) return finish(frames_.back());
        Frame done = std::move(frames_.back());
        frames_.pop_back();
        close(done, frames_.back());
        continue;
      }
      const auto* kid = static_cast<const GumboNode*>(kids->data[top.next++]);
      visit(top, kid);
    }
  }

 private:
  // How a frame's parent treats its result.
  enum class Role { Plain, ListItem, RowSearch, Row, Cell };

  struct Frame {
    Frame(const GumboNode* element, Role how) : node(element), role(how) {}
    const GumboNode* node;
    Role role;
    unsigned next = 0;
    bool skip_children = false;
    bool formatted = true;
    std::string out;
    int number = 1;                              // next ordered-list number
    std::vector<std::vector<std::string>> rows;  // a table's rows
    std::vector<std::string> cells;              // a row's cells
    std::size_t table = 0;                       // frame index of the owning table
    // Frame index whose output receives this frame's text: its own, or for an
    // element below the depth cap its nearest formatted ancestor's (so that
    // deep unformatted nesting is not copied once per level).
    std::size_t sink = 0;
  };

  std::string finish(Frame& root) {
    if (formats(root) && !root.skip_children) return format(root);
    return std::move(root.out);
  }

  static const GumboVector* children_of(const GumboNode* node) {
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      return &node->v.element.children;
    }
    return nullptr;
  }

  static bool is_element(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
  }

  static bool is_tag(const GumboNode* node, GumboTag tag) {
    return is_element(node) && node->v.element.tag == tag;
  }

  static bool is_list(const GumboNode* node) {
    return is_tag(node, GUMBO_TAG_UL) || is_tag(node, GUMBO_TAG_OL);
  }

  // Whether `frame` formats its element (false below the depth cap, where the
  // element's children are simply concatenated).
  static bool formats(const Frame& frame) {
    return frame.formatted && is_element(frame.node) && frame.role != Role::RowSearch &&
           frame.role != Role::Row;
  }

  // One child of `parent`: text goes to the parent's output, elements get a frame.
  void visit(Frame& parent, const GumboNode* kid) {
    const bool formatted_kid = frames_.size() < kMaxFormattedDepth;
    if (parent.role == Role::RowSearch ||
        (formats(parent) && is_tag(parent.node, GUMBO_TAG_TABLE))) {
      // Looking for table rows: other text is dropped.
      if (!is_element(kid) || removed_tag(kid->v.element.tag)) return;
      const std::size_t table = parent.role == Role::RowSearch ? parent.table : frames_.size() - 1;
      Frame frame{kid, is_tag(kid, GUMBO_TAG_TR) ? Role::Row : Role::RowSearch};
      frame.table = table;
      push(std::move(frame));
      return;
    }
    if (parent.role == Role::Row) {
      if (is_tag(kid, GUMBO_TAG_TD) || is_tag(kid, GUMBO_TAG_TH)) {
        Frame frame{kid, Role::Cell};
        frame.formatted = formatted_kid;
        push(std::move(frame));
      }
      return;
    }
    if (formats(parent) && is_list(parent.node)) {
      // Inside a list: items get markers, other elements are converted, text is dropped.
      if (!is_element(kid)) return;
      Frame frame{kid, is_tag(kid, GUMBO_TAG_LI) ? Role::ListItem : Role::Plain};
      frame.formatted = formatted_kid;
      push(std::move(frame));
      return;
    }
    switch (kid->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        frames_[parent.sink].out += collapse_spaces(kid->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        Frame frame{kid, Role::Plain};
        frame.formatted = formatted_kid;
        push(std::move(frame));
        return;
      }
      default:
        return;
    }
  }

  void push(Frame frame) {
    const std::size_t index = frames_.size();
    frame.sink = frame.role == Role::Plain && !frame.formatted ? frames_.back().sink : index;
    frames_.push_back(std::move(frame));
    open(frames_.back());
  }

  // Work done when an element is entered: leaves are written at once.
  void open(Frame& frame) {
    if (!is_element(frame.node)) return;
    const GumboTag tag = frame.node->v.element.tag;
    if (removed_tag(tag)) {
      frame.skip_children = true;
      return;
    }
    if (!formats(frame)) return;
    switch (tag) {
      case GUMBO_TAG_BR:
        frame.out = "  \n";
        frame.skip_children = true;
        return;
      case GUMBO_TAG_HR:
        frame.out = "\n\n---\n\n";
        frame.skip_children = true;
        return;
      case GUMBO_TAG_IMG: {
        const char* src = attribute(frame.node, "src");
        const char* alt = attribute(frame.node, "alt");
        if (src && *src) frame.out = "![" + std::string(alt ? alt : "") + "](" + src + ")";
        frame.skip_children = true;
        return;
      }
      case GUMBO_TAG_CODE: {
        std::string text = raw_text(frame.node);
        if (!text.empty()) frame.out = "`" + text + "`";
        frame.skip_children = true;
        return;
      }
      case GUMBO_TAG_PRE: {
        std::string text = raw_text(frame.node);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        frame.out = "\n\n```\n" + text + "\n```\n\n";
        frame.skip_children = true;
        return;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        ++list_depth_;
        return;
      default:
        return;
    }
  }

  // Hands the finished `frame` to `parent`.
  void close(Frame& frame, Frame& parent) {
    switch (frame.role) {
      case Role::Cell: {
        std::string cell = strip_whitespace(collapse_spaces(frame.out));
        for (auto& c : cell) {
          if (c == '\n') c = ' ';
        }
        parent.cells.push_back(std::move(cell));
        return;
      }
      case Role::Row:
        frames_[frame.table].rows.push_back(std::move(frame.cells));
        return;
      case Role::RowSearch:
        return;
      case Role::ListItem: {
        std::string body = strip_whitespace(frame.out);
        const bool ordered = is_tag(parent.node, GUMBO_TAG_OL);
        const std::string marker = ordered ? std::to_string(parent.number++) + ". " : "* ";
        std::string indented = prefix_lines(body, std::string(marker.size(), ' '));
        parent.out += marker + indented.substr(marker.size()) + "\n";
        return;
      }
      case Role::Plain:
        break;
    }
    if (!formats(frame) || frame.skip_children) {
      parent.out += frame.out;
      return;
    }
    parent.out += format(frame);
  }

  // The Markdown of a formatted element from its children's Markdown.
  std::string format(Frame& frame) {
    const GumboNode* node = frame.node;
    const GumboTag tag = node->v.element.tag;
    std::string& inner = frame.out;
    switch (tag) {
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        const int level = static_cast<int>(tag - GUMBO_TAG_H1) + 1;
        std::string text = strip_whitespace(collapse_spaces(inner));
        for (auto& c : text) {
          if (c == '\n') c = ' ';
        }
        return "\n\n" + std::string(static_cast<std::size_t>(level), '#') + " " + text + "\n\n";
      }
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B: {
        std::string text = strip_whitespace(inner);
        return text.empty() ? std::string() : "**" + text + "**";
      }
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I: {
        std::string text = strip_whitespace(inner);
        return text.empty() ? std::string() : "*" + text + "*";
      }
      case GUMBO_TAG_A: {
        std::string text = strip_whitespace(inner);
        const char* href = attribute(node, "href");
        if (href && *href && !text.empty()) return "[" + text + "](" + href + ")";
        return text;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        --list_depth_;
        if (list_depth_ > 0) return "\n" + prefix_lines(inner, "  ");
        return "\n\n" + inner + "\n";
      case GUMBO_TAG_BLOCKQUOTE:
        return "\n\n" + prefix_lines(strip_whitespace(inner), "> ") + "\n\n";
      case GUMBO_TAG_TABLE:
        return table(frame.rows);
      case GUMBO_TAG_LI:
        return "\n* " + strip_whitespace(inner) + "\n";
      default:
        break;
    }
    if (block_tag(tag)) return "\n\n" + strip_whitespace(inner) + "\n\n";
    return std::move(inner);
  }

  static std::string table(const std::vector<std::vector<std::string>>& rows) {
    if (rows.empty()) return "";
    std::string out = "\n\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
      out += "|";
      for (const auto& cell : rows[r]) out += " " + cell + " |";
      out += "\n";
      if (r == 0) {
        out += "|";
        for (std::size_t c = 0; c < rows[r].size(); ++c) out += " --- |";
        out += "\n";
      }
    }
    return out + "\n";
  }

  std::vector<Frame> frames_;
  int list_depth_ = 0;
};

// The first element with `tag` in document order, outside removed elements.
const GumboNode* find_first(const GumboNode* root, GumboTag tag) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) continue;
    if (node->type == GUMBO_NODE_ELEMENT) {
      if (node->v.element.tag == tag) return node;
      if (removed_tag(node->v.element.tag)) continue;
    }
    const GumboVector& kids =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    for (unsigned i = kids.length; i > 0; --i) {
      pending.push_back(static_cast<const GumboNode*>(kids.data[i - 1]));
    }
  }
  return nullptr;
}

// Deeper element nesting than this is flattened before parsing: gumbo's
// scope checks walk the stack of open elements for every tag, so its parse
// time grows with the square of the depth (50,000 nested <div> take tens of
// seconds).
constexpr std::size_t kMaxParsedDepth = 512;

bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string lower_tag_name(std::string_view text, std::size_t begin) {
  std::string name;
  for (std::size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (!(ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-')) break;
    name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return name;
}

// Elements that never hold others (void) or whose end tag the parser infers
// (so an unclosed run of them does not nest): they never count as a level.
bool flat_element(const std::string& name) {
  static const std::unordered_set<std::string> kFlat = {
      "area", "base",   "br",     "col",      "embed", "hr",      "img",   "input",    "link",
      "meta", "source", "track",  "wbr",      "li",    "p",       "dt",    "dd",       "tr",
      "td",   "th",     "option", "optgroup", "thead", "tbody",   "tfoot", "colgroup", "rb",
      "rt",   "rp",     "html",   "head",     "body",  "caption", "param"};
  return kFlat.count(name) > 0;
}

// Elements whose content is text up to their end tag.
bool raw_text_element(const std::string& name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" ||
         name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes" ||
         name == "plaintext";
}

// The end of the tag that starts at `lt` (one past its ">"), quotes in
// attribute values respected; the text's end when it is not closed.
std::size_t tag_end(std::string_view html, std::size_t lt) {
  char quote = 0;
  for (std::size_t i = lt + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

// `html` with the start and end tags of elements nested deeper than
// `max_depth` removed (their text stays), found in one linear pass over the
// tags. The depth is estimated from the tags alone, which is exact for
// well-formed pages and errs on the safe side for others.
std::string limit_html_nesting(std::string_view html, std::size_t max_depth) {
  std::string out;
  out.reserve(html.size());
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, lt - i));
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t close = html.find("-->", lt + 4);
      const std::size_t end = close == std::string_view::npos ? html.size() : close + 3;
      out.append(html.substr(lt, end - lt));
      i = end;
      continue;
    }
    const bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
    const std::size_t name_at = lt + (closing ? 2 : 1);
    if (name_at >= html.size() || !ascii_alpha(html[name_at])) {
      // "<!doctype ...>", "<?...>" and a lone "<" pass through.
      const std::size_t end = html[std::min(name_at, html.size() - 1)] == '!' ||
                                      html[std::min(name_at, html.size() - 1)] == '?'
                                  ? tag_end(html, lt)
                                  : lt + 1;
      out.append(html.substr(lt, end - lt));
      i = end;
      continue;
    }
    const std::string name = lower_tag_name(html, name_at);
    const std::size_t end = tag_end(html, lt);
    const std::string_view tag = html.substr(lt, end - lt);
    if (!closing && raw_text_element(name)) {
      // Copied through its end tag: the text inside holds no tags.
      std::size_t close = end;
      while (close < html.size()) {
        close = html.find("</", close);
        if (close == std::string_view::npos) break;
        if (lower_tag_name(html, close + 2) == name) break;
        close += 2;
      }
      const std::size_t stop = close == std::string_view::npos || close >= html.size()
                                   ? html.size()
                                   : tag_end(html, close);
      out.append(html.substr(lt, stop - lt));
      i = stop;
      continue;
    }
    const bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    if (flat_element(name) || self_closing) {
      out.append(tag);
    } else if (closing) {
      if (depth <= max_depth) out.append(tag);
      if (depth > 0) --depth;
    } else {
      ++depth;
      if (depth <= max_depth) out.append(tag);
    }
    i = end;
  }
  return out;
}

// Gumbo frees its tree recursively (one call per nesting level), which a deep
// page turns into a stack overflow. The parse therefore allocates through this
// pool, and the whole tree is released by freeing the pool's blocks.
class ParsePool {
 public:
  ParsePool() = default;
  ParsePool(const ParsePool&) = delete;
  ParsePool& operator=(const ParsePool&) = delete;
  ~ParsePool() {
    for (void* block : blocks_) std::free(block);
  }

  GumboOptions options() {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &ParsePool::allocate;
    options.deallocator = &ParsePool::release;
    options.userdata = this;
    return options;
  }

 private:
  static void* allocate(void* userdata, std::size_t size) {
    auto* pool = static_cast<ParsePool*>(userdata);
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    pool->blocks_.insert(block);
    return block;
  }

  static void release(void* userdata, void* block) {
    if (!block) return;
    auto* pool = static_cast<ParsePool*>(userdata);
    if (pool->blocks_.erase(block)) std::free(block);
  }

  std::unordered_set<void*> blocks_;
};

}  // namespace

std::string html_to_markdown(std::string_view html) {
  ParsePool pool;
  const GumboOptions options = pool.options();
  const std::string bounded = limit_html_nesting(html, kMaxParsedDepth);
  const GumboOutput* parsed = gumbo_parse_with_options(&options, bounded.data(), bounded.size());
  const GumboNode* root = find_first(parsed->document, GUMBO_TAG_MAIN);
  if (!root) root = find_first(parsed->document, GUMBO_TAG_ARTICLE);
  if (!root) root = find_first(parsed->document, GUMBO_TAG_BODY);
  if (!root) root = parsed->document;
  std::string markdown = Converter().convert(root);

  // Lines of blank space become plain line breaks; runs of blank lines become one.
  static const Regex blank_run(R"(\n\s*\n)");
  std::string collapsed;
  std::size_t pos = 0;
  while (auto spans = blank_run.find_spans(markdown, pos)) {
    auto [begin, end] = (*spans)[0];
    collapsed.append(markdown, pos, begin - pos);
    collapsed += "\n\n";
    pos = end;
  }
  collapsed.append(markdown, pos, std::string::npos);
  return strip_whitespace(collapsed);
}

}  // namespace quorvan::skill
