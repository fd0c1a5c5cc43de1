// The built-in skills shipped under resources/builtin/skills: every manifest
// loads and satisfies the manifest rules, and every script, run by the system
// Python on a small input, writes a file that a second reader opens again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "skill/frontmatter.hpp"
#include "skill/script_workspace.hpp"
#include "skill/skill_names.hpp"
#include "skill/skill_reader.hpp"
#include "skill/skill_writer.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/json_util.hpp"
#include "util/subprocess.hpp"

namespace quorvan::skill {
namespace {

namespace fs = std::filesystem;
using quorvan::testing::read_file;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

// The tool names a built-in skill may list in allowed_tools. The manifest test rejects any other
// name.
const std::set<std::string> kBuiltinTools = {
    "bash", "edit_file_by_lines", "fetch_webpage", "file_create",
    "grep", "list_dir",           "read_file",     "search_web"};

// --------------------------------------------------------------- scenarios

// Text of a .docx read straight from word/document.xml, one line per paragraph.
constexpr const char* kDocxText = R"py(
import re, sys, zipfile
xml = zipfile.ZipFile(sys.argv[1]).read("word/document.xml").decode()
for p in re.findall(r"<w:p[ >].*?</w:p>", xml, re.S):
    print("".join(re.findall(r"<w:t(?: [^>]*)?>([^<]*)</w:t>", p)))
print("TABLES", xml.count("<w:tbl>"), "PICTURES", xml.count("<pic:pic"))
)py";

// Covers create, fill and read of docx_tool.py. The outline uses a heading, bold text, both list
// kinds, a table, an image and a "{{name}}" placeholder, and each must be visible in the XML that
// kDocxText reads.
void docx_scenario(const Workspace& ws) {
  // The outline's image line refers to this file, so it must exist before create runs.
  ws.make_png("chart.png", 8, 4);
  const std::string outline =
      "# Quarterly report\n"
      "Sales grew **strongly** this quarter.\n\n"
      "- first point\n- second point\n\n"
      "1. step one\n2. step two\n\n"
      "| Region | Sales |\n|---|---|\n| North | 10 |\n\n"
      "![Sales chart](chart.png)\n\n"
      "Dear {{name}}, welcome.\n";
  // "--input -" makes the script read the outline, which is passed as the process's standard
  // input.
  EXPECT_TRUE(ran_ok(ws.script(
      "docx", "docx_tool.py", {"create", "--input", "-", "--output", "out/report.docx"}, outline)));

  const std::string text = ws.read_back(kDocxText, {"out/report.docx"});
  // Table cells are separate paragraphs, hence "North\n10\n". Bold markers must vanish, and the
  // table and picture counts must each be exactly one.
  for (const char* part :
       {"Quarterly report\n", "Sales grew strongly this quarter.\n", "first point\n", "step two\n",
        "North\n10\n", "Sales chart\n", "TABLES 1 PICTURES 1"}) {
    EXPECT_TRUE(contains(text, part)) << part << " missing from:\n" << text;
  }

  EXPECT_TRUE(
      ran_ok(ws.script("docx", "docx_tool.py",
                       {"fill", "out/report.docx", "--input", "-", "--output", "letter.docx"},
                       R"js({"name": "Ada & Bob"})js")));
  const std::string filled = ws.read_back(kDocxText, {"letter.docx"});
  // kDocxText prints raw XML text without unescaping, so the "&" from the JSON shows up as
  // "&amp;". The placeholder must be gone entirely.
  EXPECT_TRUE(contains(filled, "Dear Ada &amp; Bob, welcome.")) << filled;
  EXPECT_FALSE(contains(filled, "{{name}}"));

  // read turns the document back into Markdown: the heading, the numbered list and the table row
  // must come back in Markdown syntax.
  SubprocessResult read = ws.script("docx", "docx_tool.py", {"read", "letter.docx"});
  EXPECT_TRUE(ran_ok(read));
  EXPECT_TRUE(contains(read.stdout_text, "# Quarterly report\n")) << read.stdout_text;
  EXPECT_TRUE(contains(read.stdout_text, "2. step two\n"));
  EXPECT_TRUE(contains(read.stdout_text, "| North | 10 |\n"));
}

void xlsx_scenario(const Workspace& ws) {
  const std::string outline = R"js({"sheets": [
      {"name": "Sales", "header": ["Region", "Q1", "Q2", "Total"],
       "rows": [["North", 10, 12, "=B2+C2"], ["South", 8, 9.5, "=B3+C3"]]},
      {"name": "Notes", "rows": [["checked", "2024-05-01"]]}]})js";
  EXPECT_TRUE(ran_ok(ws.script("xlsx", "xlsx_tool.py",
                               {"create", "--input", "-", "--output", "book.xlsx"}, outline)));
  // Here the cell map is passed inline to --input instead of through stdin; it writes a SUM
  // formula below the Total column.
  EXPECT_TRUE(
      ran_ok(ws.script("xlsx", "xlsx_tool.py",
                       {"set", "book.xlsx", "--input", R"js({"Sales!D4": "=SUM(D2:D3)"})js"})));
  // Appends the CSV line "again,3" to Notes. The read-back shows 3 as a number, not a string.
  EXPECT_TRUE(
      ran_ok(ws.script("xlsx", "xlsx_tool.py",
                       {"append", "book.xlsx", "--sheet", "Notes", "--input", "-"}, "again,3\n")));

  const std::string cells = ws.read_back(R"py(
import openpyxl, sys
wb = openpyxl.load_workbook(sys.argv[1])
print(wb.sheetnames)
s = wb["Sales"]
print([c.value for c in s[1]], s["A1"].font.b, s.freeze_panes)
print(s["B2"].value, s["C3"].value, s["D2"].value, s["D4"].value)
print([[c for c in r] for r in wb["Notes"].iter_rows(values_only=True)])
)py",
                                         {"book.xlsx"});
  // The header is bold and the panes are frozen at A2, below the header. Formulas come back as
  // their text because openpyxl loads formulas by default, and "2024-05-01" stays a string.
  EXPECT_EQ(cells,
            "['Sales', 'Notes']\n"
            "['Region', 'Q1', 'Q2', 'Total'] True A2\n"
            "10 9.5 =B2+C2 =SUM(D2:D3)\n"
            "[['checked', '2024-05-01'], ['again', 3]]\n");

  SubprocessResult read =
      ws.script("xlsx", "xlsx_tool.py", {"read", "book.xlsx", "--sheet", "Sales"});
  EXPECT_TRUE(ran_ok(read));
  // D4 extends the sheet to four rows, so the first three cells of the last row are empty:
  // ",,,=SUM(D2:D3)".
  EXPECT_EQ(read.stdout_text,
            "## Sheet: Sales (4 rows x 4 columns)\nRegion,Q1,Q2,Total\nNorth,10,12,=B2+C2\n"
            "South,8,9.5,=B3+C3\n,,,=SUM(D2:D3)\n");
}

