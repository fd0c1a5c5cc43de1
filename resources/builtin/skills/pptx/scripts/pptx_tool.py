#!/usr/bin/env python3
"""Create, read and fill PowerPoint presentations (.pptx) with the standard library.

A .pptx file is a zip package of PresentationML parts; this script writes one
directly (16:9 slides, one master, a title layout and a title-and-content
layout), so it needs no third-party package.

Commands:
  create --input OUTLINE --output FILE         a new presentation from JSON or Markdown
  read   FILE [--format text|json]          the text of every slide, in order
  fill   FILE --input MAP [--output FILE]   replace {{key}} placeholders in slide text
  convert FILE --output FILE.pdf           PDF through LibreOffice, when installed

For --input, "-" reads standard input, the path of an existing file reads that
file, and any other value is the text itself.
"""

import argparse
import datetime as dt
import json
import posixpath
import re
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path
from xml.etree import ElementTree
from xml.sax.saxutils import escape, quoteattr

NS = {
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "p": "http://schemas.openxmlformats.org/presentationml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "rel": "http://schemas.openxmlformats.org/package/2006/relationships",
}
XMLNS = f'xmlns:a="{NS["a"]}" xmlns:r="{NS["r"]}" xmlns:p="{NS["p"]}"'
HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
CT = "application/vnd.openxmlformats-officedocument."

SLIDE_W, SLIDE_H = 12192000, 6858000  # 13.333 x 7.5 inches in EMU
MARGIN = 838200
CONTENT_Y, CONTENT_H = 1825625, 4351338
EMU_PER_INCH = 914400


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


# ---------------------------------------------------------------- the outline


def markdown_slides(text):
    """"#"/"##" headings start slides, "---" separates them; "-" bullets (indent for
    level 2), plain lines, one pipe table and one ![caption](image) per slide."""
    slides = []
    current = None

    def slide():
        nonlocal current
        if current is None:
            current = {"title": "", "bullets": [], "text": [], "notes": []}
            slides.append(current)
        return current

    for line in text.splitlines():
        s = line.strip()
        heading = re.match(r"#{1,6}\s+(.*)", s)
        bullet = re.match(r"(\s*)([-*+]|\d+[.)])\s+(.*)", line)
        note = re.match(r"(?:notes?|speaker notes?)\s*:\s*(.*)", s, re.I)
        image = re.fullmatch(r"!\[([^\]]*)\]\(([^)\s]+)\)", s)
        if not s:
            continue
        if s in ("---", "***", "___"):
            current = None
        elif heading:
            current = None
            slide()["title"] = heading.group(1)
        elif note and current is not None:
            slide()["notes"].append(note.group(1))
        elif bullet:
            level = 1 if len(bullet.group(1).expandtabs(4)) >= 2 else 0
            numbered = bullet.group(2)[0].isdigit()
            slide()["bullets"].append((level, bullet.group(3), numbered))
        elif s.startswith("|"):
            cells = [c.strip() for c in s.strip("|").split("|")]
            if all(re.fullmatch(r":?-{2,}:?", c) for c in cells):
                continue
            table = slide().setdefault("table", {"header": cells, "rows": []})
            if table["header"] is not cells:
                table["rows"].append(cells)
        elif image:
            slide()["image"] = {"path": image.group(2), "caption": image.group(1)}
        else:
            slide()["text"].append(s)
    result = []
    for index, s in enumerate(slides):
        out = {"title": s["title"]}
        if s["notes"]:
            out["notes"] = "\n".join(s["notes"])
        only_text = not s["bullets"] and "table" not in s and "image" not in s
        if index == 0 and only_text and len(s["text"]) <= 2:
            out.update(layout="title", subtitle="\n".join(s["text"]))
        else:
            out["text"] = s["text"]
            out["bullets"] = s["bullets"]
            for key in ("table", "image"):
                if key in s:
                    out[key] = s[key]
        result.append(out)
    return result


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
            data = {"slides": data}
        if not isinstance(data, dict) or not isinstance(data.get("slides"), list):
            raise OutlineError('the outline must be an object with a "slides" list')
    else:
        data = {"slides": markdown_slides(text)}
    if not data["slides"]:
        raise OutlineError("the outline has no slides")
    for slide in data["slides"]:
        if not isinstance(slide, dict):
            raise OutlineError(f"a slide must be an object, got {slide!r}")
    return data


def bullet_items(value, numbered=False):
    """JSON bullets: text items, a nested list gives level-2 items; (level, text,
    numbered) triples pass."""
    items = []
    for item in value or []:
        if isinstance(item, tuple):
            items.append(item if len(item) == 3 else (item[0], item[1], numbered))
        elif isinstance(item, list):
            items.extend((1, str(sub), numbered) for sub in item)
        else:
            items.append((0, str(item), numbered))
    return items


# ---------------------------------------------------------------- writing


INLINE = re.compile(r"(\*\*[^*]+\*\*|(?<![\w*])\*[^*\s][^*]*\*(?!\w)|`[^`]+`)")


