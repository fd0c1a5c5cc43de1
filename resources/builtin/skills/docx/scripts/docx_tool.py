#!/usr/bin/env python3
"""Create, read and edit Word documents (.docx) with python-docx.

Commands:
  create --input OUTLINE --output FILE          a new document from a outline
  read   FILE [--format text|json]           the document's text, tables included
  fill   FILE --input MAP [--output FILE]    replace {{key}} placeholders
  append FILE --input OUTLINE [--output FILE]   add blocks at the end

OUTLINE is JSON ({"title": ..., "blocks": [...]}) or Markdown; MAP is a JSON
object. For --input, "-" reads standard input, the path of an existing file
reads that file, and any other value is the text itself. Relative paths
(images, outputs) are taken from the current folder.
"""

import argparse
import json
import re
import sys
from pathlib import Path

try:
    import docx
    from docx.enum.text import WD_ALIGN_PARAGRAPH
    from docx.shared import Inches
    from docx.table import Table
    from docx.text.paragraph import Paragraph
except ImportError:
    sys.stderr.write("docx_tool: python-docx is not installed. Run: uv pip install python-docx\n")
    sys.exit(3)


class OutlineError(Exception):
    pass


def read_input(value):
    if value == "-":
        return sys.stdin.read()
    if len(value) < 4096 and "\n" not in value:
        path = Path(value)
        if path.is_file():
            return path.read_text(encoding="utf-8")
    return value


INLINE = re.compile(r"(\*\*[^*]+\*\*|\*[^*\s][^*]*\*|`[^`]+`)")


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
        else:
            pieces.append((part, ""))
    return pieces


def markdown_blocks(text):
    """Headings, paragraphs, "-" and "1." lists, pipe tables, ![alt](image) and "---" page breaks."""
    blocks, para = [], []

    def flush():
        if para:
            blocks.append({"type": "paragraph", "text": " ".join(para)})
            para.clear()

    for line in text.splitlines():
        s = line.strip()
        heading = re.match(r"(#{1,6})\s+(.*)", s)
        bullet = re.match(r"[-*+]\s+(.*)", s)
        number = re.match(r"\d+[.)]\s+(.*)", s)
        image = re.fullmatch(r"!\[([^\]]*)\]\(([^)\s]+)\)", s)
        if not s:
            flush()
        elif heading:
            flush()
            blocks.append({"type": "heading", "text": heading.group(2), "level": len(heading.group(1))})
        elif s in ("---", "***", "___"):
            flush()
            blocks.append({"type": "page_break"})
        elif bullet or number:
            flush()
            kind = "bullets" if bullet else "numbered"
            item = (bullet or number).group(1)
            if blocks and blocks[-1]["type"] == kind and blocks[-1].get("_open"):
                blocks[-1]["items"].append(item)
            else:
                blocks.append({"type": kind, "items": [item], "_open": True})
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
    if blocks:
        blocks[-1].pop("_open", None)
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


def add_runs(paragraph, text):
    for piece, style in inline_runs(str(text)):
        run = paragraph.add_run(piece)
        if style == "bold":
            run.bold = True
        elif style == "italic":
            run.italic = True
        elif style == "code":
            run.font.name = "Courier New"


