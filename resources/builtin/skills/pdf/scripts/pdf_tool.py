#!/usr/bin/env python3
"""Create PDFs with reportlab; read, merge, split, rotate, fill and render PDFs.

Commands:
  create --input OUTLINE --output FILE [--font TTF] [--pagesize A4|letter]
         [--landscape] [--page-numbers]
  read   FILE [--pages 1-3,5] [--password PW]      the text of each page
  info   FILE [--password PW]                      pages, metadata and form fields as JSON
  merge  --output FILE IN1 IN2 ...                 concatenate documents
  split  FILE --pages 2-4 --output FILE            keep only some pages
  split  FILE --each --output FOLDER               one file per page
  rotate FILE --degrees 90 [--pages 1,3] --output FILE
  fill   FILE --input MAP --output FILE            set form fields: {"name": "Ada"}
  render FILE --output FOLDER [--pages 1] [--dpi 110]   pages as PNG images (pdftoppm)

OUTLINE is JSON ({"title": ..., "blocks": [...]}) or Markdown; MAP is a JSON
object. For --input, "-" reads standard input, the path of an existing file
reads that file, and any other value is the text itself; a value that looks
like a file name but names no file is an error.

Text is set in fonts found through fontconfig (DejaVu for Latin, Cyrillic and
Greek, a CJK TrueType font such as Droid Sans Fallback for Chinese, Japanese
and Korean) and embedded. Text that no font can show is an error.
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
from xml.sax.saxutils import escape

TOOL = "pdf_tool"

try:
    from pypdf import PdfReader, PdfWriter
except ImportError:
    sys.stderr.write(f"{TOOL}: pypdf is not installed. Run: uv pip install pypdf\n")
    sys.exit(3)


class OutlineError(Exception):
    pass


# ---------------------------------------------------------------- input and output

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


def checked_output(output, suffix=".pdf"):
    out = Path(output)
    if out.suffix.lower() != suffix:
        raise OutlineError(f"the output must end in {suffix}: {output}")
    out.parent.mkdir(parents=True, exist_ok=True)
    return out


def write_atomically(out, produce):
    """Calls produce(path) on a temporary file beside out, then renames it over out."""
    fd, temp = tempfile.mkstemp(prefix="." + out.name + ".", suffix=".part", dir=str(out.parent))
    os.close(fd)
    try:
        produce(temp)
        os.replace(temp, out)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise
    return out.resolve()


def write_pdf(writer, output):
    out = checked_output(output)

    def produce(temp):
        with open(temp, "wb") as f:
            writer.write(f)
    return write_atomically(out, produce)


# ---------------------------------------------------------------- the outline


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


def outline_strings(value, skip=("path", "type", "language")):
    if isinstance(value, str):
        yield value
    elif isinstance(value, list):
        for v in value:
            yield from outline_strings(v)
    elif isinstance(value, dict):
        for k, v in value.items():
            if k not in skip:
                yield from outline_strings(v)


# ---------------------------------------------------------------- fonts


def fc(*args):
    if not shutil.which(args[0]):
        return ""
    try:
        return subprocess.run(list(args), capture_output=True, text=True, timeout=20).stdout
    except (OSError, subprocess.SubprocessError):
        return ""


def truetype(path):
    return path and Path(path).is_file() and Path(path).suffix.lower() in (".ttf", ".ttc")


class Fonts:
    """Registered faces: a body family, a monospace family and fallbacks for
    characters the body font lacks, each found through fontconfig."""

    def __init__(self, pdfmetrics, user_font=None):
        from reportlab.lib.fonts import addMapping
        from reportlab.pdfbase.ttfonts import TTFont
        self.pdfmetrics, self.TTFont, self.addMapping = pdfmetrics, TTFont, addMapping
        self.body, self.bold, self.mono = "Helvetica", "Helvetica-Bold", "Courier"
        self.cmaps = {}  # font name -> set of code points; None means Latin-1 only
        self.fallbacks = []
        self.faces = {}
        if user_font:
            if not Path(user_font).is_file():
                raise OutlineError(f"font not found: {user_font}")
            self.body = self.family("Body", [user_font])
            self.bold = self.faces["Body"][1]
        else:
            faces = [fc("fc-match", "-f", "%{file}", "sans-serif:" + style).strip()
                     for style in ("regular", "bold", "italic", "bold:italic")]
            if truetype(faces[0]):
                self.body = self.family("Body", faces)
                self.bold = self.faces["Body"][1]
            mono = [fc("fc-match", "-f", "%{file}", "monospace:" + style).strip()
                    for style in ("regular", "bold", "italic", "bold:italic")]
            if truetype(mono[0]):
                self.mono = self.family("Mono", mono)

    def load(self, name, path):
        try:
            font = self.TTFont(name, path, subfontIndex=0)
        except Exception as e:
            raise OutlineError(f"cannot use {path} as a TrueType font: {e}")
        self.pdfmetrics.registerFont(font)
        self.cmaps[name] = set(font.face.charToGlyph)
        return name

    def family(self, name, files):
        """Registers up to four faces (regular, bold, italic, bold italic) as
        one family; a face without a file of its own uses the regular one."""
        from reportlab.pdfbase.pdfmetrics import registerFontFamily
        names = [name, name + "-Bold", name + "-Italic", name + "-BoldItalic"]
        files = (list(files) + [files[0]] * 4)[:4]
        faces, seen = [], {}
        for face, path in zip(names, files):
            path = path if truetype(path) else files[0]
            if path not in seen:
                seen[path] = self.load(face, path)
            faces.append(seen[path])
        registerFontFamily(name, normal=faces[0], bold=faces[1], italic=faces[2], boldItalic=faces[3])
        self.faces[name] = faces
        return name

    def covers(self, name, char):
        cmap = self.cmaps.get(name)
        return ord(char) < 256 if cmap is None else ord(char) in cmap

    def cover(self, strings):
        """Finds fallback fonts for every character the body font lacks."""
        chars = {c for s in strings for c in s if c.isprintable() and not c.isspace()}
        missing = sorted(c for c in chars if not self.covers(self.body, c))
        tried = set()
        while missing:
            found = None
            for query in (missing, missing[:1]):
                charset = " ".join(f"{ord(c):x}" for c in query)
                for path in fc("fc-list", ":charset=" + charset, "file").splitlines():
                    path = path.strip().rstrip(":")
                    if truetype(path) and path not in tried:
                        found = path
                        break
                if found:
                    break
            if not found:
                break
            tried.add(found)
            name = f"Fallback{len(self.fallbacks) + 1}"
            self.family(name, [found])
            self.fallbacks.append(name)
            missing = [c for c in missing if not self.covers(name, c)]
        if missing:
            sample = "".join(missing[:8])
            raise OutlineError(f"no installed font can show the characters {sample!r} "
                               f"(U+{ord(missing[0]):04X}): give a TrueType font that has them "
                               f"with --font FILE.ttf")

    def font_for(self, char):
        if char.isspace() or self.covers(self.body, char):
            return None
        for name in self.fallbacks:
            if self.covers(name, char):
                return name
        return None

    def apply(self, markup_text):
        """Wraps runs of characters the body font lacks in <font name=...>."""
        out = []
        for part in re.split(r"(<[^>]+>|&[#\w]+;)", markup_text):
            if not part or part.startswith(("<", "&")):
                out.append(part)
                continue
            current, run = None, []
            for char in part + "\0":
                name = self.font_for(char) if char != "\0" else "\0"
                if name != current and run:
                    text = "".join(run)
                    out.append(f'<font name="{current}">{text}</font>' if current else text)
                    run = []
                current = name
                run.append(char)
        return "".join(out)


def markup(text, fonts):
    """Escaped text with **bold**, *italic*, `code` and [links](url) as reportlab markup."""
    out = escape(str(text))
    out = re.sub(r"`([^`]+)`", lambda m: f'<font name="{fonts.mono}">{m.group(1)}</font>', out)
    out = re.sub(r"\*\*([^*]+)\*\*", r"<b>\1</b>", out)
    out = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?!\w)", r"<i>\1</i>", out)
    out = re.sub(r"\[([^\]]+)\]\((https?://[^)\s]+)\)", r'<link href="\2" color="blue">\1</link>', out)
    return fonts.apply(out)


# ---------------------------------------------------------------- images


def picture_data(path):
    """The image at path as PNG/JPEG bytes turned upright by its EXIF orientation, with its size."""
    if not path.is_file():
        raise OutlineError(f"image not found: {path}")
    try:
        from PIL import Image, ImageOps
    except ImportError:
        from reportlab.lib.utils import ImageReader
        try:
            return str(path), ImageReader(str(path)).getSize()
        except Exception:
            raise OutlineError(f"cannot read {path} as an image")
    try:
        with Image.open(path) as im:
            im = ImageOps.exif_transpose(im)
            if im.mode not in ("RGB", "L"):
                rgba = im.convert("RGBA")
                im = Image.new("RGB", rgba.size, "white")
                im.paste(rgba, mask=rgba.getchannel("A"))
            buffer = io.BytesIO()
            im.save(buffer, format="PNG")
            buffer.seek(0)
            return buffer, im.size
    except OutlineError:
        raise
    except Exception:
        raise OutlineError(f"cannot read {path} as an image (PNG, JPEG, GIF, WebP, BMP or TIFF)")


# ---------------------------------------------------------------- create


def cmd_create(args):
    try:
        from reportlab.lib import colors
        from reportlab.lib.enums import TA_CENTER
        from reportlab.lib.pagesizes import A4, landscape, letter
        from reportlab.lib.styles import ParagraphStyle, getSampleStyleSheet
        from reportlab.lib.units import inch
        from reportlab.pdfbase import pdfmetrics
        from reportlab.platypus import (Image, KeepTogether, ListFlowable, ListItem, PageBreak,
                                        Paragraph, Preformatted, SimpleDocTemplate, Spacer, Table,
                                        TableStyle)
    except ImportError:
        sys.stderr.write(f"{TOOL}: reportlab is not installed. Run: uv pip install reportlab\n")
        sys.exit(3)

    outline = parse_outline(read_input(args.input))
    out = checked_output(args.output)
    fonts = Fonts(pdfmetrics, args.font)
    fonts.cover(outline_strings(outline))
    styles = getSampleStyleSheet()
    for style in styles.byName.values():
        if hasattr(style, "fontName"):
            bold = "Bold" in style.fontName
            style.fontName = fonts.bold if bold else fonts.body
    code_style = ParagraphStyle("CodeBlock", parent=styles["Code"], fontName=fonts.mono, fontSize=8.5,
                                leading=11, backColor=colors.HexColor("#F3F4F6"), borderPadding=4)
    caption_style = ParagraphStyle("Caption", parent=styles["BodyText"], alignment=TA_CENTER,
                                   fontSize=9, textColor=colors.HexColor("#444444"))

    page = A4 if args.pagesize.lower() == "a4" else letter
    if args.landscape:
        page = landscape(page)
    margin = 0.9 * inch
    frame_w, frame_h = page[0] - 2 * margin, page[1] - 2 * margin - 12
    title = str(outline.get("title") or "")
    body = styles["BodyText"]
    story, counts = [], {"headings": 0, "paragraphs": 0, "list items": 0, "tables": 0, "images": 0,
                         "code blocks": 0}
    if title:
        story.append(Paragraph(markup(title, fonts), styles["Title"]))

    def list_flowable(items, start=0, level=0):
        """A list of the items at `level` from `start`; deeper items nest inside the item before them."""
        entries, i = [], start
        numbered = items[start][2]
        while i < len(items):
            lvl, text, _ = items[i]
            if lvl < level:
                break
            if lvl > level:
                sub, i = list_flowable(items, i, lvl)
                if entries:
                    entries[-1].append(sub)
                else:
                    entries.append([sub])
                continue
            entries.append([Paragraph(markup(text, fonts), body)])
            i += 1
        flow = [ListItem(parts) for parts in entries]
        if numbered:
            return ListFlowable(flow, bulletType="1", bulletFormat="%s.", leftIndent=18,
                                bulletFontName=fonts.body), i
        bullet = "\u2022" if level % 2 == 0 else "\u2013"
        return ListFlowable(flow, bulletType="bullet", start=bullet, leftIndent=14,
                            bulletFontName=fonts.body), i

    for block in outline.get("blocks", []):
        if not isinstance(block, dict):
            raise OutlineError(f"a block must be an object, got {block!r}")
        kind = block.get("type", "paragraph")
        if kind == "heading":
            level = max(1, min(6, int(block.get("level", 1))))
            story.append(Paragraph(markup(block.get("text", ""), fonts), styles[f"Heading{level}"]))
            counts["headings"] += 1
        elif kind == "paragraph":
            story.append(Paragraph(markup(block.get("text", ""), fonts), body))
            counts["paragraphs"] += 1
        elif kind in ("bullets", "numbered"):
            items = list_items(block)
            if items:
                story.append(list_flowable(items)[0])
            counts["list items"] += len(items)
        elif kind == "code":
            text = str(block.get("text", ""))
            story += [Preformatted(text, code_style, maxLineLength=95), Spacer(1, 6)]
            counts["code blocks"] += 1
        elif kind == "table":
            header = [str(c) for c in block.get("header", [])]
            rows = [[str(c) for c in row] for row in block.get("rows", [])]
            width = max([len(header)] + [len(r) for r in rows] + [0])
            if width == 0:
                raise OutlineError("a table needs a header or rows")
            data = [([Paragraph(markup(c, fonts), body) for c in r] + [""] * (width - len(r)))[:width]
                    for r in ([header] if header else []) + rows]
            table = Table(data, repeatRows=1 if header else 0, hAlign="LEFT",
                          colWidths=[frame_w / width] * width)
            commands = [("FONTNAME", (0, 0), (-1, -1), fonts.body),
                        ("GRID", (0, 0), (-1, -1), 0.5, colors.grey),
                        ("VALIGN", (0, 0), (-1, -1), "TOP")]
            if header:
                commands.append(("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#DDE4EE")))
            table.setStyle(TableStyle(commands))
            story += [table, Spacer(1, 8)]
            counts["tables"] += 1
        elif kind == "image":
            source, (iw, ih) = picture_data(Path(str(block.get("path", ""))))
            caption = str(block.get("caption") or "")
            room = frame_h - (40 if caption else 4)
            width = min(float(block.get("width", 5.5)) * inch, frame_w)
            height = width * ih / iw
            if height > room:  # a tall screenshot is scaled to fit the page
                width, height = room * iw / ih, room
            parts = [Image(source, width=width, height=height)]
            if caption:
                parts.append(Paragraph(markup(caption, fonts), caption_style))
            story.append(KeepTogether(parts))
            counts["images"] += 1
        elif kind == "page_break":
            story.append(PageBreak())
        else:
            raise OutlineError(f"unknown block type '{kind}'")
    if not story:
        story.append(Spacer(1, 1))

    def number_page(canvas, doc):
        if args.page_numbers:
            canvas.saveState()
            canvas.setFont(fonts.body, 9)
            canvas.drawCentredString(page[0] / 2, 0.5 * inch, str(doc.page))
            canvas.restoreState()

    def produce(temp):
        doc = SimpleDocTemplate(temp, pagesize=page, title=title,
                                author=str(outline.get("author") or ""),
                                leftMargin=margin, rightMargin=margin, topMargin=margin,
                                bottomMargin=margin, initialFontName=fonts.body)
        try:
            doc.build(story, onFirstPage=number_page, onLaterPages=number_page)
        except Exception as e:  # reportlab's LayoutError and friends
            raise OutlineError(f"cannot lay out the document: {str(e).splitlines()[0][:200]}")
    done = write_atomically(out, produce)
    summary = ", ".join(f"{n} {k}" for k, n in counts.items() if n) or "empty"
    print(f"Created {done} ({summary})")


# ---------------------------------------------------------------- existing PDFs


def open_pdf(path, password=None):
    if not Path(path).is_file():
        raise OutlineError(f"file not found: {path}")
    try:
        reader = PdfReader(path)
    except Exception as e:  # pypdf raises several kinds for a broken file
        raise OutlineError(f"cannot open {path} as a PDF: {str(e).splitlines()[0] if str(e) else e}")
    if reader.is_encrypted:
        try:
            ok = reader.decrypt(password or "")
        except Exception as e:
            raise OutlineError(f"cannot decrypt {path}: {e}")
        if not ok:
            raise OutlineError(f"{path} is password protected: give the password with --password"
                               if not password else f"wrong password for {path}")
    return reader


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


def cmd_read(args):
    reader = open_pdf(args.file, args.password)
    parts = []
    for index in page_numbers(args.pages, len(reader.pages)):
        text = reader.pages[index].extract_text() or ""
        parts.append(f"--- Page {index + 1} ---\n{text.strip()}")
    print("\n\n".join(parts))
    if not any(p.split("\n", 1)[1] for p in parts):
        print("(no text layer found: the PDF may be scanned images)")


def cmd_info(args):
    reader = open_pdf(args.file, args.password)
    meta = {k.lstrip("/"): str(v) for k, v in (reader.metadata or {}).items()}
    fields = {name: ("" if f.get("/V") is None else str(f.get("/V")))
              for name, f in (reader.get_fields() or {}).items()}
    box = reader.pages[0].mediabox if reader.pages else None
    info = {"pages": len(reader.pages), "encrypted": reader.is_encrypted, "metadata": meta,
            "form_fields": fields,
            "page_size_pt": [float(box.width), float(box.height)] if box else None}
    print(json.dumps(info, ensure_ascii=False, indent=2))


def cmd_merge(args):
    writer = PdfWriter()
    total = 0
    for path in args.inputs:
        reader = open_pdf(path, args.password)
        for page in reader.pages:
            writer.add_page(page)
        total += len(reader.pages)
    out = write_pdf(writer, args.output)
    print(f"Merged {len(args.inputs)} file(s), {total} page(s) into {out}")


def cmd_split(args):
    reader = open_pdf(args.file, args.password)
    if args.each:
        folder = Path(args.output)
        if folder.suffix.lower() == ".pdf":
            raise OutlineError("with --each, --output is a folder for the page files")
        folder.mkdir(parents=True, exist_ok=True)
        stem = Path(args.file).stem
        written = []
        for index in page_numbers(args.pages, len(reader.pages)):
            writer = PdfWriter()
            writer.add_page(reader.pages[index])
            written.append(write_pdf(writer, folder / f"{stem}-{index + 1}.pdf"))
        print(f"Wrote {len(written)} file(s) to {folder.resolve()}:")
        print("\n".join(p.name for p in written))
        return
    if not args.pages:
        raise OutlineError("split needs --pages (like 2-4) or --each")
    writer = PdfWriter()
    pages = page_numbers(args.pages, len(reader.pages))
    for index in pages:
        writer.add_page(reader.pages[index])
    out = write_pdf(writer, args.output)
    print(f"Wrote {len(pages)} page(s) to {out}")


def cmd_rotate(args):
    if args.degrees % 90:
        raise OutlineError("--degrees must be a multiple of 90")
    reader = open_pdf(args.file, args.password)
    chosen = set(page_numbers(args.pages, len(reader.pages)))
    writer = PdfWriter()
    for index, page in enumerate(reader.pages):
        added = writer.add_page(page)
        if index in chosen:
            added.rotate(args.degrees)
    out = write_pdf(writer, args.output)
    print(f"Rotated {len(chosen)} page(s) by {args.degrees} degrees into {out}")


def cmd_fill(args):
    try:
        values = json.loads(read_input(args.input))
    except json.JSONDecodeError as e:
        raise OutlineError(f"the field map is not valid JSON: {e}")
    if not isinstance(values, dict):
        raise OutlineError('the field map must be a JSON object like {"name": "Ada"}')
    reader = open_pdf(args.file, args.password)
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


def cmd_render(args):
    tool = shutil.which("pdftoppm")
    if not tool:
        raise OutlineError("pdftoppm is not installed (Debian package poppler-utils): "
                           "pages cannot be rendered")
    reader = open_pdf(args.file, args.password)
    folder = Path(args.output)
    folder.mkdir(parents=True, exist_ok=True)
    stem = Path(args.file).stem
    written = []
    for index in page_numbers(args.pages or "1", len(reader.pages)):
        target = folder / f"{stem}-{index + 1}"
        command = [tool, "-png", "-r", str(args.dpi), "-f", str(index + 1), "-l", str(index + 1),
                   "-singlefile"]
        if args.password:
            command += ["-upw", args.password]
        result = subprocess.run(command + [args.file, str(target)], capture_output=True, text=True,
                                timeout=120)
        if result.returncode != 0:
            reason = (result.stderr.strip().splitlines() or ["failed"])[-1]
            raise OutlineError(f"pdftoppm could not render page {index + 1}: {reason}")
        written.append(target.with_suffix(".png").resolve())
    print("\n".join(f"Wrote {p}" for p in written))


def main():
    parser = argparse.ArgumentParser(description="Create, read, merge, split, rotate, fill and render PDFs.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("create", help="new PDF from a JSON or Markdown outline")
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--font", help="a TrueType font file used for all text")
    p.add_argument("--pagesize", default="A4", choices=["A4", "a4", "letter", "Letter"])
    p.add_argument("--landscape", action="store_true")
    p.add_argument("--page-numbers", action="store_true", help="number the pages at the bottom")
    p = sub.add_parser("read", help="print the text of each page")
    p.add_argument("file")
    p.add_argument("--pages")
    p.add_argument("--password")
    p = sub.add_parser("info", help="pages, metadata and form fields")
    p.add_argument("file")
    p.add_argument("--password")
    p = sub.add_parser("merge", help="concatenate PDFs")
    p.add_argument("--output", required=True)
    p.add_argument("--password")
    p.add_argument("inputs", nargs="+")
    p = sub.add_parser("split", help="keep some pages, or one file per page")
    p.add_argument("file")
    p.add_argument("--pages")
    p.add_argument("--each", action="store_true", help="one file per page into the --output folder")
    p.add_argument("--output", required=True)
    p.add_argument("--password")
    p = sub.add_parser("rotate", help="turn pages")
    p.add_argument("file")
    p.add_argument("--degrees", type=int, default=90)
    p.add_argument("--pages")
    p.add_argument("--output", required=True)
    p.add_argument("--password")
    p = sub.add_parser("fill", help="fill form fields")
    p.add_argument("file")
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--password")
    p = sub.add_parser("render", help="pages as PNG images")
    p.add_argument("file")
    p.add_argument("--output", required=True, help="folder for the PNG files")
    p.add_argument("--pages", help="default: the first page")
    p.add_argument("--dpi", type=int, default=110)
    p.add_argument("--password")
    args = parser.parse_args()
    commands = {"create": cmd_create, "read": cmd_read, "info": cmd_info, "merge": cmd_merge,
                "split": cmd_split, "rotate": cmd_rotate, "fill": cmd_fill, "render": cmd_render}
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