def run(text, size=None, bold=False, italic=False, code=False):
    attrs = ' lang="en-US" dirty="0"'
    if size:
        attrs += f' sz="{size}"'
    if bold:
        attrs += ' b="1"'
    if italic:
        attrs += ' i="1"'
    font = '<a:latin typeface="Consolas"/>' if code else ""
    return f"<a:r><a:rPr{attrs}>{font}</a:rPr><a:t>{escape(text)}</a:t></a:r>"


def runs(text, size=None, bold=False):
    """**bold**, *italic* and `code` as runs; the marks themselves are not shown."""
    out = []
    for part in INLINE.split(text):
        if not part:
            continue
        if part.startswith("**") and part.endswith("**") and len(part) > 4:
            out.append(run(part[2:-2], size, bold=True))
        elif part.startswith("`") and part.endswith("`") and len(part) > 2:
            out.append(run(part[1:-1], size, bold, code=True))
        elif part.startswith("*") and part.endswith("*") and len(part) > 2:
            out.append(run(part[1:-1], size, bold, italic=True))
        else:
            out.append(run(part, size, bold))
    return "".join(out)


def paragraph(text, level=0, bullet=True, size=None, bold=False, numbered=False, align=None):
    ppr = f'<a:pPr lvl="{level}"/>' if level else ""
    if numbered:
        ppr = (f'<a:pPr marL="{457200 + level * 457200}" lvl="{level}" indent="-457200">'
               '<a:buFont typeface="+mj-lt"/><a:buAutoNum type="arabicPeriod"/></a:pPr>')
    if not bullet:
        algn = f' algn="{align}"' if align else ""
        ppr = f'<a:pPr marL="0" indent="0"{algn}><a:buNone/></a:pPr>'
    body = runs(text, size, bold) if text else ""
    return f'<a:p>{ppr}{body}<a:endParaRPr lang="en-US" dirty="0"/></a:p>'


def xfrm(x, y, w, h, tag="a:xfrm"):
    return f'<{tag}><a:off x="{x}" y="{y}"/><a:ext cx="{w}" cy="{h}"/></{tag}>'


def placeholder(shape_id, name, ph, paragraphs, box=None):
    sppr = f"<p:spPr>{xfrm(*box)}</p:spPr>" if box else "<p:spPr/>"
    return (f'<p:sp><p:nvSpPr><p:cNvPr id="{shape_id}" name={quoteattr(name)}/>'
            f'<p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr>{ph}</p:nvPr></p:nvSpPr>'
            f"{sppr}<p:txBody><a:bodyPr><a:normAutofit/></a:bodyPr><a:lstStyle/>"
            f'{"".join(paragraphs) or paragraph("")}</p:txBody></p:sp>')


def table_frame(shape_id, table, box):
    header = [str(c) for c in table.get("header", [])]
    rows = [[str(c) for c in r] for r in table.get("rows", [])]
    width = max([len(header)] + [len(r) for r in rows] + [0])
    if width == 0:
        raise OutlineError("a table needs a header or rows")
    x, y, w, _ = box
    col_w = w // width
    row_h = 370840
    line = ('<a:{0} w="12700"><a:solidFill><a:srgbClr val="8C8C8C"/></a:solidFill></a:{0}>')
    borders = "".join(line.format(side) for side in ("lnL", "lnR", "lnT", "lnB"))
    trs = []
    all_rows = ([header] if header else []) + rows
    for index, row in enumerate(all_rows):
        is_header = bool(header) and index == 0
        fill = '<a:solidFill><a:srgbClr val="DDE4EE"/></a:solidFill>' if is_header else ""
        cells = "".join(
            f"<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>"
            f"{paragraph(value, bullet=False, size=1400, bold=is_header)}</a:txBody>"
            f"<a:tcPr>{borders}{fill}</a:tcPr></a:tc>"
            for value in (row + [""] * width)[:width])
        trs.append(f'<a:tr h="{row_h}">{cells}</a:tr>')
    grid = "".join(f'<a:gridCol w="{col_w}"/>' for _ in range(width))
    return (f'<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="{shape_id}" name="Table {shape_id}"/>'
            f'<p:cNvGraphicFramePr><a:graphicFrameLocks noGrp="1"/></p:cNvGraphicFramePr><p:nvPr/>'
            f"</p:nvGraphicFramePr>{xfrm(x, y, col_w * width, row_h * len(all_rows), 'p:xfrm')}"
            f'<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table">'
            f'<a:tbl><a:tblPr firstRow="{1 if header else 0}" bandRow="1"/><a:tblGrid>{grid}</a:tblGrid>'
            f'{"".join(trs)}</a:tbl></a:graphicData></a:graphic></p:graphicFrame>')


