#!/usr/bin/env python3
"""Writes quorvan.1 (man page), quorvan.bash and _quorvan (completions) into
OUT_DIR from the --help texts of the program at PROGRAM and its commands.

usage: help_docs.py PROGRAM OUT_DIR
"""
import datetime
import os
import re
import subprocess
import sys


def help_text(program, words):
    run = subprocess.run([program, *words, "--help"], capture_output=True, text=True,
                         timeout=60, check=False)
    if run.returncode != 0:
        sys.exit(f"help_docs: {' '.join([program, *words])} --help failed: {run.stderr}")
    return run.stdout


def sections(text):
    """The help text's first line, its usage line and its sections, each a
    list of (term, description) pairs."""
    lines = text.splitlines()
    title = lines[0].strip() if lines else ""
    usage, found, current = "", {}, None
    for line in lines[1:]:
        if line.startswith("Usage:"):
            usage = line[len("Usage:"):].strip()
        elif re.match(r"^[A-Z][A-Za-z ]*:$", line):
            current = found.setdefault(line[:-1], [])
        elif current is not None and line.startswith("  ") and line.strip():
            if line.startswith("    ") and current:
                term, desc = current[-1]
                current[-1] = (term, (desc + " " + line.strip()).strip())
                continue
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            current.append((parts[0], parts[1] if len(parts) > 1 else ""))
    return title, usage, found


class Command:
    def __init__(self, program, words):
        self.words = words
        self.title, self.usage, found = sections(help_text(program, words))
        self.options = found.get("Options", [])
        self.positionals = found.get("Positionals", [])
        self.children = [Command(program, words + [name.split()[0]])
                         for name, _ in found.get("Subcommands", [])]

    def flags(self):
        out = []
        for term, _ in self.options:
            head = re.split(r"[ {=]", term, maxsplit=1)[0]
            out += [f for f in head.split(",") if f.startswith("-")]
        return out

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()


def roff(text):
    text = text.replace("\\", "\\\\").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def man_page(root, version):
    date = datetime.date.today().isoformat()
    if "SOURCE_DATE_EPOCH" in os.environ:
        date = datetime.datetime.utcfromtimestamp(int(os.environ["SOURCE_DATE_EPOCH"])).date().isoformat()
    out = [f'.TH QUORVAN 1 "{date}" "quorvan {version}" "User Commands"',
           ".SH NAME", "quorvan \\- " + roff(root.title),
           ".SH SYNOPSIS", ".B quorvan", roff(root.usage.replace("quorvan", "", 1).strip()),
           ".SH DESCRIPTION",
           roff("Quorvan is a personal AI agent that runs on your own computer. "
                "Each command below prints its own help with --help."),
           ".SH OPTIONS"]
    for term, desc in root.options:
        out += [".TP", ".B " + roff(term), roff(desc)]
    out.append(".SH COMMANDS")
    for cmd in list(root.walk())[1:]:
        out += [".SS " + roff(" ".join(["quorvan", *cmd.words])), roff(cmd.title)]
        if cmd.usage:
            out += [".PP", "Usage: " + roff(cmd.usage)]
        for term, desc in cmd.positionals + [o for o in cmd.options if not o[0].startswith("-h,")]:
            out += [".TP", ".B " + roff(term), roff(desc)]
    out += [".SH FILES",
            roff("An installed copy keeps its configuration in ~/.config/quorvan/config.json, "
                 "its data in ~/.local/share/quorvan and its logs in ~/.local/state/quorvan/log "
                 "(the XDG_*_HOME variables move them). quorvan paths prints every location."),
            ".SH SEE ALSO", ".BR quorvan-desktop (1)"]
    return "\n".join(out) + "\n"


def bash_completion(root):
    cases = []
    for cmd in root.walk():
        words = " ".join(c.words[-1] for c in cmd.children) + " " + " ".join(cmd.flags())
        cases.append(f'    "{" ".join(cmd.words)}") words="{words.strip()}" ;;')
    return f"""# bash completion for quorvan (written from its --help texts)
_quorvan_words() {{
  case "$1" in
{chr(10).join(cases)}
    *) return 1 ;;
  esac
}}
_quorvan() {{
  local cur path="" i words=""
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{COMP_WORDS[i]}}" in
      -*) ;;
      *) path="${{path:+$path }}${{COMP_WORDS[i]}}" ;;
    esac
  done
  # Arguments after a command's own words complete as that command's.
  while ! _quorvan_words "$path"; do
    if [[ $path == *" "* ]]; then path="${{path% *}}"; else path=""; fi
  done
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -o default -F _quorvan quorvan
"""


def zsh_completion(root):
    cases = []
    for cmd in root.walk():
        entries = [f"'{c.words[-1]}:{c.title.replace(chr(39), '').replace(':', ' ')}'"
                   for c in cmd.children]
        flags = " ".join(cmd.flags())
        cases.append(f'    "{" ".join(cmd.words)}") commands=({" ".join(entries)}); flags=({flags}) ;;')
    return f"""#compdef quorvan
# zsh completion for quorvan (written from its --help texts)
_quorvan() {{
  local -a commands flags
  local path="" w
  for w in ${{words[2,CURRENT-1]}}; do
    [[ $w == -* ]] || path="${{path:+$path }}$w"
  done
  case "$path" in
{chr(10).join(cases)}
    *) commands=(); flags=() ;;
  esac
  if [[ $PREFIX == -* ]]; then
    compadd -a flags
  elif (( ${{#commands}} )); then
    _describe command commands
  else
    _files
  fi
}}
_quorvan "$@"
"""


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, out_dir = sys.argv[1], sys.argv[2]
    version_run = subprocess.run([program, "--version"], capture_output=True, text=True,
                                 timeout=60, check=True)
    version = version_run.stdout.split()[-1]
    root = Command(program, [])
    root.words = []
    os.makedirs(out_dir, exist_ok=True)
    for name, text in (("quorvan.1", man_page(root, version)),
                       ("quorvan.bash", bash_completion(root)),
                       ("_quorvan", zsh_completion(root))):
        with open(os.path.join(out_dir, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