void pdf_scenario(const Workspace& ws) {
  ws.make_png("chart.png", 8, 4);
  // The "&" and "<stayed>" must survive markup escaping. The "---" starts a new page, which gives
  // the two pages checked below.
  const std::string outline =
      "# Monthly report\n"
      "Revenue rose by **twelve** percent & costs <stayed> flat.\n\n"
      "- first point\n\n"
      "| Month | Revenue |\n|---|---|\n| May | 120 |\n\n"
      "![Chart](chart.png)\n---\n## Appendix\nMore text.\n";
  EXPECT_TRUE(ran_ok(ws.script("pdf", "pdf_tool.py",
                               {"create", "--input", "-", "--output", "report.pdf"}, outline)));

  constexpr const char* kPdfText = R"py(
import sys
from pypdf import PdfReader
reader = PdfReader(sys.argv[1])
print(len(reader.pages))
for page in reader.pages:
    print(" ".join(page.extract_text().split()))
)py";
  // kPdfText joins each page's text on single spaces, so line wrapping in the PDF cannot break the
  // substring checks.
  const std::string text = ws.read_back(kPdfText, {"report.pdf"});
  EXPECT_TRUE(text.starts_with("2\n")) << text;
  for (const char* part :
       {"Monthly report", "Revenue rose by twelve percent & costs <stayed> flat.", "first point",
        "Month Revenue", "May 120", "Appendix More text."}) {
    EXPECT_TRUE(contains(text, part)) << part << " missing from:\n" << text;
  }

  EXPECT_TRUE(ran_ok(ws.script("pdf", "pdf_tool.py",
                               {"merge", "--output", "both.pdf", "report.pdf", "report.pdf"})));
  // Merging the two-page report with itself gives four pages. Pages 2-3 are the first copy's
  // appendix and the second copy's title page, hence the expected start "2\nAppendix More
  // text.\nMonthly report".
  EXPECT_TRUE(ran_ok(ws.script("pdf", "pdf_tool.py",
                               {"split", "both.pdf", "--pages", "2-3", "--output", "middle.pdf"})));
  const std::string middle = ws.read_back(kPdfText, {"middle.pdf"});
  EXPECT_TRUE(middle.starts_with("2\nAppendix More text.\nMonthly report")) << middle;

  // A form made with reportlab's own form API, filled by the script, read by pypdf.
  ASSERT_TRUE(ws.code(R"py(
from reportlab.pdfgen import canvas
c = canvas.Canvas("form.pdf")
c.drawString(50, 750, "Name:")
c.acroForm.textfield(name="name", x=100, y=740, width=200, height=20)
c.save()
)py")
                  .ok());
  // The form has only a "name" field. The extra key "other" must be reported as unknown without
  // failing the run.
  SubprocessResult fill =
      ws.script("pdf", "pdf_tool.py",
                {"fill", "form.pdf", "--input", R"js({"name": "Ada", "other": 1})js", "--output",
                 "filled.pdf"});
  EXPECT_TRUE(ran_ok(fill));
  EXPECT_TRUE(contains(fill.stdout_text, "Unknown fields: other")) << fill.stdout_text;
  // "/V" is the stored value of the form field.
  EXPECT_EQ(ws.read_back(R"py(
import sys
from pypdf import PdfReader
print(PdfReader(sys.argv[1]).get_fields()["name"].get("/V"))
)py",
                         {"filled.pdf"}),
            "Ada\n");
}