def image_size(data):
    """Pixel width and height of PNG, JPEG or GIF data."""
    if data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) >= 24:
        return struct.unpack(">II", data[16:24])
    if data[:6] in (b"GIF87a", b"GIF89a"):
        return struct.unpack("<HH", data[6:10])
    if data[:2] == b"\xff\xd8":
        i = 2
        while i + 9 < len(data):
            if data[i] != 0xFF:
                i += 1
                continue
            marker = data[i + 1]
            if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7:
                i += 2
                continue
            length = struct.unpack(">H", data[i + 2:i + 4])[0]
            if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
                h, w = struct.unpack(">HH", data[i + 5:i + 9])
                return w, h
            i += 2 + length
    raise OutlineError("images must be PNG, JPEG or GIF files")


IMAGE_TYPES = {b"\x89P": "png", b"\xff\xd8": "jpeg", b"GI": "gif"}


def picture(shape_id, rel_id, image, box):
    px_w, px_h = image["size"]
    x, y, w, h = box
    scale = min(w / px_w, h / px_h)
    cx, cy = int(px_w * scale), int(px_h * scale)
    x, y = x + (w - cx) // 2, y + (h - cy) // 2
    descr = quoteattr(str(image.get("caption", "")))
    return (f'<p:pic><p:nvPicPr><p:cNvPr id="{shape_id}" name="Picture {shape_id}" descr={descr}/>'
            f'<p:cNvPicPr><a:picLocks noChangeAspect="1"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>'
            f'<p:blipFill><a:blip r:embed="{rel_id}"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>'
            f'<p:spPr>{xfrm(x, y, cx, cy)}<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic>')


def shape_tree(shapes):
    return ('<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/>'
            '</p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/>'
            '<a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>'
            + "".join(shapes) + "</p:spTree></p:cSld>")


def slide_xml(slide, media):
    """The slide part and its relationships; `media` collects (name, bytes)."""
    rels = ['<Relationship Id="rId1" Type="' + REL + 'slideLayout" Target="../slideLayouts/slideLayout{}.xml"/>']
    title = str(slide.get("title", ""))
    if slide.get("layout") == "title":
        rels[0] = rels[0].format(1)
        subtitle = [paragraph(line, bullet=False) for line in str(slide.get("subtitle", "")).splitlines()]
        shapes = [placeholder(2, "Title 1", '<p:ph type="ctrTitle"/>', [paragraph(title, bullet=False)]),
                  placeholder(3, "Subtitle 2", '<p:ph type="subTitle" idx="1"/>', subtitle)]
        return shape_tree(shapes), rels
    rels[0] = rels[0].format(2)
    text = slide.get("text") or []
    if isinstance(text, str):
        text = text.splitlines()
    body = [paragraph(str(t), bullet=False) for t in text]
    body += [paragraph(t, level=level, numbered=numbered)
             for level, t, numbered in bullet_items(slide.get("bullets"))]
    body += [paragraph(str(t), level=0, numbered=True) for t in slide.get("numbered") or []]
    parts = (["body"] if body else []) + [k for k in ("table", "image") if slide.get(k)]
    gap = 228600
    width = (SLIDE_W - 2 * MARGIN - gap * (max(len(parts), 1) - 1)) // max(len(parts), 1)
    boxes = {k: (MARGIN + i * (width + gap), CONTENT_Y, width, CONTENT_H) for i, k in enumerate(parts)}
    shapes = [placeholder(2, "Title 1", '<p:ph type="title"/>', [paragraph(title, bullet=False)])]
    if body:
        box = boxes["body"] if len(parts) > 1 else None
        shapes.append(placeholder(3, "Content 2", '<p:ph idx="1"/>', body, box))
    if slide.get("table"):
        if not isinstance(slide["table"], dict):
            raise OutlineError('"table" must be an object with "header" and "rows"')
        shapes.append(table_frame(4, slide["table"], boxes["table"]))
    if slide.get("image"):
        image = slide["image"] if isinstance(slide["image"], dict) else {"path": slide["image"]}
        data = image_data(Path(str(image.get("path", ""))))
        image = dict(image, size=image_size(data))
        name = f"image{len(media) + 1}.{IMAGE_TYPES[data[:2]]}"
        media.append((name, data))
        rels.append(f'<Relationship Id="rId2" Type="{REL}image" Target="../media/{name}"/>')
        x, y, w, h = boxes["image"]
        caption = str(image.get("caption") or "")
        if caption:  # a visible caption line under the picture
            h -= CAPTION_H
            shapes.append(text_box(6, "Caption 6", (x, y + h, w, CAPTION_H),
                                   paragraph(caption, bullet=False, size=1400, align="ctr")))
        shapes.insert(len(shapes) - (1 if caption else 0), picture(5, "rId2", image, (x, y, w, h)))
    return shape_tree(shapes), rels


CAPTION_H = 457200


def text_box(shape_id, name, box, paragraphs):
    return (f'<p:sp><p:nvSpPr><p:cNvPr id="{shape_id}" name={quoteattr(name)}/>'
            f'<p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr><p:spPr>{xfrm(*box)}'
            '<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>'
            f'<p:txBody><a:bodyPr wrap="square"><a:normAutofit/></a:bodyPr><a:lstStyle/>{paragraphs}'
            "</p:txBody></p:sp>")


