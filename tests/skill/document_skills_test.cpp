// The document-making built-in skills on realistic input: each row prepares
// its inputs, runs the scripts as the agent would, then checks the outputs
// with readers the scripts do not use (python-docx, openpyxl, pypdf, pdffonts,
// pdftoppm). A step that must fail ends with exit 2 and one line on standard
// error, and leaves the files as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "skill/script_workspace.hpp"

namespace quorvan::skill {
namespace {

// One script run within a case. Steps run in order in the same workspace, so a later step can read
// what an earlier one wrote: rot.pdf is rotated, then split and rendered.
struct Step {
  // Passed to Workspace::script together with script, and also the first half of the SCOPED_TRACE
  // label.
  std::string skill;
  std::string script;
  // Arguments after the script name. The first one, the subcommand such as create or set, goes
  // into the failure trace.
  std::vector<std::string> args;
  // An empty string means no stdin, so a step cannot feed an empty input; it becomes std::nullopt
  // before the call.
  std::string input;  // standard input; empty for none
  // 0 means ran_ok must hold. Any other value must equal the exit code and turns on the one-line
  // error checks.
  int exit_code = 0;
  // Matched as a substring, so "--font" passes whenever the message names that option.
  std::string error;  // part of the one-line error when exit_code is 2
};

// One parameter row: modules gate it, prepare makes the inputs, steps run the skill scripts, and
// check asserts on what they left behind.
struct DocumentCase {
  std::string name;
  // Each module is tried with Workspace::can_import. One missing module skips the whole row
  // instead of failing it.
  std::vector<std::string> modules;  // needed by the scripts and readers
  // Nothing runs when this is empty. A failure here ends the row, since the steps depend on the
  // files it makes.
  std::string prepare;               // Python run first in the workspace
  std::vector<Step> steps;
  // Runs after all steps, with the path of image_tool.py as sys.argv[1]; the image row uses that
  // path to call its info subcommand.
  std::string check;  // Python that asserts on the outputs
};

// Lets gtest print a parameter by its name instead of the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const DocumentCase& c) {
  return os << c.name;
}

// Inputs most rows use: a photo stored sideways (EXIF orientation 6, the
// blue stripe on the left of the stored pixels), a phone screenshot, a WebP,
// a transparent PNG.
constexpr const char* kImages = R"py(
from PIL import Image
im = Image.new("RGB", (400, 200), "red")
im.paste((0, 0, 255), (0, 0, 100, 200))
exif = im.getexif(); exif[0x0112] = 6; exif[0x010F] = "PhoneMaker"
im.save("photo.jpg", exif=exif)
Image.new("RGB", (1080, 2340), "skyblue").save("shot.png")
Image.new("RGB", (60, 30), "green").save("pic.webp")
Image.new("RGBA", (20, 20), (0, 0, 0, 0)).save("clear.png")
open("notes.txt", "w").write("not an image")
)py";

// Mixes CJK, Cyrillic and Greek text, bold runs, a nested ordered list, a table, a code fence and
// two images, so one PDF exercises every font and block path. kCheckReportPdf then looks for these
// strings with the markup gone.
constexpr const char* kChineseReport =
    "# 季度报告 Quarterly report\n"
    "本季度销售额增长 **12%**，成本保持稳定。Sales grew **strongly**.\n\n"
    "1. 第一步 step one\n2. 第二步 step two\n   - 子项 nested\n\n"
    "- Здравствуйте, мир — Καλημέρα κόσμε\n\n"
    "| 地区 Region | 销售 Sales |\n|---|---|\n| 华北 North | 10 |\n\n"
    "```\ndef total(xs):\n    return sum(xs)\n```\n\n"
    "![截图 Screenshot](shot.png)\n\n![Photo](photo.jpg)\n";

// Fonts embedded, text extractable, first page rendered and not blank.
constexpr const char* kCheckReportPdf = R"py(
import subprocess
from pypdf import PdfReader
from PIL import Image
fonts = subprocess.run(["pdffonts", "report.pdf"], capture_output=True, text=True).stdout
rows = fonts.splitlines()[2:]
assert rows and all(" yes yes yes " in r for r in rows), fonts
assert "DroidSansFallback" in fonts and "DejaVuSans-Bold" in fonts, fonts
reader = PdfReader("report.pdf")
text = " ".join(" ".join(p.extract_text().split()) for p in reader.pages)
for part in ("季度报告", "Здравствуйте", "Καλημέρα", "华北 North", "def total(xs):"):
    assert part in text, (part, text)
