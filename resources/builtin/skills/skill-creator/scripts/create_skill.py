#!/usr/bin/env python3
"""Write a new skill folder (SKILL.md, scripts/, references/) into a skills library.

  create_skill.py --input OUTLINE [--library DIR] [--force] [--dry-run]
  create_skill.py --name NAME --description TEXT [--instructions TEXT] [...]

OUTLINE is a JSON object:
  {"name": "weather-report", "description": "...", "instructions": "...",
   "examples": [{"title": "...", "code": "..."}], "license": "...",
   "compatibility": "...", "allowed_tools": ["bash", "read_file"],
   "dependencies": ["pip:requests"], "required_keys": ["WEATHER_API_KEY"],
   "scripts": {"fetch.py": "..."}, "references": {"api.md": "..."}}
For --input, "-" reads standard input, the path of an existing file reads that
file, and any other value is the text itself.

The manifest follows the library's rules: the name is kebab-case (1-64
characters of a-z, 0-9 and "-", no "-" at either end, no "--"), the
description 1-1024 characters, the compatibility at most 500 characters. The
default library is the one that holds this skill.
"""

import argparse
import json
import re
import shutil
import sys
from pathlib import Path

BUILTIN_TOOLS = ["bash", "edit_file_by_lines", "fetch_webpage", "file_create", "grep", "list_dir",
                 "read_file", "search_web"]
REFERENCE_EXTENSIONS = (".md", ".txt", ".rst")


class SkillError(Exception):
    pass


def read_input(value):
    if value == "-":
        return sys.stdin.read()
    if len(value) < 4096 and "\n" not in value:
        path = Path(value)
        if path.is_file():
            return path.read_text(encoding="utf-8")
    return value


# ------------------------------------------------------------ names and rules


def to_kebab_case(name):
    text = re.sub(r"([A-Z])", r"_\1", name).lower()
    return re.sub(r"[_\s]+", "-", text).strip("-")


def to_title(name):
    return " ".join(piece[:1].upper() + piece[1:].lower() for piece in name.split("-"))


def validate_name(name):
    if not name:
        return "name cannot be empty"
    if len(name) > 64:
        return f"name must be 1-64 characters, got {len(name)}"
    if name.startswith("-") or name.endswith("-"):
        return "name cannot start or end with hyphen"
    if "--" in name:
        return "name cannot contain consecutive hyphens"
    bad = sorted({c for c in name if not ("a" <= c <= "z" or "0" <= c <= "9" or c == "-")})
    if bad:
        return "name contains invalid characters: {" + ", ".join(f"'{c}'" for c in bad) + "}"
    return None


def validate_description(text):
    if not text:
        return "description cannot be empty"
    if len(text) > 1024:
        return f"description must be 1-1024 characters, got {len(text)}"
    return None


def validate_compatibility(text):
    if len(text) > 500:
        return f"compatibility must be <= 500 characters, got {len(text)}"
    return None


def safe_file_name(name, what):
    if not name or name in (".", "..") or "/" in name or "\\" in name or "\0" in name:
        raise SkillError(f"invalid {what} file name: {name!r}")
    return name


# ------------------------------------------------------------ YAML