def image_data(path):
    """PNG, JPEG or GIF bytes of the image, turned upright by its EXIF orientation;
    other formats (WebP, BMP, TIFF) are converted to PNG when Pillow is there."""
    if not path.is_file():
        raise OutlineError(f"image not found: {path}")
    data = path.read_bytes()
    try:
        import io
        from PIL import Image, ImageOps
    except ImportError:
        if data[:2] not in IMAGE_TYPES:
            raise OutlineError(f"{path}: images must be PNG, JPEG or GIF files")
        return data
    try:
        with Image.open(path) as im:
            upright = ImageOps.exif_transpose(im)
            if im.format in ("PNG", "JPEG", "GIF") and upright is im:
                return data
            if upright.mode not in ("RGB", "RGBA", "L", "LA"):
                upright = upright.convert("RGBA")
            buffer = io.BytesIO()
            upright.save(buffer, format="PNG")
            return buffer.getvalue()
    except Exception:
        raise OutlineError(f"cannot read {path} as an image (PNG, JPEG, GIF, WebP, BMP or TIFF)")


TABLE_ROWS_PER_SLIDE = 8


def split_long_tables(slides):
    """A table with more rows than fit is continued on further slides under the
    same title, its header repeated."""
    out = []
    for slide in slides:
        table = slide.get("table")
        rows = table.get("rows") if isinstance(table, dict) else None
        if not isinstance(rows, list) or len(rows) <= TABLE_ROWS_PER_SLIDE:
            out.append(slide)
            continue
        chunks = [rows[i:i + TABLE_ROWS_PER_SLIDE] for i in range(0, len(rows), TABLE_ROWS_PER_SLIDE)]
        out.append(dict(slide, table=dict(table, rows=chunks[0])))
        for chunk in chunks[1:]:
            out.append({"title": f"{slide.get('title', '')} (cont.)",
                        "table": dict(table, rows=chunk)})
    return out


def notes_xml(text):
    paragraphs = "".join(paragraph(line, bullet=False) for line in str(text).splitlines()) or paragraph("")
    shapes = [placeholder(2, "Slide Image Placeholder 1", '<p:ph type="sldImg"/>', []),
              placeholder(3, "Notes Placeholder 2", '<p:ph type="body" idx="1"/>', [paragraphs])]
    return (HEAD + f"<p:notes {XMLNS}>" + shape_tree(shapes)
            + "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:notes>")


def notes_master_xml():
    shapes = [placeholder(2, "Slide Image Placeholder 1", '<p:ph type="sldImg" idx="2"/>', [],
                          (1143000, 685800, 4572000, 2571750)),
              placeholder(3, "Notes Placeholder 2", '<p:ph type="body" idx="1"/>', [],
                          (685800, 3429000, 5486400, 4800600))]
    return (HEAD + f"<p:notesMaster {XMLNS}>" + shape_tree(shapes)
            + '<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" '
              'accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" '
              'folHlink="folHlink"/></p:notesMaster>')


def rels_xml(entries):
    return (HEAD + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + "".join(entries) + "</Relationships>")


THEME = (HEAD + f'<a:theme xmlns:a="{NS["a"]}" name="Quorvan"><a:themeElements>'
         '<a:clrScheme name="Quorvan"><a:dk1><a:srgbClr val="000000"/></a:dk1>'
         '<a:lt1><a:srgbClr val="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="1F2A44"/></a:dk2>'
         '<a:lt2><a:srgbClr val="E7E6E6"/></a:lt2><a:accent1><a:srgbClr val="2F5597"/></a:accent1>'
         '<a:accent2><a:srgbClr val="ED7D31"/></a:accent2><a:accent3><a:srgbClr val="A5A5A5"/></a:accent3>'
         '<a:accent4><a:srgbClr val="FFC000"/></a:accent4><a:accent5><a:srgbClr val="5B9BD5"/></a:accent5>'
         '<a:accent6><a:srgbClr val="70AD47"/></a:accent6><a:hlink><a:srgbClr val="0563C1"/></a:hlink>'
         '<a:folHlink><a:srgbClr val="954F72"/></a:folHlink></a:clrScheme>'
         '<a:fontScheme name="Quorvan"><a:majorFont><a:latin typeface="Calibri Light"/><a:ea typeface=""/>'
         '<a:cs typeface=""/></a:majorFont><a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/>'
         '<a:cs typeface=""/></a:minorFont></a:fontScheme><a:fmtScheme name="Quorvan"><a:fillStyleLst>'
         + '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>' * 3 + '</a:fillStyleLst><a:lnStyleLst>'
         + '<a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>' * 3
         + '</a:lnStyleLst><a:effectStyleLst>' + '<a:effectStyle><a:effectLst/></a:effectStyle>' * 3
         + '</a:effectStyleLst><a:bgFillStyleLst>'
         + '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>' * 3
         + '</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/>'
         '<a:extraClrSchemeLst/></a:theme>')