assert "```" not in text and "**" not in text, text
subprocess.run(["pdftoppm", "-png", "-r", "40", "-f", "1", "-l", "1", "-singlefile", "report.pdf",
                "page"], check=True)
page = Image.open("page.png").convert("L")
dark = sum(1 for v in page.getdata() if v < 128)
assert dark > 500, dark
# the sideways photo is upright (taller than wide) and the screenshot fits a page
sizes = []
for p in reader.pages:
    xobjects = p["/Resources"].get_object().get("/XObject")
    for ref in (xobjects.get_object().values() if xobjects else []):
        o = ref.get_object()
        if o.get("/Subtype") == "/Image":
            sizes.append((int(o["/Width"]), int(o["/Height"])))
assert (200, 400) in sizes, sizes
for p in reader.pages:
    assert float(p.mediabox.height) > 800
)py";

const std::vector<DocumentCase>& document_cases() {
  // Rows pair successful runs with failing ones that must leave nothing behind. The second row
  // checks that no .pdf or .part file remains, the password row that x.pdf was never written, and
  // the docx row that bad.docx is absent.
  static const std::vector<DocumentCase> cases = {
      {"PdfChineseReportEmbedsItsFonts",
       {"reportlab", "pypdf", "PIL"},
       kImages,
       {{"pdf",
         "pdf_tool.py",
         {"create", "--input", "-", "--output", "report.pdf", "--page-numbers"},
         kChineseReport}},
       kCheckReportPdf},
      {"PdfTextNoFontShowsIsAnErrorNamingFont",
       {"reportlab", "pypdf", "PIL"},
       kImages,
       {{"pdf",
         "pdf_tool.py",
         {"create", "--input", "-", "--output", "runes.pdf"},
         "# Runes \u16a0\u16a2\n",
         2,
         "--font"},
        {"pdf",
         "pdf_tool.py",
         {"create", "--input", "outlin.md", "--output", "typo.pdf"},
         "",
         2,
         "input file not found: outlin.md"},
        {"pdf",
         "pdf_tool.py",
         {"create", "--input", "-", "--output", "img.pdf"},
         "![x](notes.txt)\n",
         2,
         "cannot read notes.txt as an image"}},
       "import os\nassert not [f for f in os.listdir('.') if f.endswith(('.pdf', '.part'))]\n"},
      {"PdfPasswordRotateSplitRender",
       {"reportlab", "pypdf"},
       R"py(
from pypdf import PdfWriter
w = PdfWriter()
for _ in range(3):
    w.add_blank_page(595, 842)
w.encrypt("s3cret")
w.write("locked.pdf")
)py",
       {{"pdf", "pdf_tool.py", {"read", "locked.pdf"}, "", 2, "give the password with --password"},
        {"pdf",
         "pdf_tool.py",
         {"read", "locked.pdf", "--password", "wrong"},
         "",
         2,
         "wrong password"},
        {"pdf",
         "pdf_tool.py",
         {"rotate", "locked.pdf", "--password", "s3cret", "--pages", "2", "--output", "rot.pdf"}},
        {"pdf", "pdf_tool.py", {"split", "rot.pdf", "--each", "--output", "pages"}},
        {"pdf", "pdf_tool.py", {"render", "rot.pdf", "--pages", "2", "--output", "png"}},
        {"pdf",
         "pdf_tool.py",
         {"split", "rot.pdf", "--pages", "9", "--output", "x.pdf"},
         "",
         2,
         "outside 1-3"}},
       R"py(
import os
from pypdf import PdfReader
from PIL import Image
assert [p.get("/Rotate", 0) for p in PdfReader("rot.pdf").pages] == [0, 90, 0]
assert sorted(os.listdir("pages")) == ["rot-1.pdf", "rot-2.pdf", "rot-3.pdf"]
assert Image.open("png/rot-2.png").size[0] > Image.open("png/rot-2.png").size[1]
assert not os.path.exists("x.pdf")
)py"},
      {"XlsxCsvFromChineseAndEuropeanSpreadsheets",
       {"openpyxl"},
       "open('eu.csv', 'wb').write('姓名;身份证号;增长;金额;备注\\n张三;110101199003071234;12,5%;"
       "1.234,50;=HYPERLINK(\"http://x\")\\n'.encode('gbk'))\n"
       "open('us.csv', 'w').write('Name,ID,Growth,Amount,Code\\nAda,110101199003071234,12.5%,"
       "\"1,234.50\",007\\n')\n",
       {{"xlsx", "xlsx_tool.py", {"create", "--input", "eu.csv", "--output", "eu.xlsx"}},
        {"xlsx",
         "xlsx_tool.py",
         {"create", "--input", "us.csv", "--output", "us.xlsx", "--formats", "D=currency",
          "--text-columns", "E"}},
        {"xlsx",
         "xlsx_tool.py",
         {"set", "us.xlsx", "--input", R"({"sheet1!B3": "110101199003071234", "C3": 5})"}}},
       R"py(
import openpyxl
eu = openpyxl.load_workbook("eu.xlsx").active
assert [c.value for c in eu[2]] == ["张三", "110101199003071234", 0.125, 1234.5,
                                    '=HYPERLINK("http://x")'], [c.value for c in eu[2]]
assert eu["E2"].data_type == "s" and eu["C2"].number_format == "0.0%"
us = openpyxl.load_workbook("us.xlsx").active
assert us["B2"].value == "110101199003071234" and us["B3"].value == "110101199003071234"
assert us["C2"].value == 0.125 and us["D2"].value == 1234.5, (us["C2"].value, us["D2"].value)
assert "$" in us["D2"].number_format and us["E2"].value == "007" and us["C3"].value == 5
)py"},
      {"XlsxFailedEditLeavesTheFileAsItWas",
       {"openpyxl"},
       "import openpyxl\nwb = openpyxl.Workbook(); wb.active.title = 'Sales'\n"
       "wb.active['A1'] = 'kept'; wb.create_sheet('Notes'); wb.save('book.xlsx')\n",
       {{"xlsx",
         "xlsx_tool.py",
         {"set", "book.xlsx", "--input", R"({"B1": 2, "A1:B2": 1})"},
         "",
         2,
         "not a cell reference: A1:B2"},
        {"xlsx",
         "xlsx_tool.py",
         {"set", "book.xlsx", "--input", R"({"sales!A1": 2, "Q0": 1})"},
         "",
         2,
         "not a cell reference: Q0"},
        {"xlsx",
         "xlsx_tool.py",
         {"set", "book.xlsx", "--input", "cells.json"},
         "",
         2,
         "input file not found"},
        {"xlsx", "xlsx_tool.py", {"set", "book.xlsx", "--input", R"({"SALES!B1": "ok"})"}},
        {"xlsx", "xlsx_tool.py", {"sheets", "book.xlsx", "--rename", "notes=Remarks"}},
        {"xlsx",
         "xlsx_tool.py",
         {"sheets", "book.xlsx", "--delete", "nope"},
         "",
         2,
         "no sheet named 'nope'"}},
       R"py(
import os, openpyxl
wb = openpyxl.load_workbook("book.xlsx")
assert wb.sheetnames == ["Sales", "Remarks"], wb.sheetnames
assert wb["Sales"]["A1"].value == "kept" and wb["Sales"]["B1"].value == "ok"
assert not [f for f in os.listdir(".") if f.endswith(".part")]
)py"},
      {"DocxListsCodeImagesAndPage",
       {"docx", "PIL"},
       kImages,
       {{"docx",
         "docx_tool.py",
         {"create", "--input", "-", "--output", "out.docx", "--landscape", "--margin", "2cm"},
         "# Report 报告\nSee [the site](https://example.com).\n\n1. one\n2. two\n   - sub\n\n"
         "Between.\n\n1. again\n2. again two\n\n```\nline 1\n  line 2\n```\n\n"
         "![Shot](shot.png)\n\n![Photo](photo.jpg)\n\n![Web](pic.webp)\n\n"
         "## Results\nold text\n\n## Next\nkeep\n"},
        {"docx",
         "docx_tool.py",
         {"replace", "out.docx", "--heading", "results", "--input", "-"},
         "## Results\nnew **text**\n"},
        {"docx",
         "docx_tool.py",
         {"create", "--input", "-", "--output", "bad.docx"},
         "![x](notes.txt)\n",
         2,
         "cannot read notes.txt as an image"}},
       R"py(
import os, docx
from docx.shared import Mm
d = docx.Document("out.docx")
s = d.sections[0]
assert abs(s.page_width - Mm(297)) < Mm(1) and abs(s.page_height - Mm(210)) < Mm(1)
nums = [p._p.pPr.numPr.numId.val for p in d.paragraphs if p.style.name == "List Number"]
assert len(nums) == 4 and nums[0] == nums[1] and nums[2] == nums[3] and nums[0] != nums[2], nums
code = [p for p in d.paragraphs if "line 1" in "".join(t.text for t in p._p.iter(
    "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}t"))]
assert code and "`" not in code[0].text, [p.text for p in d.paragraphs]
assert d.part.rels and any(r.reltype.endswith("/hyperlink") and r.target_ref == "https://example.com"
                           for r in d.part.rels.values())
shapes = d.inline_shapes
assert len(shapes) == 3
room = s.page_height - s.top_margin - s.bottom_margin
assert all(sh.height <= room for sh in shapes)
assert shapes[1].height > shapes[1].width  # the sideways photo stands upright
texts = [p.text for p in d.paragraphs]
assert "new text" in texts and "old text" not in texts and "keep" in texts, texts
assert not os.path.exists("bad.docx")
)py"},
      {"DocxFillReachesFirstPageHeaders",
       {"docx"},
       R"py(
import docx
d = docx.Document()
s = d.sections[0]
s.different_first_page_header_footer = True
s.first_page_header.paragraphs[0].text = "Dear {{name}}"
s.header.paragraphs[0].text = "Page for {{name}}"
d.add_paragraph("Body {{name}}")
d.save("t.docx")
)py",
       {{"docx",
         "docx_tool.py",
         {"fill", "t.docx", "--input", R"({"name": "Ada"})", "--output", "f.docx"}}},
       R"py(
import docx
s = docx.Document("f.docx").sections[0]
assert s.first_page_header.paragraphs[0].text == "Dear Ada", s.first_page_header.paragraphs[0].text
assert s.header.paragraphs[0].text == "Page for Ada"
)py"},
      {"PptxMarkupNumbersCaptionsNotesLongTables",
       {"PIL"},
       kImages,
       {{"pptx",
         "pptx_tool.py",
         {"create", "--input", "-", "--output", "deck.pptx"},
         "# 季度回顾\nPrepared for the team\n\n## Highlights\n- Revenue up **12%**\n"
         "1. first\n2. second\nNotes: mention the north\n\n## Numbers\n| R | S |\n|---|---|\n"
         "| a | 1 |\n| b | 2 |\n| c | 3 |\n| d | 4 |\n| e | 5 |\n| f | 6 |\n| g | 7 |\n"
         "| h | 8 |\n| i | 9 |\n![Trend line](photo.jpg)\n"},
        {"pptx",
         "pptx_tool.py",
         {"create", "--input", "-", "--output", "json.pptx"},
         R"({"slides": [{"title": "A", "bullets": ["x"], "notes": "say hi"},
                        {"title": "B", "image": {"path": "pic.webp", "caption": "web"}}]})"},
        {"pptx",
         "pptx_tool.py",
         {"create", "--input", "deck.md", "--output", "x.pptx"},
         "",
         2,
         "input file not found"}},
       R"py(
