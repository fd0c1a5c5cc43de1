#!/usr/bin/env python3
"""Find, summarise, copy and move files inside one root folder (the workspace).

Commands:
  find    [PATH] [--name GLOB] [--ext .py,.md] [--contains TEXT] [--type f|d]
          [--min-size SIZE] [--max-size SIZE] [--newer DAYS] [--limit N] [--all]
  summary [PATH] [--top N] [--all] [--json]
  copy    SRC [SRC ...] DEST [--overwrite] [--dry-run]
  move    SRC [SRC ...] DEST [--overwrite] [--dry-run]

Every path must lie inside --root (default: the current folder); relative
paths are taken from the root. SIZE takes a unit: 500, 10K, 2M, 1G. Folders
such as .git, node_modules and __pycache__ are skipped unless --all is given.
"""

import argparse
import fnmatch
import json
import os
import re
import shutil
import sys
import time
from pathlib import Path

IGNORED = {".git", ".tox", ".idea", ".venv", ".mypy_cache", ".pytest_cache", "venv",
           "__pycache__", "node_modules"}


class ToolError(Exception):
    pass


def parse_size(text):
    if text is None:
        return None
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMG]?)(?:I?B)?\s*", text, re.IGNORECASE)
    if not m:
        raise ToolError(f"bad size '{text}' (use forms like 500, 10K, 2M)")
    return int(float(m.group(1)) * 1024 ** " KMG".index(m.group(2).upper() or " "))


def human(size):
    for unit in ("B", "KB", "MB", "GB"):
        if size < 1024 or unit == "GB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024


class Root:
    def __init__(self, root):
        self.path = Path(root).resolve()
        if not self.path.is_dir():
            raise ToolError(f"root folder not found: {root}")

    def resolve(self, raw, must_exist=True):
        path = Path(raw).expanduser()
        path = (path if path.is_absolute() else self.path / path).resolve()
        if path != self.path and self.path not in path.parents:
            raise ToolError(f"'{raw}' is outside the workspace {self.path}")
        if must_exist and not path.exists():
            raise ToolError(f"not found: {raw}")
        return path

    def rel(self, path):
        return path.relative_to(self.path).as_posix() or "."


def leads_outside(path, top):
    """True for a symbolic link whose target is not inside top."""
    if not path.is_symlink():
        return False
    try:
        path.resolve().relative_to(top)
        return False
    except (ValueError, OSError, RuntimeError):
        return True


def walk(start, include_all, top):
    """(path, is_dir) for everything under start, ignored folders pruned; links
    that lead out of the workspace are skipped, linked folders never entered."""
    top = Path(top).resolve()
    for folder, dirs, files in os.walk(start):
        base = Path(folder)
        if not include_all:
            dirs[:] = [d for d in dirs if d not in IGNORED]
        dirs[:] = [d for d in dirs if not leads_outside(base / d, top)]
        files = [f for f in files if not leads_outside(base / f, top)]
        dirs.sort()
        for d in dirs:
            yield base / d, True
        for f in sorted(files):
            yield base / f, False


def file_contains(path, needle, limit=20 * 1024 * 1024):
    try:
        if path.stat().st_size > limit:
            return False
        with open(path, "r", encoding="utf-8", errors="ignore") as f:
            return needle.lower() in f.read().lower()
    except OSError:
        return False


def cmd_find(root, args):
    start = root.resolve(args.path)
    exts = {e.strip().lower() if e.strip().startswith(".") else "." + e.strip().lower()
            for e in (args.ext or "").split(",") if e.strip()}
    min_size, max_size = parse_size(args.min_size), parse_size(args.max_size)
    since = time.time() - args.newer * 86400 if args.newer is not None else None
    lines, total = [], 0
    for path, is_dir in walk(start, args.all, root.path):
        if args.type == "f" and is_dir or args.type == "d" and not is_dir:
            continue
        if args.name and not fnmatch.fnmatch(path.name.lower(), args.name.lower()):
            continue
        if exts and (is_dir or path.suffix.lower() not in exts):
            continue
        try:
            st = path.stat()
        except OSError:
            continue
        if not is_dir:
            if min_size is not None and st.st_size < min_size or max_size is not None and st.st_size > max_size:
                continue
            if args.contains and not file_contains(path, args.contains):
                continue
        elif args.contains or min_size is not None or max_size is not None:
            continue
        if since is not None and st.st_mtime < since:
            continue
        total += 1
        if len(lines) < args.limit:
            stamp = time.strftime("%Y-%m-%d %H:%M", time.localtime(st.st_mtime))
            size = "<dir>" if is_dir else human(st.st_size)
            lines.append(f"{root.rel(path)}{'/' if is_dir else ''}\t{size}\t{stamp}")
    print("\n".join(lines) if lines else "No matches.")
    if total > len(lines):
        print(f"... {total - len(lines)} more (raise --limit)")
    elif lines:
        print(f"{total} match(es)")