def level_style(level, size, bullet):
    mar = 228600 + level * 457200
    bu = ('<a:buFont typeface="Arial"/><a:buChar char="\u2022"/>' if bullet else "<a:buNone/>")
    return (f'<a:lvl{level + 1}pPr marL="{mar if bullet else 0}" indent="{-228600 if bullet else 0}">'
            f'<a:spcBef><a:spcPts val="600"/></a:spcBef>{bu}'
            f'<a:defRPr sz="{size}"><a:solidFill><a:schemeClr val="tx1"/></a:solidFill>'
            f'<a:latin typeface="+mn-lt"/></a:defRPr></a:lvl{level + 1}pPr>')


def master_xml():
    title_style = ('<p:titleStyle><a:lvl1pPr algn="l"><a:buNone/><a:defRPr sz="4000" b="0">'
                   '<a:solidFill><a:schemeClr val="tx2"/></a:solidFill><a:latin typeface="+mj-lt"/>'
                   '</a:defRPr></a:lvl1pPr></p:titleStyle>')
    body_style = "<p:bodyStyle>" + "".join(level_style(i, s, True) for i, s in
                                           enumerate((2400, 2000, 1800))) + "</p:bodyStyle>"
    other = "<p:otherStyle>" + level_style(0, 1800, False) + "</p:otherStyle>"
    shapes = [placeholder(2, "Title Placeholder 1", '<p:ph type="title"/>', [],
                          (MARGIN, 365125, SLIDE_W - 2 * MARGIN, 1325563)),
              placeholder(3, "Text Placeholder 2", '<p:ph type="body" idx="1"/>', [],
                          (MARGIN, CONTENT_Y, SLIDE_W - 2 * MARGIN, CONTENT_H))]
    return (HEAD + f"<p:sldMaster {XMLNS}>"
            + shape_tree(shapes).replace("<p:cSld>", '<p:cSld><p:bg><p:bgRef idx="1001">'
                                          '<a:schemeClr val="bg1"/></p:bgRef></p:bg>')
            + '<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" '
              'accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" '
              'folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/>'
              '<p:sldLayoutId id="2147483650" r:id="rId2"/></p:sldLayoutIdLst>'
            + f"<p:txStyles>{title_style}{body_style}{other}</p:txStyles></p:sldMaster>")


def layout_xml(kind):
    if kind == "title":
        shapes = [placeholder(2, "Title 1", '<p:ph type="ctrTitle"/>', [],
                              (1524000, 1122363, 9144000, 2387600)),
                  placeholder(3, "Subtitle 2", '<p:ph type="subTitle" idx="1"/>', [],
                              (1524000, 3602038, 9144000, 1655762))]
        head = '<p:sldLayout {} type="title" preserve="1"><p:cSld name="Title Slide">'
    else:
        shapes = [placeholder(2, "Title 1", '<p:ph type="title"/>', []),
                  placeholder(3, "Content Placeholder 2", '<p:ph idx="1"/>', [])]
        head = '<p:sldLayout {} type="obj" preserve="1"><p:cSld name="Title and Content">'
    tree = shape_tree(shapes).replace("<p:cSld>", "")
    return (HEAD + head.format(XMLNS) + tree
            + "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>")


