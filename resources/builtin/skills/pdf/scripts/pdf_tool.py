#!/usr/bin/env python3
"""Create PDFs with reportlab; read, merge, split and fill PDFs with pypdf.

Commands:
  create --input OUTLINE --output FILE [--font TTF] [--pagesize A4|letter]
  read   FILE [--pages 1-3,5]                  the text of each page
  info   FILE                                  pages, metadata and form fields as JSON
  merge  --output FILE IN1 IN2 ...             concatenate documents
  split  FILE --pages 2-4 --output FILE        keep only some pages
  fill   FILE --input MAP --output FILE        set form fields: {"name": "Ada"}

OUTLINE is JSON ({"title": ..., "blocks": [...]}) or Markdown; MAP is a JSON
object. For --input, "-" reads standard input, the path of an existing file
reads that file, and any other value is the text itself.
"""

import argparse
import json
import re
import sys
from pathlib import Path
from xml.sax.saxutils import escape

try:
    from pypdf import PdfReader, PdfWriter
except ImportError:
    sys.stderr.write("pdf_tool: pypdf is not installed. Run: uv pip install pypdf\n")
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


def markup(text):
    """Escaped text with **bold**, *italic* and `code` as reportlab paragraph markup."""
    out = escape(str(text))
    out = re.sub(r"\*\*([^*]+)\*\*", r"<b>\1</b>", out)
    out = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?!\w)", r"<i>\1</i>", out)
    out = re.sub(r"`([^`]+)`", r'<font face="Courier">\1</font>', out)
    return out


def needs_cjk(outline):
    return re.search(r"[\u2e80-\u9fff\uac00-\ud7af\uff00-\uffef]", json.dumps(outline, ensure_ascii=False))


# TrueType fonts with Chinese, Japanese and Korean glyphs found on common systems;
# an embedded font keeps the text extractable.
CJK_FONTS = [
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/truetype/arphic/uming.ttc",
    "C:/Windows/Fonts/msyh.ttc",
    "C:/Windows/Fonts/simhei.ttf",
    "C:/Windows/Fonts/simsun.ttc",
    "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
    "/Library/Fonts/Arial Unicode.ttf",
]


def register_cjk_font(pdfmetrics):
    from reportlab.pdfbase.ttfonts import TTFont

    for candidate in CJK_FONTS:
        if Path(candidate).is_file():
            try:
                pdfmetrics.registerFont(TTFont("CJKFont", candidate))
                return "CJKFont"
            except Exception:
                continue
    # A standard Asian font that viewers supply themselves; not embedded.
    from reportlab.pdfbase.cidfonts import UnicodeCIDFont

    pdfmetrics.registerFont(UnicodeCIDFont("STSong-Light"))
    return "STSong-Light"