import json, re, subprocess, sys, zipfile
z = zipfile.ZipFile("deck.pptx")
s2 = z.read("ppt/slides/slide2.xml").decode()
assert "**" not in s2 and re.search(r'b="1"[^>]*>(?:<[^>]+>)*<a:t>12%</a:t>', s2), s2
assert s2.count("buAutoNum") == 2
notes = z.read("ppt/notesSlides/notesSlide2.xml").decode()
assert "mention the north" in notes
s3 = z.read("ppt/slides/slide3.xml").decode()
assert "Trend line</a:t>" in s3 and 'txBox="1"' in s3
s4 = z.read("ppt/slides/slide4.xml").decode()
assert "Numbers (cont.)" in s4 and "<a:t>i</a:t>" in s4 and "<a:t>R</a:t>" in s4
j = zipfile.ZipFile("json.pptx")
assert "say hi" in j.read("ppt/notesSlides/notesSlide1.xml").decode()
assert [n for n in j.namelist() if n.startswith("ppt/media/")] == ["ppt/media/image1.png"]
)py"},
      {"ImagesUprightWhiteBehindTransparencyExifStripped",
       {"PIL"},
       kImages,
       {{"image-analysis",
         "image_tool.py",
         {"crop", "photo.jpg", "--box", "0,0,200,100", "--output", "top.png"}},
        {"image-analysis", "image_tool.py", {"convert", "clear.png", "--output", "clear.jpg"}},
        {"image-analysis",
         "image_tool.py",
         {"convert", "photo.jpg", "--output", "turned.jpg", "--rotate", "90", "--strip-exif"}},
        {"image-analysis", "image_tool.py", {"info", "notes.txt"}, "", 2, "cannot read"}},
       R"py(
import json, subprocess, sys
from PIL import Image
info = json.loads(subprocess.run([sys.executable, sys.argv[1], "info", "photo.jpg"],
                                 capture_output=True, text=True, check=True).stdout)
assert (info["width"], info["height"], info["orientation"]) == (200, 400, "portrait"), info
top = Image.open("top.png")
assert top.size == (200, 100) and top.getpixel((100, 5))[2] > 200, top.getpixel((100, 5))
assert Image.open("clear.jpg").getpixel((5, 5)) == (255, 255, 255)
turned = Image.open("turned.jpg")
assert turned.size == (400, 200) and len(turned.getexif()) == 0
)py"},
  };
  return cases;
}