def cmd_create(args):
    outline = parse_outline(read_input(args.input))
    out = Path(args.output)
    if out.suffix.lower() != ".pptx":
        raise OutlineError(f"the output must end in .pptx: {args.output}")
    slides, media, notes = [], [], {}
    for i, slide in enumerate(split_long_tables(outline["slides"]), start=1):
        tree, rels = slide_xml(slide, media)
        text = slide.get("notes")
        if isinstance(text, list):
            text = "\n".join(map(str, text))
        if text:
            notes[i] = str(text)
            rels.append(f'<Relationship Id="rId3" Type="{REL}notesSlide" '
                        f'Target="../notesSlides/notesSlide{i}.xml"/>')
        slides.append((tree, rels))
    n = len(slides)
    overrides = [("/ppt/presentation.xml", CT + "presentationml.presentation.main+xml"),
                 ("/ppt/slideMasters/slideMaster1.xml", CT + "presentationml.slideMaster+xml"),
                 ("/ppt/slideLayouts/slideLayout1.xml", CT + "presentationml.slideLayout+xml"),
                 ("/ppt/slideLayouts/slideLayout2.xml", CT + "presentationml.slideLayout+xml"),
                 ("/ppt/theme/theme1.xml", CT + "theme+xml"),
                 ("/ppt/presProps.xml", CT + "presentationml.presProps+xml"),
                 ("/ppt/viewProps.xml", CT + "presentationml.viewProps+xml"),
                 ("/ppt/tableStyles.xml", CT + "presentationml.tableStyles+xml"),
                 ("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"),
                 ("/docProps/app.xml", CT + "extended-properties+xml")]
    overrides += [(f"/ppt/slides/slide{i}.xml", CT + "presentationml.slide+xml") for i in range(1, n + 1)]
    if notes:
        overrides += [("/ppt/notesMasters/notesMaster1.xml", CT + "presentationml.notesMaster+xml"),
                      ("/ppt/theme/theme2.xml", CT + "theme+xml")]
        overrides += [(f"/ppt/notesSlides/notesSlide{i}.xml", CT + "presentationml.notesSlide+xml")
                      for i in notes]
    content_types = (HEAD + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                     '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                     '<Default Extension="xml" ContentType="application/xml"/>'
                     '<Default Extension="png" ContentType="image/png"/>'
                     '<Default Extension="jpeg" ContentType="image/jpeg"/>'
                     '<Default Extension="gif" ContentType="image/gif"/>'
                     + "".join(f'<Override PartName="{p}" ContentType="{t}"/>' for p, t in overrides)
                     + "</Types>")
    pres_rels = [f'<Relationship Id="rId1" Type="{REL}slideMaster" Target="slideMasters/slideMaster1.xml"/>',
                 f'<Relationship Id="rId2" Type="{REL}theme" Target="theme/theme1.xml"/>',
                 f'<Relationship Id="rId3" Type="{REL}presProps" Target="presProps.xml"/>',
                 f'<Relationship Id="rId4" Type="{REL}viewProps" Target="viewProps.xml"/>',
                 f'<Relationship Id="rId5" Type="{REL}tableStyles" Target="tableStyles.xml"/>']
    pres_rels += [f'<Relationship Id="rId{5 + i}" Type="{REL}slide" Target="slides/slide{i}.xml"/>'
                  for i in range(1, n + 1)]
    notes_master = ""
    if notes:
        pres_rels.append(f'<Relationship Id="rId{6 + n}" Type="{REL}notesMaster" '
                         'Target="notesMasters/notesMaster1.xml"/>')
        notes_master = f'<p:notesMasterIdLst><p:notesMasterId r:id="rId{6 + n}"/></p:notesMasterIdLst>'
    slide_ids = "".join(f'<p:sldId id="{255 + i}" r:id="rId{5 + i}"/>' for i in range(1, n + 1))
    presentation = (HEAD + f'<p:presentation {XMLNS} saveSubsetFonts="1">'
                    '<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>'
                    f"{notes_master}"
                    f'<p:sldIdLst>{slide_ids}</p:sldIdLst>'
                    f'<p:sldSz cx="{SLIDE_W}" cy="{SLIDE_H}"/><p:notesSz cx="6858000" cy="9144000"/>'
                    "</p:presentation>")
    now = dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    title = escape(str(outline.get("title") or outline["slides"][0].get("title", "")))
    core = (HEAD + '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/'
            'core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/'
            'dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            f"<dc:title>{title}</dc:title><dc:creator>{escape(str(outline.get('author', '')))}</dc:creator>"
            f'<dcterms:created xsi:type="dcterms:W3CDTF">{now}</dcterms:created>'
            f'<dcterms:modified xsi:type="dcterms:W3CDTF">{now}</dcterms:modified></cp:coreProperties>')
    app = (HEAD + '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">'
           f"<Application>Quorvan</Application><Slides>{n}</Slides></Properties>")
    layout_rel = [f'<Relationship Id="rId1" Type="{REL}slideMaster" Target="../slideMasters/slideMaster1.xml"/>']
    parts = [("[Content_Types].xml", content_types),
             ("_rels/.rels", rels_xml([
                 f'<Relationship Id="rId1" Type="{REL}officeDocument" Target="ppt/presentation.xml"/>',
                 '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/'
                 'metadata/core-properties" Target="docProps/core.xml"/>',
                 f'<Relationship Id="rId3" Type="{REL}extended-properties" Target="docProps/app.xml"/>'])),
             ("docProps/core.xml", core), ("docProps/app.xml", app),
             ("ppt/presentation.xml", presentation), ("ppt/_rels/presentation.xml.rels", rels_xml(pres_rels)),
             ("ppt/presProps.xml", HEAD + f"<p:presentationPr {XMLNS}/>"),
             ("ppt/viewProps.xml", HEAD + f"<p:viewPr {XMLNS}/>"),
             ("ppt/tableStyles.xml", HEAD + f'<a:tblStyleLst xmlns:a="{NS["a"]}" '
                                           'def="{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}"/>'),
             ("ppt/theme/theme1.xml", THEME),
             ("ppt/slideMasters/slideMaster1.xml", master_xml()),
             ("ppt/slideMasters/_rels/slideMaster1.xml.rels", rels_xml([
                 f'<Relationship Id="rId1" Type="{REL}slideLayout" Target="../slideLayouts/slideLayout1.xml"/>',
                 f'<Relationship Id="rId2" Type="{REL}slideLayout" Target="../slideLayouts/slideLayout2.xml"/>',
                 f'<Relationship Id="rId3" Type="{REL}theme" Target="../theme/theme1.xml"/>'])),
             ("ppt/slideLayouts/slideLayout1.xml", layout_xml("title")),
             ("ppt/slideLayouts/_rels/slideLayout1.xml.rels", rels_xml(layout_rel)),
             ("ppt/slideLayouts/slideLayout2.xml", layout_xml("content")),
             ("ppt/slideLayouts/_rels/slideLayout2.xml.rels", rels_xml(layout_rel))]
    for i, (tree, rels) in enumerate(slides, start=1):
        parts.append((f"ppt/slides/slide{i}.xml", HEAD + f"<p:sld {XMLNS}>{tree}"
                      "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>"))
        parts.append((f"ppt/slides/_rels/slide{i}.xml.rels", rels_xml(rels)))
    if notes:
        parts += [("ppt/notesMasters/notesMaster1.xml", notes_master_xml()),
                  ("ppt/notesMasters/_rels/notesMaster1.xml.rels", rels_xml([
                      f'<Relationship Id="rId1" Type="{REL}theme" Target="../theme/theme2.xml"/>'])),
                  ("ppt/theme/theme2.xml", THEME)]
        for i, text in notes.items():
            parts += [(f"ppt/notesSlides/notesSlide{i}.xml", notes_xml(text)),
                      (f"ppt/notesSlides/_rels/notesSlide{i}.xml.rels", rels_xml([
                          f'<Relationship Id="rId1" Type="{REL}notesMaster" '
                          'Target="../notesMasters/notesMaster1.xml"/>',
                          f'<Relationship Id="rId2" Type="{REL}slide" Target="../slides/slide{i}.xml"/>']))]

    def produce(temp):
        with zipfile.ZipFile(temp, "w", zipfile.ZIP_DEFLATED) as z:
            for name, text in parts:
                z.writestr(name, text.encode("utf-8"))
            for name, data in media:
                z.writestr(f"ppt/media/{name}", data)
    done = write_atomically(out, produce)
    extra = f", {len(notes)} with notes" if notes else ""
    print(f"Created {done} ({n} slide(s), {len(media)} image(s){extra})")