// Checks the package structure of a .pptx the way an office program does:
// every part has a content type, every relationship target exists, and the
// slides are listed in presentation.xml; then prints each slide's text.
constexpr const char* kPptxRead = R"py(
import posixpath, re, sys, zipfile
from xml.etree import ElementTree as ET
z = zipfile.ZipFile(sys.argv[1])
names = set(z.namelist())
ct = ET.fromstring(z.read("[Content_Types].xml"))
q = "{http://schemas.openxmlformats.org/package/2006/content-types}"
defaults = {d.get("Extension") for d in ct.iter(q + "Default")}
overrides = {o.get("PartName").lstrip("/") for o in ct.iter(q + "Override")}
for name in names:
    assert name in overrides or name.rsplit(".", 1)[-1] in defaults, "no content type: " + name
for o in overrides:
    assert o in names, "override of a missing part: " + o
for name in names:
    if name.endswith(".rels"):
        base = posixpath.dirname(posixpath.dirname(name))
        for rel in ET.fromstring(z.read(name)):
            target = posixpath.normpath(posixpath.join(base, rel.get("Target")))
            assert target in names, name + " points at missing " + target
    elif name.endswith(".xml"):
        ET.fromstring(z.read(name))
pres = z.read("ppt/presentation.xml").decode()
rels = z.read("ppt/_rels/presentation.xml.rels").decode()
ids = re.findall(r'<p:sldId id="(\d+)" r:id="(rId\d+)"', pres)
for _, rid in ids:
    target = re.search(r'Id="%s" Type="[^"]*/slide" Target="([^"]+)"' % rid, rels).group(1)
    xml = z.read("ppt/" + target).decode()
    text = " | ".join(t for t in re.findall(r"<a:t>([^<]*)</a:t>", xml) if t)
    extras = ("TABLE " if "<a:tbl>" in xml else "") + ("PICTURE" if "<p:pic>" in xml else "")
    print(" ".join(part for part in (target, text, extras.strip()) if part))
print("MEDIA", sorted(n for n in names if n.startswith("ppt/media/")))
)py";