// Names each test after its row, such as
// All/DocumentSkill.OutputsReadBackAndBadInputEndsInOneLine/PdfPasswordRotateSplitRender. gtest
// needs these names to be unique and made only of letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<DocumentCase>& info) {
  return info.param.name;
}

// Checks only that a file named program exists in some PATH directory, not that it can be
// executed. With PATH "/usr/bin:/bin" it tests /usr/bin/program, then /bin/program.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // An unset PATH counts as empty. The loop still runs once with an empty directory, so program is
  // then looked up relative to the current directory.
  std::string dirs = path ? path : "";
  // The <= lets a trailing ':' produce one last empty entry. For "/bin:", the second pass has
  // start 5, equal to the size, and tests program in the current directory.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (std::filesystem::exists(std::filesystem::path(dirs.substr(start, end - start)) / program))
      return true;
    // Steps past the ':'. After the last entry, start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return false;
}

// Empty fixture that only carries the DocumentCase parameter.
class DocumentSkill : public ::testing::TestWithParam<DocumentCase> {};

// Runs one row end to end in a fresh Workspace: the skip checks, prepare, each step in order, then
// the check script.
TEST_P(DocumentSkill, OutputsReadBackAndBadInputEndsInOneLine) {
  const DocumentCase& c = GetParam();
  Workspace ws;
  for (const std::string& module : c.modules) {
    // Skipping rather than failing lets machines without the Python packages still pass the suite.
    if (!ws.can_import(module)) GTEST_SKIP() << module << " is not importable (see scripts/setup)";
  }
  // All three programs are required for every row, even the spreadsheet rows whose check code
  // never calls them.
  for (const char* tool : {"pdffonts", "pdftoppm", "fc-match"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (see scripts/setup)";
  }
  if (!c.prepare.empty()) {
    SubprocessResult r = ws.code(c.prepare);
    // ASSERT ends the row here, since the steps would only fail on missing inputs.
    ASSERT_TRUE(ran_ok(r));
  }
  // Steps use EXPECT, so a failing step is reported and the remaining steps and the check still
  // run.
  for (const Step& step : c.steps) {
    // Labels failures with skill and subcommand, such as "pdf read", because several steps in a
    // row share one skill.
    SCOPED_TRACE(step.skill + " " + (step.args.empty() ? "" : step.args.front()));
    std::optional<std::string> input;
    // Only non-empty input is sent; otherwise the script gets no standard input.
    if (!step.input.empty()) input = step.input;
    SubprocessResult r = ws.script(step.skill, step.script, step.args, input);
    if (step.exit_code == 0) {
      // ran_ok alone decides these steps; the error-line checks below apply only to steps that
      // must fail.
      EXPECT_TRUE(ran_ok(r));
      continue;
    }
    // Both streams are printed on a mismatch so the cause is visible. Every failing row here
    // expects 2.
    EXPECT_EQ(r.exit_code, step.exit_code) << r.stdout_text << r.stderr_text;
    EXPECT_TRUE(contains(r.stderr_text, step.error)) << r.stderr_text;
    // An uncaught Python exception prints a traceback. Each error must instead end in the script's
    // own message.
    EXPECT_FALSE(contains(r.stderr_text, "Traceback")) << r.stderr_text;
    // Exactly one newline means one line ending in '\n'. A message without the trailing newline
    // counts 0 and fails, as does any extra line.
    EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1) << r.stderr_text;
  }
  // Built under kBuiltinDir and passed to every check as its first argument. Only the image row's
  // check runs it, reading photo.jpg's info apart from the steps.
  const std::string image_tool =
      (kBuiltinDir / "image-analysis" / "scripts" / "image_tool.py").string();
  SubprocessResult check = ws.code(c.check, {image_tool});
  // The check runs even after a failed step, so it may add follow-on failures.
  EXPECT_TRUE(ran_ok(check));
}

