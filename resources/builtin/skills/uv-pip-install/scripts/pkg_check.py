#!/usr/bin/env python3
"""Report whether Python packages are installed in the running environment.

  pkg_check.py REQUIREMENT [REQUIREMENT ...] [--json]

A requirement is a distribution or module name, optionally with a version
condition ("pandas>=2", "requests==2.31.0"), or a dependency entry of a skill
("pip:pandas", "py:yaml"). Import names are mapped to the package to install
where they differ (PIL -> Pillow, yaml -> PyYAML, ...). Always exits 0 after
reporting; exit code 2 means bad arguments.
"""

import argparse
import importlib.util
import json
import re
import sys
from importlib import metadata

# Import names whose package on the index has another name.
PACKAGE_FOR_MODULE = {
    "PIL": "Pillow", "yaml": "PyYAML", "cv2": "opencv-python", "sklearn": "scikit-learn",
    "bs4": "beautifulsoup4", "docx": "python-docx", "pptx": "python-pptx",
    "dateutil": "python-dateutil", "dotenv": "python-dotenv", "fitz": "PyMuPDF",
    "Crypto": "pycryptodome", "serial": "pyserial", "jwt": "PyJWT", "magic": "python-magic",
    "win32api": "pywin32", "attr": "attrs", "OpenSSL": "pyOpenSSL", "zmq": "pyzmq",
    "skimage": "scikit-image", "Levenshtein": "python-Levenshtein", "googleapiclient":
    "google-api-python-client", "telegram": "python-telegram-bot", "multipart": "python-multipart",
}

REQUIREMENT = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[[^\]]*\])?\s*(.*)$")
CONDITION = re.compile(r"(==|!=|>=|<=|~=|>|<)\s*([A-Za-z0-9.*+!_-]+)")


VERSION = re.compile(r"v?(\d+(?:\.\d+)*)(?:[-_.]?(a|alpha|b|beta|c|rc|pre|preview)[-_.]?(\d*))?"
                     r"(?:[-_.]?(post|rev|r)[-_.]?(\d*)|-(\d+))?(?:[-_.]?(dev)[-_.]?(\d*))?(?:\+.*)?")
PRE_RANK = {"a": 0, "alpha": 0, "b": 1, "beta": 1, "c": 2, "rc": 2, "pre": 2, "preview": 2}


def version_key(text):
    """A sort key in release order: 3.4.1.dev1 < 3.4.1a1 < 3.4.1rc1 < 3.4.1 < 3.4.1.post1."""
    m = VERSION.fullmatch(text.strip().lower())
    if not m:
        raise TypeError(f"not a version: {text}")
    release = [int(p) for p in m.group(1).split(".")]
    while len(release) > 1 and release[-1] == 0:
        release.pop()
    pre, post = m.group(2), m.group(4) or m.group(6)
    dev = m.group(7)
    if pre:
        pre_key = (PRE_RANK[pre], int(m.group(3) or 0))
    elif dev and not post:
        pre_key = (-1, 0)
    else:
        pre_key = (3, 0)
    post_key = int(m.group(5) or m.group(6) or 0) if post else -1
    dev_key = (0, int(m.group(8) or 0)) if dev else (1, 0)
    return (tuple(release), pre_key, post_key, dev_key)


def satisfies(version, conditions):
    """True, False, or None when a condition cannot be judged."""
    for op, wanted in conditions:
        if "*" in wanted:
            prefix = wanted.rstrip(".*")
            ok = version == prefix or version.startswith(prefix + ".")
            ok = ok if op == "==" else not ok if op == "!=" else None
        else:
            have, want = version_key(version), version_key(wanted)
            try:
                ok = {"==": have == want, "!=": have != want, ">=": have >= want, "<=": have <= want,
                      ">": have > want, "<": have < want,
                      "~=": have >= want and have[:max(1, len(want) - 1)] == want[:max(1, len(want) - 1)]}[op]
            except TypeError:
                ok = None
        if ok is not True:
            return ok
    return True


def check(requirement):
    entry = requirement.strip()
    if ":" in entry and entry.split(":", 1)[0].lower() in ("pip", "py"):
        entry = entry.split(":", 1)[1].strip()
    m = REQUIREMENT.match(entry)
    if not m:
        raise ValueError(f"not a package requirement: {requirement!r}")
    name, rest = m.group(1), m.group(2)
    conditions = CONDITION.findall(rest)
    leftover = CONDITION.sub("", rest).replace(",", "").strip()
    if leftover and not leftover.startswith(";"):
        raise ValueError(f"not a package requirement: {requirement!r}")
    result = {"requirement": requirement, "name": name, "installed": False}
    package = PACKAGE_FOR_MODULE.get(name.split(".")[0], name)
    try:
        result["version"] = metadata.version(package)
        result["installed"] = True
        result["distribution"] = package
    except metadata.PackageNotFoundError:
        try:
            found = importlib.util.find_spec(name.replace("-", "_")) is not None
        except (ImportError, ValueError):
            found = False
        if found:
            result["installed"] = True
            result["module_only"] = True
    if result["installed"] and conditions and "version" in result:
        result["satisfies"] = satisfies(result["version"], conditions)
    if not result["installed"] or result.get("satisfies") is False:
        target = package + rest.strip() if package != name else entry
        result["install"] = "uv pip install " + json.dumps(target)
    return result


def main():
    parser = argparse.ArgumentParser(description="Check installed Python packages.")
    parser.add_argument("requirements", nargs="+")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    try:
        results = [check(r) for r in args.requirements]
    except ValueError as e:
        sys.stderr.write(f"pkg_check: {e}\n")
        sys.exit(2)
    env = {"python": sys.executable, "version": sys.version.split()[0],
           "virtual_env": sys.prefix != getattr(sys, "base_prefix", sys.prefix), "prefix": sys.prefix}
    if args.json:
        print(json.dumps({"environment": env, "packages": results}, ensure_ascii=False, indent=2))
        return
    print(f"Python {env['version']} at {env['python']}"
          + (" (virtual environment)" if env["virtual_env"] else " (not a virtual environment)"))
    for r in results:
        if not r["installed"]:
            print(f"{r['name']}: not installed -> {r['install']}")
        elif r.get("module_only"):
            print(f"{r['name']}: importable (no package metadata)")
        else:
            state = {True: "", False: " (does NOT satisfy the requirement)",
                     None: " (version condition not checked)"}[r.get("satisfies", True)]
            print(f"{r['name']}: {r['distribution']} {r['version']} installed{state}")
            if r.get("install"):
                print(f"  to fix: {r['install']}")


if __name__ == "__main__":
    main()