def cmd_summary(root, args):
    start = root.resolve(args.path)
    files, folders, size = [], 0, 0
    by_ext = {}
    for path, is_dir in walk(start, args.all, root.path):
        if is_dir:
            folders += 1
            continue
        try:
            st = path.stat()
        except OSError:
            continue
        size += st.st_size
        files.append((st.st_size, st.st_mtime, path))
        ext = path.suffix.lower() or "(none)"
        count, total = by_ext.get(ext, (0, 0))
        by_ext[ext] = (count + 1, total + st.st_size)
    largest = sorted(files, key=lambda f: (-f[0], str(f[2])))[:args.top]
    newest = sorted(files, key=lambda f: (-f[1], str(f[2])))[:args.top]
    types = sorted(by_ext.items(), key=lambda kv: (-kv[1][0], kv[0]))
    stamp = lambda t: time.strftime("%Y-%m-%d %H:%M", time.localtime(t))
    if args.json:
        print(json.dumps({
            "folder": root.rel(start), "files": len(files), "folders": folders, "total_bytes": size,
            "by_extension": {e: {"files": c, "bytes": b} for e, (c, b) in types},
            "largest": [{"path": root.rel(p), "bytes": s} for s, _, p in largest],
            "newest": [{"path": root.rel(p), "modified": stamp(m)} for _, m, p in newest],
        }, ensure_ascii=False, indent=2))
        return
    out = [f"Folder: {root.rel(start)}",
           f"{len(files)} file(s) in {folders} sub-folder(s), {human(size)} in total", "", "By type:"]
    out += [f"  {e}: {c} file(s), {human(b)}" for e, (c, b) in types[:args.top]]
    if len(types) > args.top:
        out.append(f"  ... {len(types) - args.top} more type(s)")
    out += ["", "Largest:"] + [f"  {root.rel(p)}  {human(s)}" for s, _, p in largest]
    out += ["", "Most recently changed:"] + [f"  {root.rel(p)}  {stamp(m)}" for _, m, p in newest]
    print("\n".join(out))


def transfer(root, args, move):
    if len(args.paths) < 2:
        raise ToolError("give at least one source and a destination")
    sources = [root.resolve(p) for p in args.paths[:-1]]
    dest = root.resolve(args.paths[-1], must_exist=False)
    into = dest.is_dir() or len(sources) > 1 or args.paths[-1].endswith(("/", os.sep))
    plan = []
    for src in sources:
        target = dest / src.name if into else dest
        if src == root.path:
            raise ToolError("the workspace itself cannot be copied or moved")
        if target == src or src in target.parents:
            raise ToolError(f"cannot put {root.rel(src)} inside itself")
        if target.exists() and not args.overwrite:
            raise ToolError(f"{root.rel(target)} already exists (add --overwrite to replace it)")
        plan.append((src, target))
    verb = "Move" if move else "Copy"
    for src, target in plan:
        line = f"{verb} {root.rel(src)} -> {root.rel(target)}"
        if args.dry_run:
            print("Would " + line[0].lower() + line[1:])
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.exists():
            if target.is_dir() and not target.is_symlink():
                shutil.rmtree(target)
            else:
                target.unlink()
        if move:
            shutil.move(str(src), str(target))
        elif src.is_dir():
            shutil.copytree(src, target, symlinks=True)
        else:
            shutil.copy2(src, target)
        print(line)


def main():
    parser = argparse.ArgumentParser(description="Find, summarise, copy and move workspace files.")
    parser.add_argument("--root", default=".", help="the folder every path must stay inside")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("find", help="search by name, extension, content, size or age")
    p.add_argument("path", nargs="?", default=".")
    p.add_argument("--name", help="glob on the file name, e.g. '*report*'")
    p.add_argument("--ext", help="comma-separated extensions, e.g. .pdf,.docx")
    p.add_argument("--contains", help="text the file must contain (case-insensitive)")
    p.add_argument("--type", choices=["f", "d"])
    p.add_argument("--min-size")
    p.add_argument("--max-size")
    p.add_argument("--newer", type=float, help="changed within this many days")
    p.add_argument("--limit", type=int, default=200)
    p.add_argument("--all", action="store_true", help="also look inside .git, node_modules, ...")
    p = sub.add_parser("summary", help="counts, sizes, types, largest and newest files")
    p.add_argument("path", nargs="?", default=".")
    p.add_argument("--top", type=int, default=10)
    p.add_argument("--all", action="store_true")
    p.add_argument("--json", action="store_true")
    for name in ("copy", "move"):
        p = sub.add_parser(name, help=f"{name} files or folders")
        p.add_argument("paths", nargs="+", metavar="SRC... DEST")
        p.add_argument("--overwrite", action="store_true")
        p.add_argument("--dry-run", action="store_true")
    args = parser.parse_args()
    try:
        root = Root(args.root)
        if args.command == "find":
            cmd_find(root, args)
        elif args.command == "summary":
            cmd_summary(root, args)
        else:
            transfer(root, args, move=args.command == "move")
    except (ToolError, OSError, shutil.Error) as e:
        sys.stderr.write(f"fs_tool: {e}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