def cmd_create(args):
    try:
        from reportlab.lib import colors
        from reportlab.lib.pagesizes import A4, letter
        from reportlab.lib.styles import getSampleStyleSheet
        from reportlab.lib.units import inch
        from reportlab.lib.utils import ImageReader
        from reportlab.pdfbase import pdfmetrics
        from reportlab.platypus import (Image, ListFlowable, ListItem, PageBreak, Paragraph,
                                        SimpleDocTemplate, Spacer, Table, TableStyle)
    except ImportError:
        sys.stderr.write("pdf_tool: reportlab is not installed. Run: uv pip install reportlab\n")
        sys.exit(3)

    outline = parse_outline(read_input(args.input))
    styles = getSampleStyleSheet()
    font = None
    if args.font:
        from reportlab.pdfbase.ttfonts import TTFont
        pdfmetrics.registerFont(TTFont("BodyFont", args.font))
        font = "BodyFont"
    elif needs_cjk(outline):
        font = register_cjk_font(pdfmetrics)
    if font:
        for style in styles.byName.values():
            if hasattr(style, "fontName"):
                style.fontName = font

    out = Path(args.output)
    if out.suffix.lower() != ".pdf":
        raise OutlineError(f"the output must end in .pdf: {args.output}")
    out.parent.mkdir(parents=True, exist_ok=True)
    page = A4 if args.pagesize.lower() == "a4" else letter
    title = str(outline.get("title") or "")
    doc = SimpleDocTemplate(str(out), pagesize=page, title=title, author=str(outline.get("author") or ""),
                            leftMargin=0.9 * inch, rightMargin=0.9 * inch)
    body = styles["BodyText"]
    story, counts = [], {"headings": 0, "paragraphs": 0, "list items": 0, "tables": 0, "images": 0}
    if title:
        story.append(Paragraph(markup(title), styles["Title"]))
    for block in outline.get("blocks", []):
        if not isinstance(block, dict):
            raise OutlineError(f"a block must be an object, got {block!r}")
        kind = block.get("type", "paragraph")
        if kind == "heading":
            level = max(1, min(6, int(block.get("level", 1))))
            story.append(Paragraph(markup(block.get("text", "")), styles[f"Heading{level}"]))
            counts["headings"] += 1
        elif kind == "paragraph":
            story.append(Paragraph(markup(block.get("text", "")), body))
            counts["paragraphs"] += 1
        elif kind in ("bullets", "numbered"):
            items = [ListItem(Paragraph(markup(i), body)) for i in block.get("items", [])]
            if kind == "bullets":
                story.append(ListFlowable(items, bulletType="bullet", start="\u2022", leftIndent=14))
            else:
                story.append(ListFlowable(items, bulletType="1", leftIndent=18))
            counts["list items"] += len(items)
        elif kind == "table":
            header = [str(c) for c in block.get("header", [])]
            rows = [[str(c) for c in row] for row in block.get("rows", [])]
            width = max([len(header)] + [len(r) for r in rows] + [0])
            if width == 0:
                raise OutlineError("a table needs a header or rows")
            data = [([Paragraph(markup(c), body) for c in r] + [""] * (width - len(r)))[:width]
                    for r in ([header] if header else []) + rows]
            table = Table(data, repeatRows=1 if header else 0, hAlign="LEFT")
            commands = [("GRID", (0, 0), (-1, -1), 0.5, colors.grey),
                        ("VALIGN", (0, 0), (-1, -1), "TOP")]
            if header:
                commands.append(("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#DDE4EE")))
            table.setStyle(TableStyle(commands))
            story += [table, Spacer(1, 8)]
            counts["tables"] += 1
        elif kind == "image":
            path = Path(str(block.get("path", "")))
            if not path.is_file():
                raise OutlineError(f"image not found: {path}")
            iw, ih = ImageReader(str(path)).getSize()
            width = min(float(block.get("width", 5.5)) * inch, page[0] - 1.8 * inch)
            story.append(Image(str(path), width=width, height=width * ih / iw))
            if block.get("caption"):
                story.append(Paragraph("<i>" + markup(block["caption"]) + "</i>", body))
            counts["images"] += 1
        elif kind == "page_break":
            story.append(PageBreak())
        else:
            raise OutlineError(f"unknown block type '{kind}'")
    if not story:
        story.append(Spacer(1, 1))
    doc.build(story)
    done = ", ".join(f"{n} {k}" for k, n in counts.items() if n) or "empty"
    print(f"Created {out.resolve()} ({done})")


def open_pdf(path):
    if not Path(path).is_file():
        raise OutlineError(f"file not found: {path}")
    try:
        reader = PdfReader(path)
        if reader.is_encrypted and not reader.decrypt(""):
            raise OutlineError(f"{path} is password protected")
        return reader
    except OutlineError:
        raise
    except Exception as e:  # pypdf raises several kinds for a broken file
        raise OutlineError(f"cannot open {path} as a PDF: {e}")


def page_numbers(ranges, count):
    """1-based ranges such as "1-3,5" as 0-based indexes, in the given order."""
    if not ranges:
        return list(range(count))
    pages = []
    for part in ranges.split(","):
        part = part.strip()
        m = re.fullmatch(r"(\d+)(?:-(\d+)?)?", part)
        if not m:
            raise OutlineError(f"bad page range '{part}' (use forms like 1-3,5)")
        first = int(m.group(1))
        last = int(m.group(2)) if m.group(2) else (count if part.endswith("-") else first)
        if first < 1 or last > count or first > last:
            raise OutlineError(f"page range '{part}' is outside 1-{count}")
        pages.extend(range(first - 1, last))
    return pages