// Registers one test per row under the prefix All, named by case_name.
INSTANTIATE_TEST_SUITE_P(All, DocumentSkill, ::testing::ValuesIn(document_cases()), case_name);

// Runs only where neither soffice nor libreoffice is on PATH. Both the docx and pptx tools must
// then end with exit 2 and name the missing converter.
TEST(DocumentSkill, ConversionToPdfSaysWhenLibreOfficeIsMissing) {
  if (on_path("soffice") || on_path("libreoffice")) GTEST_SKIP() << "LibreOffice is installed";
  Workspace ws;
  // An empty file with a .pptx name is the only input, and both tools are handed this same file.
  quorvan::testing::write_file(ws.dir() / "deck.pptx", "");
  for (const char* skill : {"docx", "pptx"}) {
    const std::string script = std::string(skill) + "_tool.py";
    SubprocessResult r = ws.script(skill, script, {"convert", "deck.pptx", "--output", "deck.pdf"});
    EXPECT_EQ(r.exit_code, 2);
    // Unlike the parameterised rows, this test does not check for a single stderr line or for a
    // traceback.
    EXPECT_TRUE(contains(r.stderr_text, "LibreOffice is not installed")) << r.stderr_text;
  }
}

// Loads pkg_check.py from its path as a module and prints satisfies(have, [(op, want)]) for each
// pair. Each pair checks one ordering rule: dev before alpha, pre-releases before their release,
// post-releases after it, missing trailing zeros equal, and parts compared as numbers (1.10 >
// 1.9).
TEST(BuiltinSkillScripts, PreReleasesSortBeforeTheirRelease) {
  Workspace ws;
  const std::string out = ws.read_back(
      R"py(
import importlib.util, sys
spec = importlib.util.spec_from_file_location("pkg_check", sys.argv[1])
m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)
for have, op, want in [("3.4.1", ">=", "3.4.1rc1"), ("3.4.1rc1", "<", "3.4.1"),
                       ("3.4.1.dev2", "<", "3.4.1a1"), ("3.4.1.post1", ">", "3.4.1"),
                       ("2.0", "==", "2.0.0"), ("1.10", ">", "1.9")]:
    print(have, op, want, m.satisfies(have, [(op, want)]))
)py",
      {(kBuiltinDir / "uv-pip-install" / "scripts" / "pkg_check.py").string()});
  // Every line must end in True. A wrong comparison changes only its own line, so the diff shows
  // which rule broke.
  EXPECT_EQ(out,
            "3.4.1 >= 3.4.1rc1 True\n3.4.1rc1 < 3.4.1 True\n3.4.1.dev2 < 3.4.1a1 True\n"
            "3.4.1.post1 > 3.4.1 True\n2.0 == 2.0.0 True\n1.10 > 1.9 True\n");
}