YAML_WORDS = {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~", ""}


def yaml_scalar(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    s = str(value)
    plain = (s == s.strip() and s.lower() not in YAML_WORDS
             and s[0] not in "-?:,[]{}#&*!|>'\"%@`+.0123456789"
             and ": " not in s and " #" not in s and not s.endswith(":")
             and all(c >= " " and c not in "\x7f\x85\u2028\u2029\ufeff" for c in s))
    if plain:
        return s
    quoted = json.dumps(s, ensure_ascii=False)
    for c in "\x7f\x85\u2028\u2029\ufeff":
        quoted = quoted.replace(c, "\\u%04X" % ord(c))
    return quoted


def yaml_block(mapping, indent=0):
    pad = " " * indent
    lines = []
    for key, value in mapping.items():
        if isinstance(value, dict) and value:
            lines.append(f"{pad}{yaml_scalar(key)}:")
            lines.append(yaml_block(value, indent + 2))
        elif isinstance(value, list) and value:
            lines.append(f"{pad}{yaml_scalar(key)}:")
            lines += [f"{pad}- {yaml_scalar(item)}" for item in value]
        else:
            lines.append(f"{pad}{yaml_scalar(key)}: {yaml_scalar(value)}")
    return "\n".join(lines)


# ------------------------------------------------------------ the manifest


def generate_skill_md(name, description, license="", compatibility="", metadata=None,
                      allowed_tools=None, instructions="", examples=None):
    for prefix, message in (("Invalid name: ", validate_name(name)),
                            ("Invalid description: ", validate_description(description)),
                            ("Invalid compatibility: ",
                             validate_compatibility(compatibility) if compatibility else None)):
        if message:
            raise SkillError(prefix + message)
    front = {"name": name, "description": description}
    if license:
        front["license"] = license
    if compatibility:
        front["compatibility"] = compatibility
    if metadata:
        front["metadata"] = metadata
    if allowed_tools:
        front["allowed-tools"] = " ".join(allowed_tools)
    body = [f"# {to_title(name)}", "", description, "", "## Instructions", "",
            instructions or "Add step-by-step instructions here.", "", "## Examples", ""]
    if examples:
        for number, example in enumerate(examples, start=1):
            title = example.get("title") if "title" in example else f"Example {number}"
            body += [f"### {title}", "", "```", example.get("code") or "# Add example here", "```", ""]
    else:
        body += ["### Example 1: Basic usage", "", "```", "# Add example here", "```", ""]
    body += ["## Notes", "", "Add any important notes, edge cases, or limitations here."]
    return "---\n" + yaml_block(front) + "\n---\n\n" + "\n".join(body) + "\n"


def text_list(outline, key):
    value = outline.get(key) or []
    if isinstance(value, str):
        value = value.split()
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise SkillError(f'"{key}" must be a list of texts')
    return [v.strip() for v in value if v.strip()]


def text_map(outline, key):
    value = outline.get(key) or {}
    if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
        raise SkillError(f'"{key}" must map file names to their text')
    return value


def build(outline):
    raw_name = str(outline.get("name") or "")
    name = to_kebab_case(raw_name)
    description = " ".join(str(outline.get("description") or "").split())
    tools = text_list(outline, "allowed_tools")
    unknown = [t for t in tools if t not in BUILTIN_TOOLS]
    if unknown:
        raise SkillError(f"unknown tools {unknown}; the tools are {', '.join(BUILTIN_TOOLS)}")
    scripts = {safe_file_name(k, "script"): v for k, v in text_map(outline, "scripts").items()}
    references = {safe_file_name(k, "reference"): v for k, v in text_map(outline, "references").items()}
    for ref in references:
        if not ref.lower().endswith(REFERENCE_EXTENSIONS):
            raise SkillError(f"reference files must end in .md, .txt or .rst: {ref}")
    examples = outline.get("examples") or []
    if not isinstance(examples, list) or not all(isinstance(e, dict) for e in examples):
        raise SkillError('"examples" must be a list of {"title": ..., "code": ...} objects')
    metadata = {}
    dependencies = sorted(set(text_list(outline, "dependencies")))
    if dependencies:
        metadata["dependencies"] = dependencies
    metadata["execution_mode"] = "playbook" if scripts else "knowledge"
    python_scripts = sorted(s for s in scripts if s.endswith(".py") and s != "__init__.py")
    if python_scripts:
        metadata["entry_script"] = str(outline.get("entry_script") or Path(python_scripts[0]).stem)
    keys = text_list(outline, "required_keys")
    if keys:
        metadata["required_keys"] = keys
    manifest = generate_skill_md(name, description, license=str(outline.get("license") or ""),
                                 compatibility=str(outline.get("compatibility") or ""),
                                 metadata=metadata, allowed_tools=tools,
                                 instructions=str(outline.get("instructions") or "").strip(),
                                 examples=examples)
    return name, manifest, scripts, references


def write(library, name, manifest, scripts, references, force):
    library = Path(library).resolve()
    folder = library / name
    if folder.exists() or folder.is_symlink():
        if not force:
            raise SkillError(f"a skill folder already exists: {folder} (add --force to replace it)")
        if folder.is_symlink() or not folder.is_dir():
            folder.unlink()
        else:
            shutil.rmtree(folder)
    folder.mkdir(parents=True)
    (folder / "SKILL.md").write_text(manifest, encoding="utf-8")
    written = ["SKILL.md"]
    for sub, files in (("scripts", scripts), ("references", references)):
        for file_name, text in sorted(files.items()):
            target = folder / sub / file_name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text, encoding="utf-8")
            written.append(f"{sub}/{file_name}")
    return folder, written


def main():
    parser = argparse.ArgumentParser(description="Write a new skill folder into a skills library.")
    parser.add_argument("--input", help="JSON outline (see the module help)")
    parser.add_argument("--name")
    parser.add_argument("--description")
    parser.add_argument("--instructions")
    parser.add_argument("--library", default=str(Path(__file__).resolve().parents[2]),
                        help="the skills folder (default: the library holding this skill)")
    parser.add_argument("--force", action="store_true", help="replace an existing folder")
    parser.add_argument("--dry-run", action="store_true", help="print the manifest, write nothing")
    args = parser.parse_args()
    try:
        outline = {}
        if args.input:
            outline = json.loads(read_input(args.input))
            if not isinstance(outline, dict):
                raise SkillError("the outline must be a JSON object")
        for key in ("name", "description", "instructions"):
            if getattr(args, key):
                outline[key] = getattr(args, key)
        name, manifest, scripts, references = build(outline)
        if args.dry_run:
            print(manifest, end="")
            return
        folder, written = write(args.library, name, manifest, scripts, references, args.force)
        print(f"Created skill '{name}' (skill name {name.replace('-', '_')}) at {folder}")
        print("Files: " + ", ".join(written))
    except (SkillError, ValueError, OSError) as e:
        sys.stderr.write(f"create_skill: {e}\n")
        sys.exit(2)


if __name__ == "__main__":
    main()