def write_pdf(writer, output):
    out = Path(output)
    if out.suffix.lower() != ".pdf":
        raise OutlineError(f"the output must end in .pdf: {output}")
    out.parent.mkdir(parents=True, exist_ok=True)
    with open(out, "wb") as f:
        writer.write(f)
    return out.resolve()


def cmd_read(args):
    reader = open_pdf(args.file)
    parts = []
    for index in page_numbers(args.pages, len(reader.pages)):
        text = reader.pages[index].extract_text() or ""
        parts.append(f"--- Page {index + 1} ---\n{text.strip()}")
    print("\n\n".join(parts))
    if not any(p.split("\n", 1)[1] for p in parts):
        print("(no text layer found: the PDF may be scanned images)")


def cmd_info(args):
    reader = open_pdf(args.file)
    meta = {k.lstrip("/"): str(v) for k, v in (reader.metadata or {}).items()}
    fields = {name: ("" if f.get("/V") is None else str(f.get("/V")))
              for name, f in (reader.get_fields() or {}).items()}
    box = reader.pages[0].mediabox if reader.pages else None
    info = {"pages": len(reader.pages), "metadata": meta, "form_fields": fields,
            "page_size_pt": [float(box.width), float(box.height)] if box else None}
    print(json.dumps(info, ensure_ascii=False, indent=2))


def cmd_merge(args):
    writer = PdfWriter()
    total = 0
    for path in args.inputs:
        reader = open_pdf(path)
        for page in reader.pages:
            writer.add_page(page)
        total += len(reader.pages)
    out = write_pdf(writer, args.output)
    print(f"Merged {len(args.inputs)} file(s), {total} page(s) into {out}")


def cmd_split(args):
    reader = open_pdf(args.file)
    writer = PdfWriter()
    pages = page_numbers(args.pages, len(reader.pages))
    for index in pages:
        writer.add_page(reader.pages[index])
    out = write_pdf(writer, args.output)
    print(f"Wrote {len(pages)} page(s) to {out}")


def cmd_fill(args):
    values = json.loads(read_input(args.input))
    if not isinstance(values, dict):
        raise OutlineError('the field map must be a JSON object like {"name": "Ada"}')
    reader = open_pdf(args.file)
    known = reader.get_fields() or {}
    if not known:
        raise OutlineError(f"{args.file} has no form fields")
    unknown = [k for k in values if k not in known]
    writer = PdfWriter()
    writer.clone_reader_document_root(reader)
    values = {k: str(v) for k, v in values.items() if k in known}
    for page in writer.pages:
        writer.update_page_form_field_values(page, values)
    writer.set_need_appearances_writer()
    out = write_pdf(writer, args.output)
    print(f"Filled {len(values)} field(s) in {out}")
    if unknown:
        print("Unknown fields: " + ", ".join(unknown) + " (fields: " + ", ".join(known) + ")")


def main():
    parser = argparse.ArgumentParser(description="Create, read, merge, split and fill PDFs.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("create", help="new PDF from a JSON or Markdown outline")
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--font", help="a TrueType font file for non-Latin text")
    p.add_argument("--pagesize", default="A4", choices=["A4", "a4", "letter", "Letter"])
    p = sub.add_parser("read", help="print the text of each page")
    p.add_argument("file")
    p.add_argument("--pages")
    p = sub.add_parser("info", help="pages, metadata and form fields")
    p.add_argument("file")
    p = sub.add_parser("merge", help="concatenate PDFs")
    p.add_argument("--output", required=True)
    p.add_argument("inputs", nargs="+")
    p = sub.add_parser("split", help="keep some pages")
    p.add_argument("file")
    p.add_argument("--pages", required=True)
    p.add_argument("--output", required=True)
    p = sub.add_parser("fill", help="fill form fields")
    p.add_argument("file")
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
    args = parser.parse_args()
    commands = {"create": cmd_create, "read": cmd_read, "info": cmd_info, "merge": cmd_merge,
                "split": cmd_split, "fill": cmd_fill}
    try:
        commands[args.command](args)
    except (OutlineError, ValueError, OSError) as e:
        sys.stderr.write(f"pdf_tool: {e}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