// "budget" appears both inside the workspace and outside it, reached through symlinks. find must
// list only files whose link targets stay inside.
TEST(BuiltinSkillScripts, FilesystemSearchStaysInsideTheWorkspace) {
  Workspace ws;
  quorvan::testing::TempDir outside;
  quorvan::testing::write_file(outside.path() / "budget.txt", "budget\n");
  quorvan::testing::write_file(ws.dir() / "docs" / "budget.md", "budget\n");
  // A directory link and a file link both lead out of the workspace, and neither may appear in the
  // results.
  std::filesystem::create_directory_symlink(outside.path(), ws.dir() / "elsewhere");
  std::filesystem::create_symlink(outside.path() / "budget.txt", ws.dir() / "link.txt");
  // a link that stays inside is a harmless look-alike and is still listed
  std::filesystem::create_symlink(ws.dir() / "docs" / "budget.md", ws.dir() / "inside.md");
  // Searches file contents for "budget", regular files only, starting from the workspace.
  SubprocessResult found =
      ws.script("filesystem", "fs_tool.py", {"find", "--contains", "budget", "--type", "f"});
  EXPECT_TRUE(ran_ok(found));
  EXPECT_TRUE(contains(found.stdout_text, "docs/budget.md")) << found.stdout_text;
  EXPECT_TRUE(contains(found.stdout_text, "inside.md")) << found.stdout_text;
  EXPECT_FALSE(contains(found.stdout_text, "elsewhere")) << found.stdout_text;
  EXPECT_FALSE(contains(found.stdout_text, "link.txt")) << found.stdout_text;
}

}  // namespace
}  // namespace quorvan::skill