def write_atomically(out, produce):
    """Calls produce(path) on a temporary file beside out, then renames it over out."""
    out.parent.mkdir(parents=True, exist_ok=True)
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


# ---------------------------------------------------------------- reading


def open_package(path):
    if not Path(path).is_file():
        raise OutlineError(f"file not found: {path}")
    try:
        return zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        raise OutlineError(f"{path} is not a .pptx (zip) file")


def part_rels(z, part):
    folder, name = posixpath.split(part)
    rels_name = posixpath.join(folder, "_rels", name + ".rels")
    if rels_name not in z.namelist():
        return {}
    root = ElementTree.fromstring(z.read(rels_name))
    return {r.get("Id"): posixpath.normpath(posixpath.join(folder, r.get("Target")))
            for r in root.findall("rel:Relationship", NS)}


def slide_parts(z):
    """Slide part names in presentation order."""
    try:
        root = ElementTree.fromstring(z.read("ppt/presentation.xml"))
    except KeyError:
        raise OutlineError("the package has no ppt/presentation.xml")
    rels = part_rels(z, "ppt/presentation.xml")
    ids = root.findall("p:sldIdLst/p:sldId", NS)
    return [rels[s.get(f"{{{NS['r']}}}id")] for s in ids if s.get(f"{{{NS['r']}}}id") in rels]


def para_text(p):
    return "".join(t.text or "" for t in p.iter(f"{{{NS['a']}}}t"))


def slide_notes(z, part):
    for target in part_rels(z, part).values():
        if "/notesSlides/" in target and target in z.namelist():
            root = ElementTree.fromstring(z.read(target))
            for shape in root.iter(f"{{{NS['p']}}}sp"):
                ph = shape.find("p:nvSpPr/p:nvPr/p:ph", NS)
                if ph is not None and ph.get("type") == "body":
                    return "\n".join(para_text(p) for p in shape.iterfind("p:txBody/a:p", NS)).strip()
    return ""


def read_slide(z, part):
    root = ElementTree.fromstring(z.read(part))
    slide = {"title": "", "text": [], "tables": [], "images": [], "notes": slide_notes(z, part)}
    for shape in root.iter():
        tag = shape.tag.rsplit("}", 1)[-1]
        if tag == "sp":
            ph = shape.find("p:nvSpPr/p:nvPr/p:ph", NS)
            paragraphs = [para_text(p) for p in shape.iterfind("p:txBody/a:p", NS)]
            if ph is not None and ph.get("type") in ("title", "ctrTitle"):
                slide["title"] = " ".join(t for t in paragraphs if t)
            else:
                slide["text"] += [t for t in paragraphs if t]
        elif tag == "tbl":
            slide["tables"].append([[" ".join(para_text(p) for p in tc.iterfind(".//a:p", NS)).strip()
                                     for tc in tr.iterfind("a:tc", NS)]
                                    for tr in shape.iterfind("a:tr", NS)])
        elif tag == "pic":
            c_nv = shape.find("p:nvPicPr/p:cNvPr", NS)
            slide["images"].append(c_nv.get("descr") or c_nv.get("name") if c_nv is not None else "")
    return slide


