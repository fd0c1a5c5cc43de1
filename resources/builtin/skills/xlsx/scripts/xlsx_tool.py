#!/usr/bin/env python3
"""Create, read and edit Excel workbooks (.xlsx) with openpyxl.

Commands:
  create --input OUTLINE --output FILE [CSV options]    a new workbook from JSON or CSV
  read   FILE [--sheet NAME] [--format csv|json] [--max-rows N] [--values]
  set    FILE --input MAP [--output FILE]          set cells: {"Sheet!B2": 5, "C3": "=B2*2"}
  append FILE --input ROWS [--sheet NAME] [--output FILE] [CSV options]   add rows
  sheets FILE [--rename OLD=NEW] [--delete NAME] [--output FILE]   list, rename, delete sheets

CSV options: --encoding (default: UTF-8, else GB18030, else Windows-1252),
--delimiter (default: sniffed among , ; tab |), --text-columns A,C (kept as
text), --formats C=percent,D=currency (also thousands, integer, date or an
Excel format code).

For --input, "-" reads standard input, the path of an existing file reads that
file, and any other value is the text itself; a value that looks like a file
name but names no file is an error. In JSON, text that starts with "=" is a
formula; in CSV it stays text, so a cell from a download cannot run a formula.
"""

import argparse
import csv
import datetime as dt
import io
import json
import os
import re
import sys
import tempfile
from pathlib import Path

TOOL = "xlsx_tool"

try:
    import openpyxl
    from openpyxl.styles import Font
    from openpyxl.utils import column_index_from_string, get_column_letter
    from openpyxl.utils.cell import coordinate_from_string
except ImportError:
    sys.stderr.write(f"{TOOL}: openpyxl is not installed. Run: uv pip install openpyxl\n")
    sys.exit(3)


class OutlineError(Exception):
    pass


FILE_LIKE = re.compile(r"[^\s]*[/\\][^\s]*|[^\s/\\]+\.[A-Za-z]{1,5}")


def decode(data, encoding=None):
    if encoding:
        try:
            return data.decode(encoding)
        except LookupError:
            raise OutlineError(f"unknown encoding: {encoding}")
        except UnicodeDecodeError as e:
            raise OutlineError(f"the input is not {encoding}: {e.reason} at byte {e.start}")
    for candidate in ("utf-8-sig", "gb18030"):
        try:
            return data.decode(candidate)
        except UnicodeDecodeError:
            continue
    return data.decode("cp1252", errors="replace")


def read_input(value, encoding=None):
    """Standard input for "-", a file's text for an existing path, else the text itself."""
    if value == "-":
        return decode(sys.stdin.buffer.read(), encoding)
    if len(value) < 4096 and "\n" not in value:
        path = Path(value)
        if path.is_file():
            return decode(path.read_bytes(), encoding)
        if FILE_LIKE.fullmatch(value.strip()) and not value.lstrip().startswith(("{", "[", "=")):
            raise OutlineError(f"input file not found: {value}")
    return value


NUMBER = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")
GROUPED = re.compile(r"[-+]?\d{1,3}(,\d{3})+(\.\d+)?")
GROUPED_EU = re.compile(r"[-+]?\d{1,3}(\.\d{3})+(,\d+)?|[-+]?\d+,\d+")
CURRENCY = {"$": '"$"', "\u00a5": '"\u00a5"', "\uffe5": '"\u00a5"', "\u20ac": '"\u20ac"',
            "\u00a3": '"\u00a3"'}
DATE = re.compile(r"\d{4}-\d{2}-\d{2}")
FORMATS = {"percent": "0.00%", "currency": '"$"#,##0.00', "thousands": "#,##0.00",
           "integer": "#,##0", "date": "yyyy-mm-dd", "text": "@"}


def decimals(text):
    return len(text.rsplit(".", 1)[1]) if "." in text else 0


def plain_number(s):
    """A number whose digits Excel keeps exactly; long digit strings (ID, card and
    account numbers) and numbers with leading zeros are not numbers here."""
    if not NUMBER.fullmatch(s):
        return None
    digits = s.lstrip("+-")
    if len(digits) > 1 and digits[0] == "0" and digits[1].isdigit():
        return None
    if sum(c.isdigit() for c in digits.split("e")[0].split("E")[0]) > 15:
        return None
    number = float(s)
    return int(s) if re.fullmatch(r"[-+]?\d+", s) else number


