#!/usr/bin/env python3
"""Create, read and edit Word documents (.docx) with python-docx.

Commands:
  create  --input OUTLINE --output FILE [--pagesize A4|letter] [--landscape] [--margin 2cm]
  read    FILE [--format text|json]           the document's text, tables included
  fill    FILE --input MAP [--output FILE]    replace {{key}} placeholders
  append  FILE --input OUTLINE [--output FILE]   add blocks at the end
  replace FILE --heading TEXT --input OUTLINE [--output FILE]
                                              new content for the section under a heading
  convert FILE --output FILE.pdf              PDF through LibreOffice, when installed

OUTLINE is JSON ({"title": ..., "blocks": [...]}) or Markdown; MAP is a JSON
object. For --input, "-" reads standard input, the path of an existing file
reads that file, and any other value is the text itself; a value that looks
like a file name but names no file is an error. Relative paths (images,
outputs) are taken from the current folder.
"""

import argparse
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

TOOL = "docx_tool"

try:
    import docx
    from docx.enum.section import WD_ORIENT
    from docx.enum.text import WD_ALIGN_PARAGRAPH
    from docx.opc.constants import RELATIONSHIP_TYPE
    from docx.oxml import OxmlElement
    from docx.oxml.ns import qn
    from docx.shared import Cm, Emu, Inches, Mm, Pt, RGBColor
    from docx.table import Table
    from docx.text.paragraph import Paragraph
except ImportError:
    sys.stderr.write(f"{TOOL}: python-docx is not installed. Run: uv pip install python-docx\n")
    sys.exit(3)


class OutlineError(Exception):
    pass


FILE_LIKE = re.compile(r"[^\s]*[/\\][^\s]*|[^\s/\\]+\.[A-Za-z]{1,5}")


def read_input(value):
    """Standard input for "-", a file's text for an existing path, else the text itself."""
    if value == "-":
        return sys.stdin.read()
    if len(value) < 4096 and "\n" not in value:
        path = Path(value)
        if path.is_file():
            return path.read_text(encoding="utf-8-sig")
        if FILE_LIKE.fullmatch(value.strip()) and not value.lstrip().startswith(("{", "[", "#")):
            raise OutlineError(f"input file not found: {value}")
    return value


INLINE = re.compile(r"(\*\*[^*]+\*\*|\*[^*\s][^*]*\*|`[^`]+`|\[[^\]]+\]\(https?://[^)\s]+\))")


def inline_runs(text):
    """Splits **bold**, *italic* and `code` markup into (text, style) pieces."""
    pieces = []
    for part in INLINE.split(text):
        if not part:
            continue
        if part.startswith("**") and part.endswith("**") and len(part) > 4:
            pieces.append((part[2:-2], "bold"))
        elif part.startswith("`") and part.endswith("`") and len(part) > 2:
            pieces.append((part[1:-1], "code"))
        elif part.startswith("*") and part.endswith("*") and len(part) > 2:
            pieces.append((part[1:-1], "italic"))
        elif part.startswith("[") and part.endswith(")") and "](" in part:
            label, url = part[1:-1].split("](", 1)
            pieces.append((label, "link:" + url))
        else:
            pieces.append((part, ""))
    return pieces