void pptx_scenario(const Workspace& ws) {
  ws.make_png("chart.png", 8, 4);
  // "#" gives the title slide with its subtitle, and each "##" starts a new slide. The indented
  // bullet is nested, and the table and image share slide 3.
  const std::string outline =
      "# Quarterly review\nPrepared for {{team}}\n\n"
      "## Highlights\n- Revenue up\n  - North strongest\n- Costs flat\n\n"
      "## Numbers\n| Region | Sales |\n|---|---|\n| North | 10 |\n![Trend](chart.png)\n";
  EXPECT_TRUE(ran_ok(ws.script("pptx", "pptx_tool.py",
                               {"create", "--input", "-", "--output", "deck.pptx"}, outline)));
  // The read-back also checks package structure, so an invalid package fails inside the Python
  // script before any comparison. After create, "{{team}}" is still literal text.
  EXPECT_EQ(ws.read_back(kPptxRead, {"deck.pptx"}),
            "slides/slide1.xml Quarterly review | Prepared for {{team}}\n"
            "slides/slide2.xml Highlights | Revenue up | North strongest | Costs flat\n"
            "slides/slide3.xml Numbers | Region | Sales | North | 10 | Trend TABLE PICTURE\n"
            "MEDIA ['ppt/media/image1.png']\n");

  EXPECT_TRUE(ran_ok(ws.script(
      "pptx", "pptx_tool.py",
      {"fill", "deck.pptx", "--input", R"js({"team": "R&D"})js", "--output", "filled.pptx"})));
  const std::string filled = ws.read_back(kPptxRead, {"filled.pptx"});
  // In raw slide XML the "&" of "R&D" is escaped as "&amp;".
  EXPECT_TRUE(contains(filled, "slides/slide1.xml Quarterly review | Prepared for R&amp;D\n"))
      << filled;

  SubprocessResult read = ws.script("pptx", "pptx_tool.py", {"read", "filled.pptx"});
  EXPECT_TRUE(ran_ok(read));
  // The read command prints unescaped text with a header per slide and renders the picture as
  // "[image: Trend]".
  EXPECT_EQ(
      read.stdout_text,
      "--- Slide 1: Quarterly review ---\nPrepared for R&D\n"
      "--- Slide 2: Highlights ---\nRevenue up\nNorth strongest\nCosts flat\n"
      "--- Slide 3: Numbers ---\nTrend\n| Region | Sales |\n| North | 10 |\n[image: Trend]\n");
}