def typed(value, decimal_comma=False):
    """Text as (value, number format): numbers, 12.5%, 1,234.50, $9.99 and dates
    where the text plainly is one; everything else stays text."""
    if not isinstance(value, str):
        if isinstance(value, int) and not isinstance(value, bool) and abs(value) >= 10 ** 15:
            return str(value), "@"  # beyond Excel's 15 significant digits
        return value, None
    s = value.strip()
    if not s:
        return value, None
    symbol = ""
    if s[0] in CURRENCY:
        symbol, s = s[0], s[1:].strip()
    elif s[-1] in CURRENCY and len(s) > 1:
        symbol, s = s[-1], s[:-1].strip()
    percent = s.endswith("%") and not symbol
    if percent:
        s = s[:-1].strip()
    number, fmt = plain_number(s), None
    if number is not None and (symbol or percent):
        fmt = "0" + ("." + "0" * decimals(s) if decimals(s) else "")
    if number is None and (GROUPED_EU if decimal_comma else GROUPED).fullmatch(s):
        sep, point = (".", ",") if decimal_comma else (",", ".")
        canonical = s.replace(sep, "").replace(point, ".")
        number = plain_number(canonical)
        places = decimals(canonical)
        fmt = "#,##0" + ("." + "0" * places if places else "")
    if number is None:
        if not symbol and not percent and DATE.fullmatch(s):
            try:
                return dt.date.fromisoformat(s), "yyyy-mm-dd"
            except ValueError:
                return value, None
        return value, None
    if percent:
        places = decimals(str(number)) if isinstance(number, float) else 0
        return number / 100, "0" + ("." + "0" * places if places else "") + "%"
    if symbol:
        body = fmt if "#" in fmt else "#,##0" + fmt[1:]
        return number, CURRENCY[symbol] + body
    return number, fmt


def sniff_delimiter(text, given):
    if given:
        return {"tab": "\t", "\\t": "\t"}.get(given, given)
    sample = "\n".join(text.splitlines()[:20])
    try:
        return csv.Sniffer().sniff(sample, delimiters=",;\t|").delimiter
    except csv.Error:
        return ","


def column_set(spec):
    """"A,C" or "1,3" as 1-based column numbers."""
    out = set()
    for part in filter(None, (p.strip() for p in (spec or "").split(","))):
        try:
            out.add(int(part) if part.isdigit() else column_index_from_string(part.upper()))
        except ValueError:
            raise OutlineError(f"not a column: {part} (use letters like A,C)")
    return out


def format_map(spec):
    """{"C": "percent"} or "C=percent,D=0.0" as {column number: Excel format}."""
    if not spec:
        return {}
    if isinstance(spec, str):
        spec = dict(p.split("=", 1) for p in spec.split(",") if "=" in p)
    if not isinstance(spec, dict):
        raise OutlineError('formats must map columns to formats, like {"C": "percent"}')
    return {next(iter(column_set(str(col)))): FORMATS.get(str(fmt).lower(), str(fmt))
            for col, fmt in spec.items()}


class CsvOptions:
    def __init__(self, args):
        self.delimiter = getattr(args, "delimiter", None)
        self.text_columns = column_set(getattr(args, "text_columns", None))
        self.formats = format_map(getattr(args, "formats", None))


def csv_rows(text, options):
    """CSV text as rows of (value, format, is_csv) cells."""
    delimiter = sniff_delimiter(text, options.delimiter)
    rows = []
    for row in csv.reader(io.StringIO(text), delimiter=delimiter):
        if not row:
            continue
        rows.append([("", None) if c == "" else
                     (c, "@") if i in options.text_columns else
                     literal(*typed(c, decimal_comma=delimiter == ";"))
                     for i, c in enumerate(row, start=1)])
    return rows


class Literal(str):
    """Text that is written as text even when it starts with "=" (CSV cells)."""


def literal(value, fmt):
    if isinstance(value, str) and value[:1] in ("=", "+", "-", "@") and fmt is None:
        return Literal(value), "@"
    return value, fmt


