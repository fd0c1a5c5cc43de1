#!/usr/bin/env python3
"""Create, read and edit Excel workbooks (.xlsx) with openpyxl.

Commands:
  create --input OUTLINE --output FILE               a new workbook from JSON or CSV
  read   FILE [--sheet NAME] [--format csv|json] [--max-rows N] [--values]
  set    FILE --input MAP [--output FILE]          set cells: {"Sheet!B2": 5, "C3": "=B2*2"}
  append FILE --input ROWS [--sheet NAME] [--output FILE]   add rows (JSON list or CSV)

For --input, "-" reads standard input, the path of an existing file reads that
file, and any other value is the text itself. Text that starts with "=" is
written as a formula.
"""

import argparse
import csv
import datetime as dt
import io
import json
import re
import sys
from pathlib import Path

try:
    import openpyxl
    from openpyxl.styles import Font
    from openpyxl.utils import get_column_letter
    from openpyxl.utils.cell import coordinate_from_string
except ImportError:
    sys.stderr.write("xlsx_tool: openpyxl is not installed. Run: uv pip install openpyxl\n")
    sys.exit(3)


class OutlineError(Exception):
    pass


def read_input(value):
    if value == "-":
        return sys.stdin.read()
    if len(value) < 4096 and "\n" not in value:
        path = Path(value)
        if path.is_file():
            return path.read_text(encoding="utf-8-sig")
    return value


NUMBER = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")
DATE = re.compile(r"\d{4}-\d{2}-\d{2}")


def typed(value):
    """CSV text as a number or date where it plainly is one."""
    if not isinstance(value, str):
        return value
    s = value.strip()
    if NUMBER.fullmatch(s) and not (len(s) > 1 and s[0] == "0" and s[1].isdigit()):
        number = float(s)
        return int(number) if number.is_integer() and "." not in s and "e" not in s.lower() else number
    if DATE.fullmatch(s):
        try:
            return dt.date.fromisoformat(s)
        except ValueError:
            return value
    return value


def csv_rows(text):
    return [[typed(c) for c in row] for row in csv.reader(io.StringIO(text)) if row]


def parse_workbook_spec(text):
    s = text.strip()
    if not s:
        raise OutlineError("the outline is empty")
    if s[0] not in "{[":
        rows = csv_rows(s)
        return {"sheets": [{"name": "Sheet1", "header": rows[0] if rows else [], "rows": rows[1:]}]}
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


def write_row(ws, row_index, values, bold=False):
    for col, value in enumerate(values, start=1):
        cell = ws.cell(row=row_index, column=col, value=value)
        if isinstance(value, (dt.date, dt.datetime)):
            cell.number_format = "yyyy-mm-dd"
        if bold:
            cell.font = Font(bold=True)


def fit_columns(ws, widths=None):
    for index, column in enumerate(ws.iter_cols(values_only=True), start=1):
        longest = max((len(str(v)) for v in column if v is not None), default=0)
        ws.column_dimensions[get_column_letter(index)].width = min(60, max(8, longest + 2))
    for letter, width in (widths or {}).items():
        ws.column_dimensions[letter].width = float(width)


def fill_sheet(ws, sheet):
    header = list(sheet.get("header") or [])
    rows = sheet.get("rows") or []
    if not isinstance(rows, list) or any(not isinstance(r, list) for r in rows):
        raise OutlineError(f"sheet '{ws.title}': rows must be a list of lists")
    row_index = 1
    if header:
        write_row(ws, 1, header, bold=True)
        ws.freeze_panes = "A2"
        row_index = 2
    for row in rows:
        write_row(ws, row_index, row)
        row_index += 1
    if header and sheet.get("autofilter", True) and rows:
        ws.auto_filter.ref = ws.dimensions
    fit_columns(ws, sheet.get("widths"))
    return len(rows)


def cmd_create(args):
    outline = parse_workbook_spec(read_input(args.input))
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    parts = []
    for index, sheet in enumerate(outline["sheets"], start=1):
        if not isinstance(sheet, dict):
            raise OutlineError("each sheet must be an object")
        name = str(sheet.get("name") or f"Sheet{index}")[:31]
        ws = wb.create_sheet(title=name)
        parts.append(f"{ws.title}: {fill_sheet(ws, sheet)} row(s)")
    out = save(wb, args.output)
    print(f"Created {out} ({'; '.join(parts)})")


def save(wb, output):
    out = Path(output)
    if out.suffix.lower() not in (".xlsx", ".xlsm"):
        raise OutlineError(f"the output must end in .xlsx: {output}")
    out.parent.mkdir(parents=True, exist_ok=True)
    wb.save(str(out))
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
        if name not in wb.sheetnames:
            raise OutlineError(f"no sheet named '{name}' (sheets: {', '.join(wb.sheetnames)})")
        ws = wb[name]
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


def split_ref(ref, wb):
    if "!" in ref:
        sheet, coord = ref.rsplit("!", 1)
        sheet = sheet.strip("'")
    else:
        sheet, coord = wb.active.title, ref
    try:
        coordinate_from_string(coord.upper())
    except ValueError:
        raise OutlineError(f"not a cell reference: {ref}")
    if sheet not in wb.sheetnames:
        wb.create_sheet(title=sheet[:31])
    return wb[sheet[:31]], coord.upper()


def cmd_set(args):
    mapping = json.loads(read_input(args.input))
    if not isinstance(mapping, dict):
        raise OutlineError('the cell map must be a JSON object like {"Sheet1!B2": 5}')
    wb = open_workbook(args.file)
    for ref, value in mapping.items():
        ws, coord = split_ref(ref, wb)
        ws[coord] = typed(value) if isinstance(value, str) and not value.startswith("=") else value
    out = save(wb, args.output or args.file)
    print(f"Updated {out}: {len(mapping)} cell(s)")


def cmd_append(args):
    text = read_input(args.input).strip()
    rows = json.loads(text) if text[:1] == "[" else csv_rows(text)
    if not isinstance(rows, list) or any(not isinstance(r, list) for r in rows):
        raise OutlineError("rows must be a JSON list of lists or CSV text")
    wb = open_workbook(args.file)
    if args.sheet and args.sheet not in wb.sheetnames:
        raise OutlineError(f"no sheet named '{args.sheet}' (sheets: {', '.join(wb.sheetnames)})")
    ws = wb[args.sheet] if args.sheet else wb.active
    for row in rows:
        ws.append(row)
    if ws.auto_filter.ref:
        ws.auto_filter.ref = ws.dimensions
    out = save(wb, args.output or args.file)
    print(f"Appended {len(rows)} row(s) to {ws.title} in {out}")


def main():
    parser = argparse.ArgumentParser(description="Create, read and edit .xlsx workbooks.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("create", help="new workbook from JSON or CSV")
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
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
    args = parser.parse_args()
    commands = {"create": cmd_create, "read": cmd_read, "set": cmd_set, "append": cmd_append}
    try:
        commands[args.command](args)
    except (OutlineError, ValueError, OSError) as e:
        sys.stderr.write(f"xlsx_tool: {e}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