def markdown_blocks(text):
    """Headings, paragraphs, nested "-" and "1." lists, ``` code fences, pipe
    tables, ![alt](image) and "---" page breaks."""
    blocks, para = [], []
    lines = text.splitlines()

    def flush():
        if para:
            blocks.append({"type": "paragraph", "text": " ".join(para)})
            para.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        s = line.strip()
        i += 1
        fence = re.match(r"(`{3,}|~{3,})\s*([\w+-]*)", s)
        heading = re.match(r"(#{1,6})\s+(.*)", s)
        item = re.match(r"(\s*)([-*+]|\d+[.)])\s+(.*)", line)
        image = re.fullmatch(r"!\[([^\]]*)\]\(([^)\s]+)\)", s)
        if fence:
            flush()
            code = []
            while i < len(lines) and not lines[i].strip().startswith(fence.group(1)):
                code.append(lines[i])
                i += 1
            i += 1
            blocks.append({"type": "code", "text": "\n".join(code), "language": fence.group(2)})
        elif not s:
            flush()
        elif heading:
            flush()
            blocks.append({"type": "heading", "text": heading.group(2), "level": len(heading.group(1))})
        elif s in ("---", "***", "___"):
            flush()
            blocks.append({"type": "page_break"})
        elif item:
            flush()
            level = min(len(item.group(1).expandtabs(4)) // 2, 4)
            numbered = item.group(2)[0].isdigit()
            entry = {"text": item.group(3), "level": level, "numbered": numbered}
            last = blocks[-1] if blocks else None
            if last and last.get("_open") and last["type"] in ("bullets", "numbered") and (
                    level > 0 or (last["type"] == "numbered") == numbered):
                last["items"].append(entry)
            else:
                blocks.append({"type": "numbered" if numbered else "bullets", "items": [entry], "_open": True})
            continue
        elif s.startswith("|"):
            flush()
            cells = [c.strip() for c in s.strip("|").split("|")]
            if all(re.fullmatch(r":?-{2,}:?", c) for c in cells):
                continue
            if blocks and blocks[-1]["type"] == "table" and blocks[-1].get("_open"):
                blocks[-1]["rows"].append(cells)
            else:
                blocks.append({"type": "table", "header": cells, "rows": [], "_open": True})
            continue
        elif image:
            flush()
            blocks.append({"type": "image", "path": image.group(2), "caption": image.group(1)})
        else:
            para.append(s)
        if blocks:
            blocks[-1].pop("_open", None)
    flush()
    for block in blocks:
        block.pop("_open", None)
    return blocks


def parse_outline(text):
    s = text.strip()
    if not s:
        raise OutlineError("the outline is empty")
    if s[0] in "{[":
        try:
            data = json.loads(s)
        except json.JSONDecodeError as e:
            raise OutlineError(f"the outline is not valid JSON: {e}")
        if isinstance(data, list):
            data = {"blocks": data}
        if not isinstance(data, dict) or not isinstance(data.get("blocks", []), list):
            raise OutlineError('the outline must be an object with a "blocks" list')
        return data
    return {"blocks": markdown_blocks(text)}


def list_items(block):
    """(level, text, numbered) for each item; a nested JSON list is one level deeper."""
    numbered = block.get("type") == "numbered"
    out = []

    def walk(items, level):
        for entry in items or []:
            if isinstance(entry, dict):
                out.append((int(entry.get("level", level)), str(entry.get("text", "")),
                            bool(entry.get("numbered", numbered))))
            elif isinstance(entry, list):
                walk(entry, level + 1)
            else:
                out.append((level, str(entry), numbered))
    walk(block.get("items"), 0)
    return out


def add_hyperlink(paragraph, label, url):
    rel = paragraph.part.relate_to(url, RELATIONSHIP_TYPE.HYPERLINK, is_external=True)
    link = OxmlElement("w:hyperlink")
    link.set(qn("r:id"), rel)
    run = paragraph.add_run(label)
    run.font.color.rgb = RGBColor(0x05, 0x63, 0xC1)
    run.font.underline = True
    link.append(run._r)
    paragraph._p.append(link)


def add_runs(paragraph, text):
    for piece, style in inline_runs(str(text)):
        if style.startswith("link:"):
            add_hyperlink(paragraph, piece, style[5:])
            continue
        run = paragraph.add_run(piece)
        if style == "bold":
            run.bold = True
        elif style == "italic":
            run.italic = True
        elif style == "code":
            run.font.name = "Courier New"


def restarted_numbering(document, style_name):
    """A numbering instance for style_name that starts again at 1, so each
    numbered list counts from 1 instead of going on from the one before."""
    numbering = document.part.numbering_part.element
    num_pr = document.styles[style_name].element.pPr.numPr
    abstract = numbering.num_having_numId(num_pr.numId.val).abstractNumId.val
    num = numbering.add_num(abstract)
    num.add_lvlOverride(ilvl=0).add_startOverride(1)
    return num.numId


LIST_STYLES = {False: ["List Bullet", "List Bullet 2", "List Bullet 3"],
               True: ["List Number", "List Number 2", "List Number 3"]}


def add_list(document, items):
    """Items as (level, text, numbered); each level of each list numbers from 1."""
    nums = {}
    previous = -1
    for level, text, numbered in items:
        level = max(0, min(level, 2))
        style = LIST_STYLES[numbered][level]
        if level > previous:  # a deeper list begins again
            for key in [k for k in nums if k[0] >= level]:
                del nums[key]
        paragraph = document.add_paragraph(style=style)
        if numbered:
            key = (level, style)
            if key not in nums:
                nums[key] = restarted_numbering(document, style)
            num_pr = paragraph._p.get_or_add_pPr().get_or_add_numPr()
            num_pr.get_or_add_numId().val = nums[key]
            num_pr.get_or_add_ilvl().val = 0
        add_runs(paragraph, text)
        previous = level


def add_code(document, text):
    paragraph = document.add_paragraph()
    paragraph.paragraph_format.left_indent = Cm(0.5)
    shading = OxmlElement("w:shd")
    shading.set(qn("w:val"), "clear")
    shading.set(qn("w:fill"), "F3F4F6")
    paragraph._p.get_or_add_pPr().append(shading)
    for index, line in enumerate(str(text).split("\n")):
        run = paragraph.add_run(line)
        run.font.name = "Courier New"
        run.font.size = Pt(9)
        if index:
            run._r.insert(0, OxmlElement("w:br"))
    return paragraph


def picture_stream(path):
    """PNG/JPEG bytes of the image turned upright by its EXIF orientation, and its size."""
    if not path.is_file():
        raise OutlineError(f"image not found: {path}")
    try:
        from PIL import Image, ImageOps
    except ImportError:
        return str(path), None
    try:
        with Image.open(path) as im:
            fmt = im.format
            upright = ImageOps.exif_transpose(im)
            if fmt in ("PNG", "JPEG", "GIF") and upright is im:
                return str(path), im.size
            if upright.mode not in ("RGB", "L"):
                rgba = upright.convert("RGBA")
                upright = Image.new("RGB", rgba.size, "white")
                upright.paste(rgba, mask=rgba.getchannel("A"))
            buffer = io.BytesIO()
            upright.save(buffer, format="PNG")
            buffer.seek(0)
            return buffer, upright.size
    except Exception:
        raise OutlineError(f"cannot read {path} as an image (PNG, JPEG, GIF, WebP, BMP or TIFF)")


def add_picture(document, block):
    source, size = picture_stream(Path(str(block.get("path", ""))))
    section = document.sections[-1]
    room_w = section.page_width - section.left_margin - section.right_margin
    room_h = section.page_height - section.top_margin - section.bottom_margin - Cm(2)
    width = min(int(Inches(float(block.get("width", 5.5)))), int(room_w))
    if size:
        height = width * size[1] / size[0]
        if height > room_h:  # a tall screenshot is scaled to fit the page
            width = int(room_h * size[0] / size[1])
    try:
        document.add_picture(source, width=Emu(width))
    except Exception:
        raise OutlineError(f"cannot place {block.get('path')} as an image")
    document.paragraphs[-1].alignment = WD_ALIGN_PARAGRAPH.CENTER
    if block.get("caption"):
        caption = document.add_paragraph(style="Caption" if "Caption" in styles(document) else None)
        caption.alignment = WD_ALIGN_PARAGRAPH.CENTER
        caption.add_run(str(block["caption"])).italic = True


def styles(document):
    return {s.name for s in document.styles}


def add_blocks(document, blocks, counts):
    for block in blocks:
        if not isinstance(block, dict):
            raise OutlineError(f"a block must be an object, got {block!r}")
        kind = block.get("type", "paragraph")
        if kind == "heading":
            level = max(0, min(9, int(block.get("level", 1))))
            add_runs(document.add_heading("", level=level), block.get("text", ""))
            counts["headings"] += 1
        elif kind == "paragraph":
            add_runs(document.add_paragraph(), block.get("text", ""))
            counts["paragraphs"] += 1
        elif kind in ("bullets", "numbered"):
            items = list_items(block)
            add_list(document, items)
            counts["list items"] += len(items)
        elif kind == "code":
            add_code(document, block.get("text", ""))
            counts["code blocks"] += 1
        elif kind == "table":
            header = [str(c) for c in block.get("header", [])]
            rows = [[str(c) for c in row] for row in block.get("rows", [])]
            width = max([len(header)] + [len(r) for r in rows] + [0])
            if width == 0:
                raise OutlineError("a table needs a header or rows")
            table = document.add_table(rows=0, cols=width)
            table.style = "Table Grid"
            for index, row in enumerate(([header] if header else []) + rows):
                cells = table.add_row().cells
                for col, value in enumerate(row[:width]):
                    cells[col].text = ""
                    paragraph = cells[col].paragraphs[0]
                    add_runs(paragraph, value)
                    if header and index == 0:
                        for run in paragraph.runs:
                            run.bold = True
            counts["tables"] += 1
        elif kind == "image":
            add_picture(document, block)
            counts["images"] += 1
        elif kind == "page_break":
            document.add_page_break()
        else:
            raise OutlineError(f"unknown block type '{kind}'")


def summary(counts):
    return ", ".join(f"{n} {k}" for k, n in counts.items() if n)


def new_counts():
    return {"headings": 0, "paragraphs": 0, "list items": 0, "tables": 0, "images": 0,
            "code blocks": 0}


def length(text):
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*(cm|mm|in)?\s*", str(text))
    if not m:
        raise OutlineError(f"not a length: {text} (use forms like 2cm, 20mm or 1in)")
    value, unit = float(m.group(1)), m.group(2) or "cm"
    return {"cm": Cm, "mm": Mm, "in": Inches}[unit](value)


def set_page(document, args):
    section = document.sections[0]
    width, height = (Mm(210), Mm(297)) if args.pagesize.lower() == "a4" else (Inches(8.5), Inches(11))
    if args.landscape:
        width, height = height, width
        section.orientation = WD_ORIENT.LANDSCAPE
    section.page_width, section.page_height = width, height
    if args.margin:
        margin = length(args.margin)
        section.left_margin = section.right_margin = margin
        section.top_margin = section.bottom_margin = margin


def cmd_create(args):
    outline = parse_outline(read_input(args.input))
    out = checked_output(args.output)
    document = docx.Document()
    set_page(document, args)
    counts = new_counts()
    title = outline.get("title")
    if title:
        document.core_properties.title = str(title)
        document.add_heading(str(title), level=0)
    if outline.get("author"):
        document.core_properties.author = str(outline["author"])
    add_blocks(document, outline.get("blocks", []), counts)
    done = save(document, out)
    print(f"Created {done} ({summary(counts) or 'empty'})")


def cmd_append(args):
    document = open_document(args.file)
    counts = new_counts()
    add_blocks(document, parse_outline(read_input(args.input)).get("blocks", []), counts)
    out = save(document, args.output or args.file)
    print(f"Appended to {out} ({summary(counts) or 'nothing'})")


def heading_level(paragraph):
    style = paragraph.style.name if paragraph.style is not None else ""
    if style == "Title":
        return 0
    m = re.fullmatch(r"Heading (\d)", style)
    return int(m.group(1)) if m else None


def cmd_replace(args):
    """Replaces what follows a heading, up to the next heading of the same or a
    higher level, with new blocks."""
    document = open_document(args.file)
    body = document.element.body
    children = list(body.iterchildren())
    start = None
    for index, child in enumerate(children):
        if child.tag == qn("w:p"):
            paragraph = Paragraph(child, document)
            level = heading_level(paragraph)
            if level is not None and paragraph.text.strip().casefold() == args.heading.strip().casefold():
                start, top = index, level
                break
    if start is None:
        headings = [p.text for p in document.paragraphs if heading_level(p) is not None]
        raise OutlineError(f"no heading '{args.heading}' (headings: {'; '.join(headings) or 'none'})")
    end = start + 1
    while end < len(children) and children[end].tag != qn("w:sectPr"):
        if children[end].tag == qn("w:p"):
            level = heading_level(Paragraph(children[end], document))
            if level is not None and level <= top:
                break
        end += 1
    blocks = parse_outline(read_input(args.input)).get("blocks", [])
    first = blocks[0] if blocks and isinstance(blocks[0], dict) else {}
    if first.get("type") == "heading" and str(first.get("text", "")).strip().casefold() == \
            args.heading.strip().casefold():
        blocks = blocks[1:]  # the heading stays where it is
    before = len(children)
    counts = new_counts()
    add_blocks(document, blocks, counts)
    added = [c for c in list(body.iterchildren())[before - 1:] if c.tag != qn("w:sectPr")
             and c not in children]
    for old in children[start + 1:end]:
        body.remove(old)
    anchor = children[start]
    for element in added:
        anchor.addnext(element)
        anchor = element
    out = save(document, args.output or args.file)
    print(f"Replaced the section '{args.heading}' in {out} ({summary(counts) or 'now empty'})")


def open_document(path):
    if not Path(path).is_file():
        raise OutlineError(f"file not found: {path}")
    try:
        return docx.Document(path)
    except Exception as e:  # python-docx raises several kinds for a broken package
        raise OutlineError(f"cannot open {path} as a .docx document: {e}")


def checked_output(output):
    out = Path(output)
    if out.suffix.lower() != ".docx":
        raise OutlineError(f"the output must end in .docx: {output}")
    return out


def save(document, output):
    """Writes to a temporary file beside the output, then renames it over it."""
    out = checked_output(output)
    out.parent.mkdir(parents=True, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix="." + out.name + ".", suffix=".part", dir=str(out.parent))
    os.close(fd)
    try:
        document.save(temp)
        os.replace(temp, out)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise
    return out.resolve()


def convert_to_pdf(source, output, tool):
    """The document as PDF through LibreOffice; an error when it is not installed."""
    office = shutil.which("soffice") or shutil.which("libreoffice")
    if not office:
        raise OutlineError("LibreOffice is not installed, so the document cannot be converted to PDF "
                           "(install the Debian package libreoffice-impress or libreoffice-writer)")
    if not Path(source).is_file():
        raise OutlineError(f"file not found: {source}")
    out = Path(output)
    if out.suffix.lower() != ".pdf":
        raise OutlineError(f"the output must end in .pdf: {output}")
    out.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        profile = Path(folder) / "profile"
        result = subprocess.run([office, f"-env:UserInstallation={profile.as_uri()}", "--headless",
                                 "--convert-to", "pdf", "--outdir", folder, str(source)],
                                capture_output=True, text=True, timeout=300)
        made = Path(folder) / (Path(source).stem + ".pdf")
        if result.returncode != 0 or not made.is_file():
            reason = (result.stderr.strip().splitlines() or ["no PDF was written"])[-1]
            raise OutlineError(f"LibreOffice could not convert {source}: {reason}")
        shutil.move(str(made), str(out))
    return out.resolve()


def cmd_convert(args):
    print(f"Wrote {convert_to_pdf(args.file, args.output, TOOL)}")


def body_items(document):
    """Paragraphs and tables of the body, in document order."""
    for child in document.element.body.iterchildren():
        tag = child.tag.rsplit("}", 1)[-1]
        if tag == "p":
            yield Paragraph(child, document)
        elif tag == "tbl":
            yield Table(child, document)


def para_text(paragraph):
    """The paragraph's text, hyperlinks and line breaks included."""
    parts = []
    for element in paragraph._p.iter(qn("w:t"), qn("w:br"), qn("w:tab")):
        parts.append(element.text or "" if element.tag == qn("w:t") else
                     "\n" if element.tag == qn("w:br") else "\t")
    return "".join(parts)


def paragraph_line(paragraph, number):
    text = para_text(paragraph)
    style = paragraph.style.name if paragraph.style is not None else ""
    if style == "Title":
        return "# " + text
    heading = re.fullmatch(r"Heading (\d)", style)
    if heading:
        return "#" * min(6, int(heading.group(1))) + " " + text
    indent = "  " * (int(style[-1]) - 1 if style[-1:].isdigit() else 0)
    if style.startswith("List Bullet"):
        return indent + "- " + text
    if style.startswith("List Number"):
        return indent + f"{number}. " + text
    return text


def cmd_read(args):
    document = open_document(args.file)
    if args.format == "json":
        paragraphs = [{"style": p.style.name if p.style is not None else "", "text": p.text}
                      for p in document.paragraphs]
        tables = [[[cell.text for cell in row.cells] for row in table.rows]
                  for table in document.tables]
        print(json.dumps({"paragraphs": paragraphs, "tables": tables}, ensure_ascii=False, indent=2))
        return
    lines, counters, last_num = [], {}, {}
    for item in body_items(document):
        if isinstance(item, Paragraph):
            style = item.style.name if item.style is not None else ""
            if style.startswith("List Number"):
                num_pr = item._p.pPr.numPr if item._p.pPr is not None else None
                num = num_pr.numId.val if num_pr is not None and num_pr.numId is not None else style
                counters[num] = counters.get(num, 0) + 1
                number = counters[num]
            elif not style.startswith("List"):
                number = 0
            if para_text(item).strip():
                lines.append(paragraph_line(item, number))
        else:
            for row in item.rows:
                lines.append("| " + " | ".join(cell.text for cell in row.cells) + " |")
    print("\n".join(lines))


def replace_in_paragraph(paragraph, old, new):
    if old not in paragraph.text:
        return 0
    count = 0
    for run in paragraph.runs:
        if old in run.text:
            count += run.text.count(old)
            run.text = run.text.replace(old, new)
    if old in paragraph.text:
        # The placeholder spans several runs: keep the first run's formatting.
        text = paragraph.text
        count += text.count(old)
        runs = paragraph.runs
        runs[0].text = text.replace(old, new)
        for run in runs[1:]:
            run.text = ""
    return count


def all_paragraphs(document):
    def from_container(container):
        for p in container.paragraphs:
            yield p
        for table in container.tables:
            for row in table.rows:
                for cell in row.cells:
                    yield from from_container(cell)

    yield from from_container(document)
    for section in document.sections:
        parts = [section.header, section.footer]
        for name in ("first_page_header", "first_page_footer", "even_page_header", "even_page_footer"):
            if hasattr(section, name):
                parts.append(getattr(section, name))
        for part in parts:
            # A linked header has no part of its own; reading it would add one.
            if not part.is_linked_to_previous:
                yield from from_container(part)


def cmd_fill(args):
    try:
        mapping = json.loads(read_input(args.input))
    except json.JSONDecodeError as e:
        raise OutlineError(f"the replacement map is not valid JSON: {e}")
    if not isinstance(mapping, dict):
        raise OutlineError("the replacement map must be a JSON object")
    document = open_document(args.file)
    found = {}
    for key, value in mapping.items():
        old = key if args.literal or key.startswith("{{") else "{{" + key + "}}"
        found[key] = sum(replace_in_paragraph(p, old, str(value)) for p in all_paragraphs(document))
    out = save(document, args.output or args.file)
    print(f"Filled {out}: {sum(found.values())} replacement(s)")
    missing = [k for k, n in found.items() if n == 0]
    if missing:
        print("Not found: " + ", ".join(missing))


def main():
    parser = argparse.ArgumentParser(description="Create, read and edit .docx documents.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("create", help="new document from a JSON or Markdown outline")
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--pagesize", default="A4", choices=["A4", "a4", "letter", "Letter"])
    p.add_argument("--landscape", action="store_true")
    p.add_argument("--margin", help="page margins, like 2cm, 20mm or 1in")
    p = sub.add_parser("read", help="print the document's text")
    p.add_argument("file")
    p.add_argument("--format", choices=["text", "json"], default="text")
    p = sub.add_parser("fill", help="replace {{key}} placeholders")
    p.add_argument("file")
    p.add_argument("--input", required=True)
    p.add_argument("--output")
    p.add_argument("--literal", action="store_true", help="keys are plain text, not placeholder names")
    p = sub.add_parser("append", help="add blocks at the end")
    p.add_argument("file")
    p.add_argument("--input", required=True)
    p.add_argument("--output")
    p = sub.add_parser("replace", help="new content for the section under a heading")
    p.add_argument("file")
    p.add_argument("--heading", required=True)
    p.add_argument("--input", required=True)
    p.add_argument("--output")
    p = sub.add_parser("convert", help="PDF through LibreOffice")
    p.add_argument("file")
    p.add_argument("--output", required=True)
    args = parser.parse_args()
    commands = {"create": cmd_create, "read": cmd_read, "fill": cmd_fill, "append": cmd_append,
                "replace": cmd_replace, "convert": cmd_convert}
    try:
        commands[args.command](args)
    except KeyboardInterrupt:
        sys.exit(130)
    except Exception as e:  # every failure ends as one line, never a traceback
        reason = " ".join(str(e).split()) or type(e).__name__
        sys.stderr.write(f"{TOOL}: {reason}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