def parse_workbook_spec(text, options):
    s = text.strip()
    if not s:
        raise OutlineError("the outline is empty")
    if s[0] not in "{[":
        rows = csv_rows(s, options)
        return {"sheets": [{"name": "Sheet1", "header": rows[0] if rows else [], "rows": rows[1:],
                            "_cells": True}]}
    try:
        data = json.loads(s)
    except json.JSONDecodeError as e:
        raise OutlineError(f"the outline is not valid JSON: {e}")
    if isinstance(data, list):
        data = {"sheets": [{"name": "Sheet1", "rows": data}]}
    if isinstance(data, dict) and "sheets" not in data and ("rows" in data or "header" in data):
        data = {"sheets": [data]}
    if not isinstance(data, dict) or not isinstance(data.get("sheets"), list) or not data["sheets"]:
        raise OutlineError('the outline must hold a non-empty "sheets" list')
    return data


def put(ws, row, col, value, fmt=None, bold=False):
    """Writes one cell; a Literal stays text, other "=" text is a formula."""
    if isinstance(value, (list, dict)):
        raise OutlineError(f"cell {get_column_letter(col)}{row} of '{ws.title}': "
                           f"a cell holds one value, not {type(value).__name__}")
    cell = ws.cell(row=row, column=col)
    cell.value = str(value) if isinstance(value, Literal) else value
    if isinstance(value, Literal):
        cell.data_type = "s"
    if fmt:
        cell.number_format = fmt
    elif isinstance(value, (dt.date, dt.datetime)):
        cell.number_format = "yyyy-mm-dd"
    if bold:
        cell.font = Font(bold=True)


def write_row(ws, row_index, values, bold=False, formats=None, text_columns=(), cells=False):
    """values are JSON values as given, or (value, format) pairs from CSV when cells is true."""
    for col, item in enumerate(values, start=1):
        value, fmt = item if cells else (item, None)
        if not cells and not bold:
            if col in text_columns and value is not None:
                value = Literal(value) if isinstance(value, str) else str(value)
                fmt = "@"
            elif isinstance(value, int) and not isinstance(value, bool):
                value, fmt = typed(value)
        if formats and col in formats and not bold and not isinstance(value, str):
            fmt = formats[col]
        put(ws, row_index, col, value, fmt, bold)


def fit_columns(ws, widths=None):
    for index, column in enumerate(ws.iter_cols(values_only=True), start=1):
        longest = max((len(str(v)) for v in column if v is not None), default=0)
        ws.column_dimensions[get_column_letter(index)].width = min(60, max(8, longest + 2))
    for letter, width in (widths or {}).items():
        ws.column_dimensions[letter].width = float(width)


def fill_sheet(ws, sheet, options):
    header = list(sheet.get("header") or [])
    rows = sheet.get("rows") or []
    if not isinstance(rows, list) or any(not isinstance(r, list) for r in rows):
        raise OutlineError(f"sheet '{ws.title}': rows must be a list of lists")
    cells = bool(sheet.get("_cells"))
    formats = dict(options.formats)
    formats.update(format_map(sheet.get("formats")))
    text_columns = options.text_columns | column_set(",".join(map(str, sheet.get("text_columns") or [])))
    row_index = 1
    if header:
        write_row(ws, 1, [h[0] for h in header] if cells else header, bold=True)
        ws.freeze_panes = "A2"
        row_index = 2
    for row in rows:
        write_row(ws, row_index, row, formats=formats, text_columns=text_columns, cells=cells)
        row_index += 1
    if header and sheet.get("autofilter", True) and rows:
        ws.auto_filter.ref = ws.dimensions
    fit_columns(ws, sheet.get("widths"))
    return len(rows)


def cmd_create(args):
    options = CsvOptions(args)
    outline = parse_workbook_spec(read_input(args.input, args.encoding), options)
    out = checked_output(args.output)
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    parts = []
    for index, sheet in enumerate(outline["sheets"], start=1):
        if not isinstance(sheet, dict):
            raise OutlineError("each sheet must be an object")
        name = sheet_title(sheet.get("name") or f"Sheet{index}")
        if find_sheet(wb, name):
            raise OutlineError(f"two sheets are named '{name}' (names ignore capitals)")
        ws = wb.create_sheet(title=name)
        parts.append(f"{ws.title}: {fill_sheet(ws, sheet, options)} row(s)")
    done = save(wb, out)
    print(f"Created {done} ({'; '.join(parts)})")


def sheet_title(name):
    name = str(name).strip()
    bad = set(name) & set("[]:*?/\\")
    if bad or not name:
        raise OutlineError(f"not a sheet name: '{name}' (no [ ] : * ? / \\ and not empty)")
    return name[:31]