void image_scenario(const Workspace& ws) {
  // A 64x32 image: the expected width, height and landscape orientation follow from these numbers.
  ws.make_png("photo.png", 64, 32);
  SubprocessResult info = ws.script("image-analysis", "image_tool.py", {"info", "photo.png"});
  EXPECT_TRUE(ran_ok(info));
  const ordered_json facts = parse_json_text(info.stdout_text, "image info");
  EXPECT_EQ(facts["format"], "PNG");
  EXPECT_EQ(facts["width"], 64);
  EXPECT_EQ(facts["height"], 32);
  EXPECT_EQ(facts["orientation"], "landscape");
  EXPECT_EQ(facts["looks_grayscale"], false);
  ASSERT_EQ(facts["dominant_colors"].size(), 2u) << facts.dump();
  EXPECT_EQ(facts["dominant_colors"][0]["hex"], "#0000FF");
  // The first dominant colour must be pure blue and cover three quarters of the pixels.
  EXPECT_DOUBLE_EQ(facts["dominant_colors"][0]["share"].get<double>(), 0.75);

  // --max-size 16 bounds the longer side while keeping the ratio: 64x32 becomes 16x8, checked
  // below.
  EXPECT_TRUE(
      ran_ok(ws.script("image-analysis", "image_tool.py",
                       {"convert", "photo.png", "--output", "small.jpg", "--max-size", "16"})));
  EXPECT_TRUE(
      ran_ok(ws.script("image-analysis", "image_tool.py",
                       {"crop", "photo.png", "--box", "12,0,10,6", "--output", "corner.png"})));
  // The encoded block holds a JPEG data URL at the full 64x32 size, as the read-back shows.
  EXPECT_TRUE(ran_ok(ws.script("image-analysis", "image_tool.py",
                               {"encode", "photo.png", "--output", "block.json"})));
  EXPECT_EQ(ws.read_back(R"py(
import base64, io, json
from PIL import Image
with Image.open("small.jpg") as im:
    print("small.jpg", im.format, im.size)
with Image.open("corner.png") as im:
    print("corner.png", im.format, im.size, im.getpixel((0, 0)), im.getpixel((9, 5)))
block = json.load(open("block.json"))
head, data = block["image_url"]["url"].split(",", 1)
with Image.open(io.BytesIO(base64.b64decode(data))) as im:
    print(block["type"], head, im.format, im.size)
)py"),
            "small.jpg JPEG (16, 8)\n"
            "corner.png PNG (10, 6) (255, 255, 0) (0, 0, 255)\n"
            "image_url data:image/jpeg;base64 JPEG (64, 32)\n");

  // The box is x,y,width,height, as the 10x6 crop above shows. Here 60 + 10 = 70 exceeds the width
  // of 64, so the script must refuse with exit code 2.
  SubprocessResult bad =
      ws.script("image-analysis", "image_tool.py",
                {"crop", "photo.png", "--box", "60,0,10,10", "--output", "x.png"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(contains(bad.stderr_text, "outside the 64x32 image")) << bad.stderr_text;
}

void filesystem_scenario(const Workspace& ws) {
  // "The Budget for May\n" is 19 bytes, the size that find reports below.
  write_file(ws.dir() / "docs" / "budget.txt", "The Budget for May\n");
  write_file(ws.dir() / "docs" / "sub" / "notes.md", "# notes\n");
  write_file(ws.dir() / "node_modules" / "lib" / "budget.js", "budget\n");
  write_file(ws.dir() / "readme.md", "hello\n");

  SubprocessResult found =
      ws.script("filesystem", "fs_tool.py", {"find", "--contains", "budget", "--type", "f"});
  EXPECT_TRUE(ran_ok(found));
  // The match is case-insensitive ("Budget"). node_modules/lib/budget.js also contains the word
  // but must not be counted, so exactly one match is reported.
  EXPECT_TRUE(found.stdout_text.starts_with("docs/budget.txt\t19 B\t")) << found.stdout_text;
  EXPECT_TRUE(found.stdout_text.ends_with("\n1 match(es)\n")) << found.stdout_text;

  SubprocessResult summary = ws.script("filesystem", "fs_tool.py", {"summary", "--json"});
  EXPECT_TRUE(ran_ok(summary));
  const ordered_json s = parse_json_text(summary.stdout_text, "summary");
  // The three files are budget.txt, notes.md and readme.md; the file under node_modules is left
  // out. Two of them end in ".md".
  EXPECT_EQ(s["files"], 3);
  EXPECT_EQ(s["by_extension"][".md"]["files"], 2);
  EXPECT_EQ(s["largest"][0]["path"], "docs/budget.txt");

  // The trailing slash copies docs into backup, giving backup/docs/….
  EXPECT_TRUE(ran_ok(ws.script("filesystem", "fs_tool.py", {"copy", "docs", "backup/"})));
  EXPECT_TRUE(
      ran_ok(ws.script("filesystem", "fs_tool.py", {"move", "readme.md", "docs/README.md"})));
  EXPECT_EQ(read_file(ws.dir() / "backup" / "docs" / "sub" / "notes.md"), "# notes\n");
  EXPECT_EQ(read_file(ws.dir() / "docs" / "README.md"), "hello\n");
  EXPECT_FALSE(fs::exists(ws.dir() / "readme.md"));

  // Nothing leaves the workspace and nothing is replaced without --overwrite.
  SubprocessResult outside = ws.script("filesystem", "fs_tool.py", {"copy", "docs", "../escaped"});
  EXPECT_EQ(outside.exit_code, 2);
  EXPECT_TRUE(contains(outside.stderr_text, "is outside the workspace")) << outside.stderr_text;
  EXPECT_FALSE(fs::exists(ws.dir().parent_path() / "escaped"));
  // The same copy a second time must fail because backup/docs now exists.
  SubprocessResult existing = ws.script("filesystem", "fs_tool.py", {"copy", "docs", "backup/"});
  EXPECT_EQ(existing.exit_code, 2);
  EXPECT_TRUE(contains(existing.stderr_text, "backup/docs already exists")) << existing.stderr_text;
}

void skill_creator_scenario(const Workspace& ws) {
  // The name is in camel case and the dependency appears twice. The script must normalize the name
  // and drop the duplicate.
  const std::string outline = R"js({
    "name": "weatherReport",
    "description": "Report the weather for a city: today and tomorrow.",
    "instructions": "Run `python scripts/weather.py <city>`.",
    "allowed_tools": ["bash", "read_file"],
    "dependencies": ["pip:requests", "pip:requests"],
    "required_keys": ["WEATHER_API_KEY"],
    "scripts": {"weather.py": "import sys\nprint(sys.argv[1])\n"},
    "references": {"api.md": "# API\nGET /forecast\n"},
    "examples": [{"title": "Berlin", "code": "python scripts/weather.py Berlin"}]})js";
  SubprocessResult created = ws.script("skill-creator", "create_skill.py",
                                       {"--input", "-", "--library", "library"}, outline);
  EXPECT_TRUE(ran_ok(created));
  EXPECT_TRUE(contains(created.stdout_text, "Created skill 'weather-report'"))
      << created.stdout_text;

  // The landed reader is the independent reader here.
  auto loaded = load_skill_from_dir(ws.dir() / "library" / "weather-report");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const Skill& skill = loaded.value();
  // The folder name "weather-report" is written with hyphens, while the loaded skill's name uses
  // underscores.
  EXPECT_EQ(skill.name, "weather_report");
  EXPECT_EQ(skill.description, "Report the weather for a city: today and tomorrow.");
  EXPECT_EQ(skill.dependencies, std::vector<std::string>{"pip:requests"});
  EXPECT_EQ(skill.execution_mode, ExecutionMode::PLAYBOOK);
  // The entry script is the first script's stem: "weather.py" gives "weather".
  EXPECT_EQ(skill.entry_script, "weather");
  EXPECT_EQ(skill.required_keys, std::vector<std::string>{"WEATHER_API_KEY"});
  EXPECT_EQ(skill.allowed_tools, (std::vector<std::string>{"bash", "read_file"}));
  EXPECT_EQ(skill.files.at("weather.py"), "import sys\nprint(sys.argv[1])\n");
  EXPECT_EQ(skill.references.at("api.md"), "# API\nGET /forecast\n");

  // Same text as the program's own manifest generator for the same fields.
  ordered_json metadata = {{"dependencies", {"pip:requests"}},
                           {"execution_mode", "playbook"},
                           {"entry_script", "weather"},
                           {"required_keys", {"WEATHER_API_KEY"}}};
  // Builds ManifestOptions from the same fields, so generate_skill_md's text must equal the
  // script's SKILL.md byte for byte.
  ManifestOptions options;
  options.metadata = metadata;
  options.allowed_tools = {"bash", "read_file"};
  options.instructions = "Run `python scripts/weather.py <city>`.";
  options.examples = {SkillExample{"Berlin", "python scripts/weather.py Berlin"}};
  auto expected = generate_skill_md("weather-report", skill.description, options);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(skill.content, expected.value());

  // Rule violations are reported in the generator's words; nothing is written.
  SubprocessResult bad =
      ws.script("skill-creator", "create_skill.py",
                {"--name", "a--b", "--description", "d", "--library", "library"});
  // Exit code 2 marks a rule violation, and the message must be the generator's.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(contains(bad.stderr_text, "Invalid name: name cannot contain consecutive hyphens"))
      << bad.stderr_text;
  EXPECT_FALSE(fs::exists(ws.dir() / "library" / "a--b"));
  SubprocessResult again = ws.script("skill-creator", "create_skill.py",
                                     {"--input", "-", "--library", "library"}, outline);
  // The same outline again must fail, because library/weather-report already exists.
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_TRUE(contains(again.stderr_text, "already exists")) << again.stderr_text;
}

