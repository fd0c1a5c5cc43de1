/*
 * Turns Markdown into styled terminal lines: render_markdown parses it with cmark-gfm and its
 * table, strikethrough, autolink and tasklist extensions, and a Renderer walks the tree. Block
 * nodes become vectors of wrapped lines, separated by blank lines unless a list is tight. Inline
 * nodes become one styled string. A stack of SGR code strings tracks the enclosing styles, so each
 * piece of text is styled with all of them joined by ';'.
 */
#include "cli/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <vector>

namespace quorvan::cli {
namespace {

using Lines = std::vector<std::string>;

std::string type_of(cmark_node* node) {
  const char* name = cmark_node_get_type_string(node);
  return name ? name : "";
}

std::string literal_of(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text ? text : "";
}

// Example: a stack of "1;4" and "1" gives "1;4;1".
std::string join_codes(const std::vector<std::string_view>& stack) {
  std::string codes;
  for (std::string_view code : stack) {
    if (!codes.empty()) codes += ';';
    codes += code;
  }
  return codes;
}

class Renderer {
 public:
  explicit Renderer(const Style& style) : style_(style) {}

  // Each child's lines follow the previous ones after one empty line, or directly when tight;
  // children that render to nothing add no blank line.
  Lines blocks(cmark_node* parent, std::size_t width, bool tight = false) {
    Lines out;
    for (cmark_node* child = cmark_node_first_child(parent); child;
         child = cmark_node_next(child)) {
      Lines part = block(child, width);
      if (part.empty()) continue;
      if (!out.empty() && !tight) out.emplace_back();
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

 private:
  Lines block(cmark_node* node, std::size_t width) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        return wrap_text(inlines(node), width);
      case CMARK_NODE_HEADING: {
        int level = cmark_node_get_heading_level(node);
        // Level 1 is bold and underlined, level 2 bold, deeper levels bold italic; the codes stay
        // on the stack while the heading's inline text is built.
        std::string_view codes = level == 1 ? "1;4" : level == 2 ? "1" : "1;3";
        stack_.push_back(codes);
        std::string text = inlines(node);
        stack_.pop_back();
        return wrap_text(text, width);
      }
      case CMARK_NODE_CODE_BLOCK:
        return code_block(literal_of(node), width);
      case CMARK_NODE_HTML_BLOCK: {
        std::string text = literal_of(node);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return wrap_text(text, width);
      }
      case CMARK_NODE_THEMATIC_BREAK: {
        std::string line;
        for (std::size_t i = 0; i < width; ++i) line += "─";
        return {style_.dim(line)};
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        // Two columns are kept for the bar and its space; the inner width never goes below 2.
        Lines inner = blocks(node, width > 4 ? width - 2 : 2);
        Lines out;
        for (const std::string& line : inner) out.push_back(style_.dim("▌") + " " + line);
        return out;
      }
      case CMARK_NODE_LIST:
        return list(node, width);
      default:
        break;
    }
    // Extension nodes have no core type constant, so a table is recognised by its type name; any
    // other node, such as a list item, renders its children as blocks.
    if (type_of(node) == "table") return table_block(node, width);
    return blocks(node, width);
  }

  Lines code_block(std::string text, std::size_t width) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    Lines out;
    // The code is indented two columns, so it is wrapped two columns narrower, with 2 as the
    // least.
    std::size_t inner = width > 4 ? width - 2 : 2;
    for (const std::string& line : wrap_text(text, inner)) {
      out.push_back("  " + style_.apply(sgr::CYAN, line));
    }
    return out;
  }