def find_sheet(wb, name):
    """The sheet with this name, capitals ignored as Excel does, or None."""
    for title in wb.sheetnames:
        if title.casefold() == str(name).casefold():
            return wb[title]
    return None


def checked_output(output):
    out = Path(output)
    if out.suffix.lower() not in (".xlsx", ".xlsm"):
        raise OutlineError(f"the output must end in .xlsx: {output}")
    return out


def save(wb, out):
    """Writes to a temporary file beside out, then renames it over out."""
    out = checked_output(out)
    out.parent.mkdir(parents=True, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix="." + out.name + ".", suffix=".part", dir=str(out.parent))
    os.close(fd)
    try:
        wb.save(temp)
        os.replace(temp, out)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise
    return out.resolve()


def open_workbook(path, values=False):
    if not Path(path).is_file():
        raise OutlineError(f"file not found: {path}")
    try:
        return openpyxl.load_workbook(path, data_only=values)
    except Exception as e:  # openpyxl raises several kinds for a broken package
        raise OutlineError(f"cannot open {path} as a workbook: {e}")


def cell_text(value):
    if value is None:
        return ""
    if isinstance(value, dt.datetime):
        return value.isoformat(sep=" ") if value.time() != dt.time() else value.date().isoformat()
    if isinstance(value, dt.date):
        return value.isoformat()
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def cmd_read(args):
    wb = open_workbook(args.file, values=args.values)
    names = [args.sheet] if args.sheet else wb.sheetnames
    result = {}
    for name in names:
        ws = find_sheet(wb, name)
        if ws is None:
            raise OutlineError(f"no sheet named '{name}' (sheets: {', '.join(wb.sheetnames)})")
        name = ws.title
        rows = []
        for row in ws.iter_rows(values_only=True):
            if args.max_rows and len(rows) >= args.max_rows:
                break
            rows.append([v if isinstance(v, (int, float)) and args.format == "json" else cell_text(v)
                         for v in row])
        while rows and all(v == "" for v in rows[-1]):
            rows.pop()
        result[name] = {"dimensions": ws.dimensions, "max_row": ws.max_row,
                        "max_column": ws.max_column, "rows": rows}
    if args.format == "json":
        print(json.dumps(result, ensure_ascii=False, indent=2))
        return
    out = io.StringIO()
    for name, sheet in result.items():
        out.write(f"## Sheet: {name} ({sheet['max_row']} rows x {sheet['max_column']} columns)\n")
        csv.writer(out, lineterminator="\n").writerows(sheet["rows"])
        if args.max_rows and sheet["max_row"] > args.max_rows:
            out.write(f"... ({sheet['max_row'] - args.max_rows} more rows)\n")
    sys.stdout.write(out.getvalue())


CELL = re.compile(r"\$?([A-Za-z]{1,3})\$?(\d+)")


def split_ref(ref, wb, create):
    if "!" in ref:
        sheet, coord = ref.rsplit("!", 1)
        sheet = sheet.strip().strip("'")
    else:
        sheet, coord = wb.active.title, ref
    coord = coord.strip()
    m = CELL.fullmatch(coord)
    if not m or int(m.group(2)) < 1 or column_index_from_string(m.group(1).upper()) > 16384:
        hint = " (give each cell on its own, like A1 and B2)" if ":" in coord else ""
        raise OutlineError(f"not a cell reference: {ref}{hint}")
    ws = find_sheet(wb, sheet)
    if ws is None:
        if not create:
            raise OutlineError(f"no sheet named '{sheet}' (sheets: {', '.join(wb.sheetnames)})")
        ws = wb.create_sheet(title=sheet_title(sheet))
    return ws, (m.group(1) + m.group(2)).upper()


def cmd_set(args):
    try:
        mapping = json.loads(read_input(args.input))
    except json.JSONDecodeError as e:
        raise OutlineError(f"the cell map is not valid JSON: {e}")
    if not isinstance(mapping, dict):
        raise OutlineError('the cell map must be a JSON object like {"Sheet1!B2": 5}')
    wb = open_workbook(args.file)
    # every reference is checked before any cell changes
    targets = [(split_ref(ref, wb, create=True), value) for ref, value in mapping.items()]
    for (ws, coord), value in targets:
        value, fmt = typed(value)
        col, row = coordinate_from_string(coord)
        put(ws, row, column_index_from_string(col), value, fmt)
    out = save(wb, args.output or args.file)
    print(f"Updated {out}: {len(mapping)} cell(s)")