void uv_pip_scenario(const Workspace& ws) {
  // Three requirements: "json", importable in any Python; a pip name that no index offers; and
  // "py:PIL", an import name.
  SubprocessResult r = ws.script("uv-pip-install", "pkg_check.py",
                                 {"--json", "json", "pip:quorvan-no-such-package>=1", "py:PIL"});
  EXPECT_TRUE(ran_ok(r));
  const ordered_json report = parse_json_text(r.stdout_text, "pkg_check");
  EXPECT_FALSE(report["environment"]["python"].get<std::string>().empty());
  const ordered_json& packages = report["packages"];
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0]["installed"], true);
  EXPECT_EQ(packages[1]["installed"], false);
  // The requirement is quoted so a shell does not read ">=" as a redirection.
  EXPECT_EQ(packages[1]["install"], "uv pip install \"quorvan-no-such-package>=1\"");
  // An import name maps to the package that provides it.
  const bool have_pil = ws.can_import("PIL");
  // Whether PIL is present depends on the machine, so the expectation follows can_import instead
  // of a fixed value.
  EXPECT_EQ(packages[2]["installed"], have_pil);
  if (have_pil) {
    EXPECT_EQ(packages[2]["distribution"], "Pillow");
  } else {
    EXPECT_EQ(packages[2]["install"], "uv pip install \"Pillow\"");
  }

  // A string that does not parse as a requirement ends with exit code 2.
  SubprocessResult bad = ws.script("uv-pip-install", "pkg_check.py", {"not a requirement!"});
  EXPECT_EQ(bad.exit_code, 2);
}

// --------------------------------------------------------------- the table

struct BuiltinCase {
  std::string folder;
  std::optional<ExecutionMode> mode;
  // Compared with EXPECT_EQ against the loaded skill, so order matters.
  std::vector<std::string> dependencies;           // as declared, sorted
  std::vector<std::string> scripts;                // files of scripts/
  // Before a scenario runs, each import name is tried; the package name only appears in the skip
  // message.
  std::map<std::string, std::string> libraries;    // import name -> Debian package
  // web-search has no scripts and a null scenario, which cases_with_scripts uses to leave it out.
  std::function<void(const Workspace&)> scenario;  // empty without scripts
};

