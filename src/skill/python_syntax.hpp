// A conservative syntax check for Python source, used to tell program code
// apart from manifests and prose. It tokenises the text and checks what a
// parser would reject first: unterminated strings, unbalanced brackets,
// characters Python does not use, two operands in a row ("Fetch weather"),
// dangling operators, block openers without an indented block, and
// inconsistent indentation. It accepts some texts a full parser would refuse
// (type errors of the grammar deeper than one token of context).
#pragma once

#include <string_view>

namespace quorvan::skill {

bool looks_like_python_module(std::string_view source);

}  // namespace quorvan::skill