  Lines list(cmark_node* node, std::size_t width) {
    bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    bool tight = cmark_node_get_list_tight(node) != 0;
    int number = ordered ? cmark_node_get_list_start(node) : 0;
    const char* delimiter = cmark_node_get_list_delim(node) == CMARK_PAREN_DELIM ? ")" : ".";
    // Numbers are right-aligned to the widest one.
    int count = 0;
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      ++count;
    }
    // Example: a list starting at 9 with three items ends at 11, so numbers take two columns and
    // the first marker is " 9. ".
    std::size_t number_width = std::to_string(number + (count > 0 ? count - 1 : 0)).size();
    Lines out;
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      std::string marker;
      if (type_of(item) == "tasklist") {
        marker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? "☑ " : "☐ ";
      } else if (ordered) {
        std::string n = std::to_string(number++);
        marker = std::string(number_width - n.size(), ' ') + n + delimiter + " ";
      } else {
        marker = "• ";
      }
      // Continuation lines are indented by the marker's display width so they line up with the
      // first line's text; the body gets the remaining width, at least 1 column.
      std::size_t indent = display_width(marker);
      Lines body = blocks(item, width > indent + 1 ? width - indent : 1, tight);
      if (body.empty()) body.emplace_back();
      if (!out.empty() && !tight) out.emplace_back();
      for (std::size_t k = 0; k < body.size(); ++k) {
        std::string lead = k == 0 ? style_.apply(sgr::BOLD, marker) : std::string(indent, ' ');
        // Empty body lines stay empty rather than carrying a marker or indent, so separator lines
        // have no trailing spaces; an item with no content still yields one line.
        out.push_back(body[k].empty() ? std::string() : lead + body[k]);
      }
    }
    return out;
  }

  Lines table_block(cmark_node* node, std::size_t width) {
    TableOptions options;
    std::vector<std::vector<std::string>> rows;
    for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
      std::vector<std::string> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        cells.push_back(inlines(cell));
      }
      // Only the first header row becomes the table head; any later row goes with the body.
      if (cmark_gfm_extensions_get_table_row_is_header(row) && options.headers.empty()) {
        options.headers = cells;
        options.header_codes.assign(cells.size(), std::string(sgr::BOLD));
      } else {
        rows.push_back(std::move(cells));
      }
    }
    options.heavy_head = false;
    options.border_codes = std::string(sgr::DIM);
    options.max_width = width;
    std::string text = table(rows, options, style_);
    // One trailing new line of the table text is dropped, then the text is split at each new line
    // into separate lines.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    Lines out;
    std::size_t start = 0;
    while (true) {
      std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  // Every literal goes through this, so it carries all the enclosing styles at once.
  std::string styled(std::string_view text) { return style_.apply(join_codes(stack_), text); }

  std::string inlines(cmark_node* parent) {
    std::string out;
    for (cmark_node* node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) {
      switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
          out += styled(literal_of(node));
          break;
        // A soft break becomes a styled space, while a hard line break stays a raw new line inside
        // the string.
        case CMARK_NODE_SOFTBREAK:
          out += styled(" ");
          break;
        case CMARK_NODE_LINEBREAK:
          out += "\n";
          break;
        case CMARK_NODE_CODE:
          stack_.push_back("1;36");
          out += styled(literal_of(node));
          stack_.pop_back();
          break;
        case CMARK_NODE_HTML_INLINE:
          out += styled(literal_of(node));
          break;
        case CMARK_NODE_EMPH:
          out += nested(node, sgr::ITALIC);
          break;
        case CMARK_NODE_STRONG:
          out += nested(node, sgr::BOLD);
          break;
        case CMARK_NODE_LINK: {
          // The text is underlined blue; the URL follows in parentheses unless it equals the link
          // text, as with autolinks. The comparison uses only the literals of the direct children,
          // so "[docs](URL)" gives "docs (URL)".
          std::string text = nested(node, "4;34");
          const char* url = cmark_node_get_url(node);
          std::string plain_text;
          for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
            plain_text += literal_of(c);
          }
          out += text;
          if (url && *url && plain_text != url) out += styled(std::string(" (") + url + ")");
          break;
        }
        case CMARK_NODE_IMAGE: {
          std::string alt;
          for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
            alt += literal_of(c);
          }
          const char* url = cmark_node_get_url(node);
          // The alt text, or the URL when the alt is empty, shows as "[image: ...]".
          out += styled("[image: " + (alt.empty() ? std::string(url ? url : "") : alt) + "]");
          break;
        }
        default:
          if (type_of(node) == "strikethrough") {
            out += nested(node, sgr::STRIKE);
          } else {
            // Other inline nodes contribute their children's text with the current styles.
            out += inlines(node);
          }
          break;
      }
    }
    return out;
  }

  std::string nested(cmark_node* node, std::string_view codes) {
    stack_.push_back(codes);
    std::string text = inlines(node);
    stack_.pop_back();
    return text;
  }

  const Style& style_;
  // Pushed and popped around each nested node, so it holds exactly the styles that enclose the
  // node being rendered.
  std::vector<std::string_view> stack_;
};

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

std::string render_markdown(std::string_view markdown, std::size_t width, const Style& style) {
  static std::once_flag registered;
  // The core extensions are registered once per process, even when several threads render at once.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::string source = sanitize_for_terminal(markdown);
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), source.data(), source.size());
  // The two deleters free the parser and the node tree when the function returns, on every path.
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  Renderer renderer(style);
  // A width of 0 is treated as 1 so that wrapping always has at least one column.
  std::vector<std::string> lines = renderer.blocks(document.get(), width == 0 ? 1 : width);
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) out += '\n';
    out += lines[k];
  }
  return out;
}

}  // namespace quorvan::cli