// Prints only the folder, so a failing parameter is named by its skill.
std::ostream& operator<<(std::ostream& os, const BuiltinCase& c) {
  return os << c.folder;
}

// Built once as a function-local static. Both suites and the library test read the same table.
const std::vector<BuiltinCase>& builtin_cases() {
  static const std::vector<BuiltinCase> cases = {
      {"docx",
       ExecutionMode::PLAYBOOK,
       {"pip:python-docx"},
       {"docx_tool.py"},
       {{"docx", "python3-docx"}},
       docx_scenario},
      {"filesystem", ExecutionMode::PLAYBOOK, {}, {"fs_tool.py"}, {}, filesystem_scenario},
      {"image-analysis",
       ExecutionMode::PLAYBOOK,
       {"pip:Pillow"},
       {"image_tool.py"},
       {{"PIL", "python3-pil"}},
       image_scenario},
      {"pdf",
       ExecutionMode::PLAYBOOK,
       {"pip:pypdf", "pip:reportlab"},
       {"pdf_tool.py"},
       {{"pypdf", "python3-pypdf"}, {"reportlab", "python3-reportlab"}},
       pdf_scenario},
      {"pptx", ExecutionMode::PLAYBOOK, {}, {"pptx_tool.py"}, {}, pptx_scenario},
      {"skill-creator",
       ExecutionMode::PLAYBOOK,
       {},
       {"create_skill.py"},
       {},
       skill_creator_scenario},
      {"uv-pip-install", ExecutionMode::PLAYBOOK, {}, {"pkg_check.py"}, {}, uv_pip_scenario},
      {"web-search", ExecutionMode::KNOWLEDGE, {}, {}, {}, nullptr},
      {"xlsx",
       ExecutionMode::PLAYBOOK,
       {"pip:openpyxl"},
       {"xlsx_tool.py"},
       {{"openpyxl", "python3-openpyxl"}},
       xlsx_scenario},
  };
  return cases;
}

// Keeps the eight cases that have a scenario, dropping web-search.
std::vector<BuiltinCase> cases_with_scripts() {
  std::vector<BuiltinCase> out;
  for (const auto& c : builtin_cases()) {
    if (c.scenario) out.push_back(c);
  }
  return out;
}