def cmd_read(args):
    with open_package(args.file) as z:
        slides = [read_slide(z, part) for part in slide_parts(z)]
    if args.format == "json":
        print(json.dumps({"slides": slides}, ensure_ascii=False, indent=2))
        return
    lines = []
    for number, s in enumerate(slides, start=1):
        lines.append(f"--- Slide {number}: {s['title']} ---")
        lines += s["text"]
        for table in s["tables"]:
            lines += ["| " + " | ".join(row) + " |" for row in table]
        lines += [f"[image: {name}]" for name in s["images"]]
        if s["notes"]:
            lines.append("[notes] " + s["notes"].replace("\n", "\n        "))
    print("\n".join(lines) if lines else "(no slides)")


# ---------------------------------------------------------------- filling

A_P = re.compile(r"<a:p>.*?</a:p>|<a:p\s[^>]*>.*?</a:p>", re.S)
A_T = re.compile(r"(<a:t(?:\s[^>]*)?>)([^<]*)(</a:t>)")


def fill_paragraph(xml, replacements, counts):
    texts = [m.group(2) for m in A_T.finditer(xml)]
    joined = "".join(texts)
    hits = {old: joined.count(old) for old in replacements if old in joined}
    if not hits:
        return xml
    for old, n in hits.items():
        counts[old] += n
    if all(any(old in t for t in texts) for old in hits) and all(
            sum(t.count(old) for t in texts) == n for old, n in hits.items()):
        def each(m):
            text = m.group(2)
            for old, new in replacements.items():
                text = text.replace(old, new)
            return m.group(1) + text + m.group(3)
        return A_T.sub(each, xml)
    # A placeholder spans several runs: the first run takes the whole text.
    for old, new in replacements.items():
        joined = joined.replace(old, new)
    first = [True]

    def merge(m):
        if first[0]:
            first[0] = False
            return m.group(1) + joined + m.group(3)
        return m.group(1) + m.group(3)
    return A_T.sub(merge, xml)


def cmd_fill(args):
    try:
        mapping = json.loads(read_input(args.input))
    except json.JSONDecodeError as e:
        raise OutlineError(f"the replacement map is not valid JSON: {e}")
    if not isinstance(mapping, dict):
        raise OutlineError("the replacement map must be a JSON object")
    replacements = {escape(k if args.literal or k.startswith("{{") else "{{" + k + "}}"): escape(str(v))
                    for k, v in mapping.items()}
    counts = {old: 0 for old in replacements}
    with open_package(args.file) as z:
        slides = set(slide_parts(z))
        items = [(info, z.read(info.filename)) for info in z.infolist()]
    out = Path(args.output or args.file)
    if out.suffix.lower() != ".pptx":
        raise OutlineError(f"the output must end in .pptx: {out}")

    def produce(temp):
        with zipfile.ZipFile(temp, "w", zipfile.ZIP_DEFLATED) as z:
            for info, data in items:
                if info.filename in slides:
                    xml = data.decode("utf-8")
                    xml = A_P.sub(lambda m: fill_paragraph(m.group(0), replacements, counts), xml)
                    data = xml.encode("utf-8")
                z.writestr(info, data)
    write_atomically(out, produce)
    print(f"Filled {out.resolve()}: {sum(counts.values())} replacement(s)")
    missing = [k for k, old in zip(mapping, replacements) if counts[old] == 0]
    if missing:
        print("Not found: " + ", ".join(missing))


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
    print(f"Wrote {convert_to_pdf(args.file, args.output, 'pptx_tool')}")


def main():
    parser = argparse.ArgumentParser(description="Create, read and fill .pptx presentations.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("create", help="new presentation from JSON or Markdown")
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
    p = sub.add_parser("read", help="print the text of every slide")
    p.add_argument("file")
    p.add_argument("--format", choices=["text", "json"], default="text")
    p = sub.add_parser("fill", help="replace {{key}} placeholders")
    p.add_argument("file")
    p.add_argument("--input", required=True)
    p.add_argument("--output")
    p.add_argument("--literal", action="store_true", help="keys are plain text, not placeholder names")
    p = sub.add_parser("convert", help="PDF through LibreOffice")
    p.add_argument("file")
    p.add_argument("--output", required=True)
    args = parser.parse_args()
    commands = {"create": cmd_create, "read": cmd_read, "fill": cmd_fill, "convert": cmd_convert}
    try:
        commands[args.command](args)
    except KeyboardInterrupt:
        sys.exit(130)
    except Exception as e:  # every failure ends as one line, never a traceback
        reason = " ".join(str(e).split()) or type(e).__name__
        sys.stderr.write(f"pptx_tool: {reason}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
