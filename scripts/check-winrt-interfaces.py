#!/usr/bin/env python3
"""Compares the WinRT and COM interfaces that a backend header declares by hand
with the Windows SDK's own headers.

Usage: check-winrt-interfaces.py HEADER SDK_INCLUDE_DIR [STAMP]

In HEADER, a line "// SDK: <file> <C name>" (or the two on consecutive comment
lines) before a "struct X : Base {" declaration names the SDK header (relative
to SDK_INCLUDE_DIR) and the interface's C name there; the IID constant "kX"
follows the declaration. "// SDK-LEADING:" instead declares only the
interface's first methods (the ones called); nothing may implement such a
declaration. "// SDK-IID: <file> <name>" before a lone IID constant checks the
IID only. Every interface and IID constant of HEADER must be annotated. For
each interface the IID, the base (IUnknown or IInspectable) and the methods'
names, order and parameter counts must match the SDK's. Any difference, a
missing annotation, or one the SDK does not have, is printed and the exit
status is 1. With STAMP, the file is written on success (for the build).
"""
import re
import sys
from pathlib import Path

IUNKNOWN = ["QueryInterface", "AddRef", "Release"]
IINSPECTABLE = IUNKNOWN + ["GetIids", "GetRuntimeClassName", "GetTrustLevel"]


def guid_text(numbers):
    """The IID initialiser's eleven numbers as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"."""
    n = [int(x, 16) for x in numbers]
    tail = "".join(f"{b:02x}" for b in n[5:])
    return f"{n[0]:08x}-{n[1]:04x}-{n[2]:04x}-{n[3]:02x}{n[4]:02x}-{tail}"


def count_parameters(text):
    text = re.sub(r"/\*.*?\*/", "", text).strip()
    if not text or text == "void":
        return 0
    return text.count(",") + 1


def parse_header(text):
    """[(name, base, sdk_file, sdk_name, [(method, parameters)], iid or None, leading)]"""
    found = []
    iids = {
        m.group(1): guid_text(re.findall(r"0x[0-9a-fA-F]+", m.group(2)))
        for m in re.finditer(r"constexpr IID k(\w+)\s*=\s*\{(.*?)\}\s*\}\s*;", text, re.S)
    }
    for m in re.finditer(
        r"^// SDK(|-LEADING): (\S+)(?: |\n// )(\w+)\s*\nstruct (\w+) : (\w+) \{(.*?)^\};", text, re.M | re.S
    ):
        leading, sdk_file, sdk_name, name, base, body = m.groups()
        methods = [
            (method, count_parameters(params))
            for method, params in re.findall(
                r"virtual HRESULT STDMETHODCALLTYPE (\w+)\((.*?)\)\s*=\s*0;", body, re.S
            )
        ]
        found.append((name, base, sdk_file, sdk_name, methods, iids.get(name), bool(leading)))
    for m in re.finditer(r"^// SDK-IID: (\S+)(?: |\n// )(\w+)\s*\nconstexpr IID k(\w+)", text, re.M):
        sdk_file, sdk_name, name = m.groups()
        found.append((name, None, sdk_file, sdk_name, None, iids.get(name), False))
    return found


def unannotated(text, declared):
    """Interfaces and IID constants of the header that no annotation covers."""
    names = {d[0] for d in declared}
    structs = re.findall(r"^struct (\w+) : (?:IUnknown|IInspectable) \{", text, re.M)
    constants = re.findall(r"^constexpr IID k(\w+)", text, re.M)
    return sorted({n for n in structs + constants if n not in names})


def sdk_vtable(text, c_name):
    """[(method, parameters without This)] of the C declaration's vtable."""
    m = re.search(
        r"typedef struct " + re.escape(c_name) + r"Vtbl\s*\{(.*?)END_INTERFACE", text, re.S
    )
    if not m:
        return None
    methods = []
    for method, params in re.findall(
        r"\(\s*STDMETHODCALLTYPE\s*\*\s*(\w+)\s*\)\s*\((.*?)\)\s*;", m.group(1), re.S
    ):
        methods.append((method, count_parameters(params) - 1))
    return methods


def sdk_iid(text, c_name):
    if c_name.startswith("__F"):
        # A parameterised interface: its C++ specialisation carries the IID, and
        # a typedef gives that specialisation the C name.
        typedef = re.search(r"^typedef ([^;\n]*) " + re.escape(c_name) + r"_t;", text, re.M)
        if not typedef:
            return None
        spec = typedef.group(1).strip()
        m = re.search(
            r'__declspec\(uuid\("([0-9a-fA-F-]+)"\)\)\s*\n' + re.escape(spec) + r"\s*:", text
        )
        return m.group(1).lower() if m else None
    short = c_name.rsplit("_C", 1)[-1] if c_name.startswith("__x_ABI_") else c_name
    m = re.search(
        r'MIDL_INTERFACE\("([0-9a-fA-F-]+)"\)\s*\n\s*' + re.escape(short) + r"\s*:\s*public", text
    )
    return m.group(1).lower() if m else None


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    header, sdk_dir = Path(argv[1]), Path(argv[2])
    header_text = header.read_text(encoding="utf-8")
    declared = parse_header(header_text)
    problems = []
    if not declared:
        problems.append(f"{header}: no interface is annotated with its SDK declaration")
    for name in unannotated(header_text, declared):
        problems.append(f"{name}: declared without an SDK annotation that the check can read")
    cache = {}
    for name, base, sdk_file, sdk_name, methods, iid, leading in declared:
        path = sdk_dir / sdk_file
        if path not in cache:
            if not path.is_file():
                problems.append(f"{name}: {path} does not exist")
                continue
            cache[path] = path.read_text(encoding="utf-8", errors="replace")
        text = cache[path]
        expected_iid = sdk_iid(text, sdk_name)
        if expected_iid is None:
            problems.append(f"{name}: {sdk_name} has no IID in {sdk_file}")
        elif iid is None:
            problems.append(f"{name}: no IID constant k{name} in {header.name}")
        elif iid != expected_iid:
            problems.append(f"{name}: IID {iid}, the SDK's {sdk_name} has {expected_iid}")
        if methods is None:
            continue
        table = sdk_vtable(text, sdk_name)
        if table is None:
            problems.append(f"{name}: no vtable of {sdk_name} in {sdk_file}")
            continue
        inherited = IINSPECTABLE if base == "IInspectable" else IUNKNOWN
        if [m for m, _ in table[: len(inherited)]] != inherited:
            problems.append(
                f"{name}: declared on {base}, the SDK's {sdk_name} starts with "
                + ", ".join(m for m, _ in table[:6])
            )
            continue
        own = table[len(inherited) :]
        if leading:
            own = own[: len(methods)]
        if own != methods:
            problems.append(
                f"{name}: methods {methods}, the SDK's {sdk_name} has {own} (name, parameters)"
            )
    for problem in problems:
        print(f"check-winrt-interfaces: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"check-winrt-interfaces: {len(declared)} declarations match the SDK")
    if len(argv) == 4:
        Path(argv[3]).write_text(f"{len(declared)} declarations match\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
