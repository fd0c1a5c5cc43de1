// HTML to Markdown over the gumbo parser.
#include <gumbo.h>

#include <memory>
#include <string>
#include <string_view>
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

class Converter {
 public:
  std::string convert(const GumboNode* node) {
    std::string out;
    emit(node, out);
    return out;
  }

 private:
  void children(const GumboNode* node, std::string& out) {
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      emit(static_cast<const GumboNode*>(kids.data[i]), out);
    }
  }

  std::string inner(const GumboNode* node) {
    std::string text;
    children(node, text);
    return text;
  }

  static std::string raw_text(const GumboNode* node) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      return node->v.text.text;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return "";
    std::string text;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type == GUMBO_NODE_ELEMENT && kid->v.element.tag == GUMBO_TAG_BR) {
        text += '\n';
      } else {
        text += raw_text(kid);
      }
    }
    return text;
  }

  void list(const GumboNode* node, std::string& out, bool ordered) {
    ++list_depth_;
    std::string items;
    int number = 1;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type != GUMBO_NODE_ELEMENT || kid->v.element.tag != GUMBO_TAG_LI) {
        if (kid->type == GUMBO_NODE_ELEMENT) emit(kid, items);
        continue;
      }
      std::string body = strip_whitespace(inner(kid));
      const std::string marker = ordered ? std::to_string(number++) + ". " : "* ";
      std::string indented = prefix_lines(body, std::string(marker.size(), ' '));
      items += marker + indented.substr(marker.size()) + "\n";
    }
    --list_depth_;
    if (list_depth_ > 0) {
      out += "\n" + prefix_lines(items, "  ");
    } else {
      out += "\n\n" + items + "\n";
    }
  }

  void table(const GumboNode* node, std::string& out) {
    std::vector<std::vector<std::string>> rows;
    collect_rows(node, rows);
    if (rows.empty()) return;
    out += "\n\n";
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
    out += "\n";
  }

  void collect_rows(const GumboNode* node, std::vector<std::vector<std::string>>& rows) {
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type != GUMBO_NODE_ELEMENT) continue;
      if (kid->v.element.tag == GUMBO_TAG_TR) {
        std::vector<std::string> cells;
        const GumboVector& tds = kid->v.element.children;
        for (unsigned j = 0; j < tds.length; ++j) {
          const auto* td = static_cast<const GumboNode*>(tds.data[j]);
          if (td->type == GUMBO_NODE_ELEMENT &&
              (td->v.element.tag == GUMBO_TAG_TD || td->v.element.tag == GUMBO_TAG_TH)) {
            std::string cell = strip_whitespace(collapse_spaces(inner(td)));
            for (auto& c : cell) {
              if (c == '\n') c = ' ';
            }
            cells.push_back(cell);
          }
        }
        rows.push_back(std::move(cells));
      } else if (!removed_tag(kid->v.element.tag)) {
        collect_rows(kid, rows);
      }
    }
  }

  void emit(const GumboNode* node, std::string& out) {
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT: {
        const GumboVector& kids = node->v.document.children;
        for (unsigned i = 0; i < kids.length; ++i) {
          emit(static_cast<const GumboNode*>(kids.data[i]), out);
        }
        return;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        out += collapse_spaces(node->v.text.text);
        return;
      case GUMBO_NODE_COMMENT:
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
    }
    const GumboTag tag = node->v.element.tag;
    if (removed_tag(tag)) return;
    switch (tag) {
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        const int level = static_cast<int>(tag - GUMBO_TAG_H1) + 1;
        std::string text = strip_whitespace(collapse_spaces(inner(node)));
        for (auto& c : text) {
          if (c == '\n') c = ' ';
        }
        out += "\n\n" + std::string(static_cast<std::size_t>(level), '#') + " " + text + "\n\n";
        return;
      }
      case GUMBO_TAG_BR:
        out += "  \n";
        return;
      case GUMBO_TAG_HR:
        out += "\n\n---\n\n";
        return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B: {
        std::string text = strip_whitespace(inner(node));
        if (!text.empty()) out += "**" + text + "**";
        return;
      }
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I: {
        std::string text = strip_whitespace(inner(node));
        if (!text.empty()) out += "*" + text + "*";
        return;
      }
      case GUMBO_TAG_CODE: {
        std::string text = raw_text(node);
        if (!text.empty()) out += "`" + text + "`";
        return;
      }
      case GUMBO_TAG_PRE: {
        std::string text = raw_text(node);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out += "\n\n```\n" + text + "\n```\n\n";
        return;
      }
      case GUMBO_TAG_A: {
        std::string text = strip_whitespace(inner(node));
        const char* href = attribute(node, "href");
        if (href && *href && !text.empty()) {
          out += "[" + text + "](" + href + ")";
        } else {
          out += text;
        }
        return;
      }
      case GUMBO_TAG_IMG: {
        const char* src = attribute(node, "src");
        const char* alt = attribute(node, "alt");
        if (src && *src) out += "![" + std::string(alt ? alt : "") + "](" + src + ")";
        return;
      }
      case GUMBO_TAG_UL:
        list(node, out, false);
        return;
      case GUMBO_TAG_OL:
        list(node, out, true);
        return;
      case GUMBO_TAG_BLOCKQUOTE: {
        std::string text = strip_whitespace(inner(node));
        out += "\n\n" + prefix_lines(text, "> ") + "\n\n";
        return;
      }
      case GUMBO_TAG_TABLE:
        table(node, out);
        return;
      case GUMBO_TAG_LI:
        out += "\n* " + strip_whitespace(inner(node)) + "\n";
        return;
      default:
        break;
    }
    if (block_tag(tag)) {
      out += "\n\n" + strip_whitespace(inner(node)) + "\n\n";
    } else {
      children(node, out);
    }
  }

  int list_depth_ = 0;
};

const GumboNode* find_first(const GumboNode* node, GumboTag tag) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return nullptr;
  if (node->type == GUMBO_NODE_ELEMENT) {
    if (node->v.element.tag == tag) return node;
    if (removed_tag(node->v.element.tag)) return nullptr;
  }
  const GumboVector& kids =
      node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    if (const GumboNode* found = find_first(static_cast<const GumboNode*>(kids.data[i]), tag)) {
      return found;
    }
  }
  return nullptr;
}

}  // namespace

std::string html_to_markdown(std::string_view html) {
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* output) { gumbo_destroy_output(&kGumboDefaultOptions, output); });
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