def add_blocks(document, blocks, counts):
    for block in blocks:
        if not isinstance(block, dict):
            raise OutlineError(f"a block must be an object, got {block!r}")
        kind = block.get("type", "paragraph")
        if kind == "heading":
            level = max(0, min(9, int(block.get("level", 1))))
            document.add_heading(str(block.get("text", "")), level=level)
            counts["headings"] += 1
        elif kind == "paragraph":
            add_runs(document.add_paragraph(), block.get("text", ""))
            counts["paragraphs"] += 1
        elif kind in ("bullets", "numbered"):
            style = "List Bullet" if kind == "bullets" else "List Number"
            for item in block.get("items", []):
                add_runs(document.add_paragraph(style=style), item)
                counts["list items"] += 1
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
                    run = cells[col].paragraphs[0].add_run(value)
                    run.bold = bool(header) and index == 0
            counts["tables"] += 1
        elif kind == "image":
            path = Path(str(block.get("path", "")))
            if not path.is_file():
                raise OutlineError(f"image not found: {path}")
            document.add_picture(str(path), width=Inches(float(block.get("width", 5.5))))
            if block.get("caption"):
                caption = document.add_paragraph()
                caption.alignment = WD_ALIGN_PARAGRAPH.CENTER
                caption.add_run(str(block["caption"])).italic = True
            counts["images"] += 1
        elif kind == "page_break":
            document.add_page_break()
        else:
            raise OutlineError(f"unknown block type '{kind}'")


def summary(counts):
    return ", ".join(f"{n} {k}" for k, n in counts.items() if n)


def new_counts():
    return {"headings": 0, "paragraphs": 0, "list items": 0, "tables": 0, "images": 0}


def cmd_create(args):
    outline = parse_outline(read_input(args.input))
    document = docx.Document()
    counts = new_counts()
    title = outline.get("title")
    if title:
        document.core_properties.title = str(title)
        document.add_heading(str(title), level=0)
    if outline.get("author"):
        document.core_properties.author = str(outline["author"])
    add_blocks(document, outline.get("blocks", []), counts)
    out = save(document, args.output)
    print(f"Created {out} ({summary(counts) or 'empty'})")


def cmd_append(args):
    document = open_document(args.file)
    counts = new_counts()
    add_blocks(document, parse_outline(read_input(args.input)).get("blocks", []), counts)
    out = save(document, args.output or args.file)
    print(f"Appended to {out} ({summary(counts) or 'nothing'})")


def open_document(path):
    if not Path(path).is_file():
        raise OutlineError(f"file not found: {path}")
    try:
        return docx.Document(path)
    except Exception as e:  # python-docx raises several kinds for a broken package
        raise OutlineError(f"cannot open {path} as a .docx document: {e}")


def save(document, output):
    out = Path(output)
    if out.suffix.lower() != ".docx":
        raise OutlineError(f"the output must end in .docx: {output}")
    out.parent.mkdir(parents=True, exist_ok=True)
    document.save(str(out))
    return out.resolve()


def body_items(document):
    """Paragraphs and tables of the body, in document order."""
    for child in document.element.body.iterchildren():
        tag = child.tag.rsplit("}", 1)[-1]
        if tag == "p":
            yield Paragraph(child, document)
        elif tag == "tbl":
            yield Table(child, document)


def paragraph_line(paragraph, number):
    text = paragraph.text
    style = paragraph.style.name if paragraph.style is not None else ""
    if style == "Title":
        return "# " + text
    heading = re.fullmatch(r"Heading (\d)", style)
    if heading:
        return "#" * min(6, int(heading.group(1))) + " " + text
    if style.startswith("List Bullet"):
        return "- " + text
    if style.startswith("List Number"):
        return f"{number}. " + text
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
    lines, number = [], 0
    for item in body_items(document):
        if isinstance(item, Paragraph):
            numbered = item.style is not None and item.style.name.startswith("List Number")
            number = number + 1 if numbered else 0
            if item.text.strip():
                lines.append(paragraph_line(item, number))
        else:
            number = 0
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
        for part in (section.header, section.footer):
            # A linked header has no part of its own; reading it would add one.
            if not part.is_linked_to_previous:
                yield from from_container(part)


def cmd_fill(args):
    mapping = json.loads(read_input(args.input))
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
    args = parser.parse_args()
    try:
        {"create": cmd_create, "read": cmd_read, "fill": cmd_fill, "append": cmd_append}[args.command](args)
    except (OutlineError, ValueError, OSError) as e:
        sys.stderr.write(f"docx_tool: {e}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
