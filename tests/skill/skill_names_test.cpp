/*
 * Table-driven checks of the skill-name string helpers: kebab-case and title conversion, name and
 * description validation, the test that tells Python source from prose or manifests, and
 * path-component safety. Each case streams its input on failure so the failing row is visible.
 */
#include "skill/skill_names.hpp"

#include <gtest/gtest.h>

namespace quorvan::skill {
namespace {

TEST(SkillNames, KebabCaseAndTitle) {
  // Each case pairs an input with its expected kebab form. Underscores, spaces and case changes
  // become single hyphens, every capital starts a new word ("PDFTool" gives "p-d-f-tool"), and
  // edge separators are trimmed, so "___" gives "".
  struct Case {
    const char* in;
    const char* kebab;
  } cases[] = {{"get_weather_mock", "get-weather-mock"},
               {"getWeatherMock", "get-weather-mock"},
               {"PDFTool", "p-d-f-tool"},
               {"  spaced  name__x ", "spaced-name-x"},
               {"already-kebab", "already-kebab"},
               {"___", ""}};
  for (const auto& c : cases) EXPECT_EQ(to_kebab_case(c.in), c.kebab) << c.in;
  // Words are split on hyphens, then each gets its first letter upper-cased and the rest
  // lower-cased, so "hTML" becomes "Html".
  EXPECT_EQ(to_title("pdf-processing"), "Pdf Processing");
  EXPECT_EQ(to_title("hTML-to-MD"), "Html To Md");
}

TEST(SkillNames, ValidNameAndDescription) {
  // Validation is a pass flag plus an optional message. The message lists the offending characters
  // as a quoted set, and "'" is shown inside double quotes.
  EXPECT_EQ(validate_name("pdf-processing"), (Validation{true, std::nullopt}));
  EXPECT_EQ(validate_name(std::string(64, 'a')).first, true);
  EXPECT_EQ(validate_name("bad name!").second, "name contains invalid characters: {' ', '!'}");
  EXPECT_EQ(validate_name("it's").second, "name contains invalid characters: {\"'\"}");
  EXPECT_EQ(validate_description(std::string(1024, 'd')).first, true);
  EXPECT_EQ(validate_compatibility("").first, true);
}

// The cases show code is accepted only when it reads as complete Python. A single bare word counts
// but two words do not. Indentation errors, unclosed brackets, trailing operators, a leading space
// and front matter are all rejected. match, walrus, positional-only, async and f-strings with
// nested quotes are accepted.
TEST(SkillNames, PythonCodeIsToldApartFromManifestsAndProse) {
  struct Case {
    const char* text;
    bool code;
  } cases[] = {
      {"", false},
      {"   \n\t", false},
      {"---\nname: x\n---\n", false},
      {"  ---\nname: x\n", false},
      {"print('hello')", true},
      {"hello", true},
      {"hello world", false},
      {"Fetch the page, then summarise it.", false},
      {"It's raining", false},
      {"def add(a, b):\n    return a + b\n", true},
      {"import os\nfrom . import x\nprint(os.getcwd())\n", true},
      {"class A(Base):\n    x: int = 5\n\n    def f(self, *, y=-1):\n        return [i for i in "
       "range(3) if i not in (1,)]\n",
       true},
      {"if x:\nprint(1)\n", false},
      {"def f():\n", false},
      {" x = 1", false},
      {"x = (1,\n     2)\ns = '''multi\nline'''\n", true},
      {"x = (1, 2", false},
      {"x = 1 +", false},
      {"total = price * 2  # comment\n", true},
      {"echo $HOME", false},
      {"match command:\n    case 1:\n        pass\n", true},
      {"def f(a, b, /, c, *, d=1):\n    return a\ng = lambda x, /: x\n", true},
      {"from .. import x\nfrom ..pkg.mod import y\nfrom os import path\n", true},
      {"We import data", false},
      {"if (n := len(a)) > 10:\n    print(n)\nwhile chunk := f.read(10):\n    pass\n", true},
      {"match point:\n    case Point(x=0, y=0):\n        pass\n    case [x, *rest]:\n        pass\n"
       "    case {'a': 1, **kw}:\n        pass\n    case _:\n        pass\n",
       true},
      {"@dataclass(frozen=True)\nclass P:\n    x: int = 0\n\n    @property\n    def y(self):\n"
       "        return self.x\n",
       true},
      {"async def main():\n    async with s as c:\n        await c.get()\n    async for x in g():\n"
       "        pass\n    return await asyncio.gather(*tasks)\n",
       true},
      {"s = f\"{d[\"key\"]} and {', '.join(items)}\"\nw = f'{x!r:>{width}} {{literal}}'\n", true},
      {"a = f'{x'\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_python_code(c.text), c.code) << c.text;
}

TEST(SkillNames, SafePathComponent) {
  // Rejected: empty, "." and "..", either slash, and absolute paths.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs"}) {
    EXPECT_FALSE(is_safe_path_component(bad)) << bad;
  }
  // The explicit length keeps the embedded NUL, which a plain C string would cut off.
  EXPECT_FALSE(is_safe_path_component(std::string_view("a\0b", 3)));
  EXPECT_TRUE(is_safe_path_component("calculate-sum"));
  // Only the exact dot names are refused, so a name that merely starts with ".." passes.
  EXPECT_TRUE(is_safe_path_component("..hidden"));
}

}  // namespace
}  // namespace quorvan::skill