// GoogleTest parameter names may hold only letters, digits and underscores, so "image-analysis"
// becomes "image_analysis".
std::string case_name(const ::testing::TestParamInfo<BuiltinCase>& info) {
  std::string name = info.param.folder;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class BuiltinManifest : public ::testing::TestWithParam<BuiltinCase> {};

TEST_P(BuiltinManifest, LoadsAndFollowsTheManifestRules) {
  const BuiltinCase& c = GetParam();
  const fs::path dir = kBuiltinDir / c.folder;

  auto front = parse_skill_md(dir / "SKILL.md");
  ASSERT_TRUE(front.ok()) << front.error().message;
  const ordered_json& fm = front.value();
  ASSERT_TRUE(fm.contains("name") && fm["name"].is_string());
  ASSERT_TRUE(fm.contains("description") && fm["description"].is_string());
  // The frontmatter name must equal the folder name exactly, hyphens included.
  EXPECT_EQ(fm["name"], c.folder);
  // Each check yields a pair: first is the verdict, and second an optional message. A missing
  // compatibility field is validated as "".
  for (const Validation& v : {validate_name(fm["name"].get<std::string>()),
                              validate_description(fm["description"].get<std::string>()),
                              validate_compatibility(fm.value("compatibility", ""))}) {
    EXPECT_TRUE(v.first) << v.second.value_or("");
  }

  auto loaded = load_skill_from_dir(dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const Skill& skill = loaded.value();
  std::string snake = c.folder;
  std::replace(snake.begin(), snake.end(), '-', '_');
  // The loader turns hyphens into underscores, e.g. "skill-creator" becomes "skill_creator".
  EXPECT_EQ(skill.name, snake);
  EXPECT_EQ(skill.execution_mode, c.mode);
  EXPECT_EQ(skill.dependencies, c.dependencies);
  EXPECT_FALSE(skill.allowed_tools.empty());
  for (const std::string& tool : skill.allowed_tools) {
    EXPECT_TRUE(kBuiltinTools.contains(tool)) << tool;
  }

  // operator[] only creates empty entries; the keys are what count. Any skill with scripts must
  // also ship __init__.py.
  std::map<std::string, std::string> expected_files;
  for (const std::string& script : c.scripts) expected_files[script];
  if (!c.scripts.empty()) expected_files["__init__.py"];
  std::vector<std::string> names, expected_names;
  for (const auto& [name, text] : skill.files) names.push_back(name);
  for (const auto& [name, text] : expected_files) expected_names.push_back(name);
  // std::map keeps expected_names sorted, so skill.files must list exactly the same names in that
  // order.
  EXPECT_EQ(names, expected_names);
  if (!c.scripts.empty()) {
    // The entry script is the stem of the first listed script, e.g. "docx_tool.py" gives
    // "docx_tool".
    EXPECT_EQ(skill.entry_script, fs::path(c.scripts.front()).stem().string());
  }

  // The instructions name every script the way the executor resolves it.
  const std::size_t body = extract_frontmatter(skill.content)->body_pos;
  const std::string instructions = skill.content.substr(body);
  for (const std::string& script : c.scripts) {
    EXPECT_TRUE(contains(instructions, "python scripts/" + script)) << script;
  }
}

// Runs over all nine table entries, scriptless web-search included.
INSTANTIATE_TEST_SUITE_P(All, BuiltinManifest, ::testing::ValuesIn(builtin_cases()), case_name);

class BuiltinScript : public ::testing::TestWithParam<BuiltinCase> {};

TEST_P(BuiltinScript, OutputReadsBackWithAnIndependentReader) {
  const BuiltinCase& c = GetParam();
  Workspace ws;
  // The first module that cannot be imported skips the whole scenario. Cases without libraries
  // always run.
  for (const auto& [module, package] : c.libraries) {
    if (!ws.can_import(module)) {
      GTEST_SKIP() << "Python module '" << module << "' is not importable by " << ws.python_path()
                   << " (install the Debian package " << package << ", see scripts/setup)";
    }
  }
  c.scenario(ws);
}

// ast.parse only compiles the text without executing imports, so this runs even when the libraries
// are missing.
TEST_P(BuiltinScript, ParsesAsPythonEvenWithoutItsLibraries) {
  const BuiltinCase& c = GetParam();
  Workspace ws;
  for (const std::string& script : c.scripts) {
    SubprocessResult r =
        ws.code("import ast, sys; ast.parse(open(sys.argv[1], encoding='utf-8').read())",
                {(kBuiltinDir / c.folder / "scripts" / script).string()});
    EXPECT_TRUE(ran_ok(r));
  }
}

INSTANTIATE_TEST_SUITE_P(All, BuiltinScript, ::testing::ValuesIn(cases_with_scripts()), case_name);

TEST(BuiltinSkills, LibraryHoldsExactlyTheBuiltInSkillsAndNothingStray) {
  LibraryLoad load = load_library(kBuiltinDir);
  // Every folder under the built-in directory must load without failure.
  EXPECT_TRUE(load.failures.empty());
  std::set<std::string> names;
  for (const Skill& skill : load.skills) names.insert(skill.name);
  std::set<std::string> expected;
  for (const auto& c : builtin_cases()) {
    std::string snake = c.folder;
    std::replace(snake.begin(), snake.end(), '-', '_');
    expected.insert(snake);
  }
  expected.insert("im_platform");  // the messaging bridge's scripts, shipped as a skill
  // Set equality catches both an unexpected skill and a missing one.
  EXPECT_EQ(names, expected);

  // Everything here is copied into every user's library: no caches or
  // hidden files.
  for (const auto& entry : fs::recursive_directory_iterator(kBuiltinDir)) {
    const std::string name = entry.path().filename().string();
    // Any hidden name, __pycache__ folder or .pyc file fails and is reported with its path.
    EXPECT_FALSE(name.starts_with(".") || name == "__pycache__" || name.ends_with(".pyc"))
        << entry.path();
  }
}

// Web search's citation rules are written for the final answer, so they are
// the section the executor hands on with the result.
TEST(BuiltinSkills, WebSearchHandsItsCitationRulesToTheAnswer) {
  auto loaded = load_skill_from_dir(kBuiltinDir / "web-search");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  // answer_rules is optional; web-search must provide it.
  const std::optional<std::string> rules = loaded.value().answer_rules();
  ASSERT_TRUE(rules.has_value());
  EXPECT_NE(rules->find("Sources:"), std::string::npos) << *rules;
  // Both phrases must be in the section the executor passes on with the result.
  EXPECT_NE(rules->find("never make one up"), std::string::npos) << *rules;
}

}  // namespace
}  // namespace quorvan::skill