def cmd_append(args):
    options = CsvOptions(args)
    text = read_input(args.input, args.encoding).strip()
    cells = text[:1] != "["
    if cells:
        rows = csv_rows(text, options)
    else:
        try:
            rows = json.loads(text)
        except json.JSONDecodeError as e:
            raise OutlineError(f"the rows are not valid JSON: {e}")
    if not isinstance(rows, list) or any(not isinstance(r, list) for r in rows):
        raise OutlineError("rows must be a JSON list of lists or CSV text")
    wb = open_workbook(args.file)
    ws = find_sheet(wb, args.sheet) if args.sheet else wb.active
    if ws is None:
        raise OutlineError(f"no sheet named '{args.sheet}' (sheets: {', '.join(wb.sheetnames)})")
    start = ws.max_row + 1 if ws.max_row > 1 or ws.cell(1, 1).value is not None else 1
    for offset, row in enumerate(rows):
        write_row(ws, start + offset, row, formats=options.formats,
                  text_columns=options.text_columns, cells=cells)
    if ws.auto_filter.ref:
        ws.auto_filter.ref = ws.dimensions
    out = save(wb, args.output or args.file)
    print(f"Appended {len(rows)} row(s) to {ws.title} in {out}")


def cmd_sheets(args):
    wb = open_workbook(args.file)
    changed = []
    for spec in args.rename or []:
        if "=" not in spec:
            raise OutlineError(f"--rename takes OLD=NEW, got '{spec}'")
        old, new = (p.strip() for p in spec.split("=", 1))
        ws = find_sheet(wb, old)
        if ws is None:
            raise OutlineError(f"no sheet named '{old}' (sheets: {', '.join(wb.sheetnames)})")
        other = find_sheet(wb, new)
        if other is not None and other is not ws:
            raise OutlineError(f"a sheet named '{other.title}' already exists")
        ws.title = sheet_title(new)
        changed.append(f"renamed {old} to {ws.title}")
    for name in args.delete or []:
        ws = find_sheet(wb, name)
        if ws is None:
            raise OutlineError(f"no sheet named '{name}' (sheets: {', '.join(wb.sheetnames)})")
        if len(wb.sheetnames) == 1:
            raise OutlineError("a workbook keeps at least one sheet")
        wb.remove(ws)
        changed.append(f"deleted {ws.title}")
    if changed:
        out = save(wb, args.output or args.file)
        print(f"Updated {out}: " + "; ".join(changed))
    for ws in wb.worksheets:
        print(f"{ws.title}\t{ws.max_row} rows x {ws.max_column} columns")


def add_csv_options(p):
    p.add_argument("--encoding", help="text encoding of CSV input (default: detected)")
    p.add_argument("--delimiter", help="CSV field separator (default: sniffed)")
    p.add_argument("--text-columns", help="columns kept as text, like A,C")
    p.add_argument("--formats", help="number formats, like C=percent,D=currency")


def main():
    parser = argparse.ArgumentParser(description="Create, read and edit .xlsx workbooks.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("create", help="new workbook from JSON or CSV")
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
    add_csv_options(p)
    p = sub.add_parser("read", help="print the cells of every sheet")
    p.add_argument("file")
    p.add_argument("--sheet")
    p.add_argument("--format", choices=["csv", "json"], default="csv")
    p.add_argument("--max-rows", type=int, default=0)
    p.add_argument("--values", action="store_true", help="cached formula results instead of formulas")
    p = sub.add_parser("set", help="set cells from a JSON map")
    p.add_argument("file")
    p.add_argument("--input", required=True)
    p.add_argument("--output")
    p = sub.add_parser("append", help="append rows to a sheet")
    p.add_argument("file")
    p.add_argument("--input", required=True)
    p.add_argument("--sheet")
    p.add_argument("--output")
    add_csv_options(p)
    p = sub.add_parser("sheets", help="list, rename or delete sheets")
    p.add_argument("file")
    p.add_argument("--rename", action="append", metavar="OLD=NEW")
    p.add_argument("--delete", action="append", metavar="NAME")
    p.add_argument("--output")
    args = parser.parse_args()
    commands = {"create": cmd_create, "read": cmd_read, "set": cmd_set, "append": cmd_append,
                "sheets": cmd_sheets}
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
