#!/usr/bin/env python3
"""Holds a document's code to the example it is taken from, so that it cannot go stale.

    document_code.py SOURCE DOCUMENT [--write | --extract FOLDER]

A fenced block right below a line "`<file>`:" shows that file of the tree whole; below
"`<file>` [name]:" it shows the file's region `name`: the lines between two
lines that read `// [name]` (or `# [name]`), without them. Each such block must equal what it
shows, and a file shown by regions is shown whole: each of its regions is shown, and outside
them it has only blank lines and comments. --write puts what each block shows into the document
instead. --extract writes what a reader following the document types: each file of the folder
the document takes from (examples/slew/ for examples/slew/slew.cpp), put together from its
blocks in the document's order, into FOLDER.
"""
import os
import re
import sys

FROM = re.compile(r"^`(\S+)`(?: \[([^\]]+)\])?:$")
MARKER = re.compile(r"^\s*(?://|#) \[([^\]]+)\]$")
COMMENT = re.compile(r"^\s*(//|#(?!include))")


def regions(path):
    """The regions of a file by name, the file's lines, and the numbers of the lines of code
    that lie in no region."""
    with open(path, encoding="utf-8") as text:
        lines = text.read().splitlines()
    found, open_at, outside = {}, {}, []
    for number, line in enumerate(lines):
        marker = MARKER.match(line)
        if not marker:
            if not open_at and line.strip() and not COMMENT.match(line):
                outside.append(number + 1)
            continue
        name = marker.group(1)
        if name in open_at:
            found[name] = [l for l in lines[open_at.pop(name) + 1:number] if not MARKER.match(l)]
        else:
            open_at[name] = number
    for name in open_at:
        raise SystemExit(f"{path}:{open_at[name] + 1}: region [{name}] is not closed")
    return found, lines, outside


def main():
    source, document = sys.argv[1], sys.argv[2]
    write = "--write" in sys.argv[3:]
    extract = sys.argv[sys.argv.index("--extract") + 1] if "--extract" in sys.argv else None
    typed = {}
    with open(document, encoding="utf-8") as text:
        lines = text.read().splitlines()
    faults, out, shown, files = [], [], set(), {}
    i = 0
    while i < len(lines):
        line = lines[i]
        out.append(line)
        taken = FROM.match(line)
        i += 1
        if not taken:
            continue
        file, name = taken.group(1), taken.group(2)
        path = os.path.join(source, file)
        if file not in files:
            files[file] = regions(path)
        found, whole, _ = files[file]
        if name is None:
            wanted = whole
        elif name in found:
            wanted = found[name]
            shown.add((file, name))
        else:
            faults.append(f"{document}:{i}: {file} has no region [{name}]")
            continue
        if i >= len(lines) or not lines[i].startswith("```"):
            faults.append(f"{document}:{i}: no code block below the line naming {file}")
            continue
        out.append(lines[i])
        end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), None)
        if end is None:
            faults.append(f"{document}:{i + 1}: the code block is not closed")
            break
        block = lines[i + 1:end]
        typed.setdefault(os.path.basename(file), []).extend(block + [""])
        if block != wanted:
            differ = next((k for k in range(max(len(block), len(wanted)))
                           if k >= len(block) or k >= len(wanted) or block[k] != wanted[k]))
            where = f"[{name}]" if name else "whole"
            faults.append(f"{document}:{i + 2 + differ}: differs from {file} {where}:\n"
                          f"  document: {block[differ] if differ < len(block) else '(ends)'}\n"
                          f"  source:   {wanted[differ] if differ < len(wanted) else '(ends)'}")
        out.extend(wanted)
        out.append(lines[end])
        i = end + 1
    for file, (found, _, outside) in files.items():
        if not any(taken == file for taken, _ in shown):
            continue  # shown whole
        for name in found:
            if (file, name) not in shown:
                faults.append(f"{document}: region [{name}] of {file} is shown nowhere")
        for number in outside:
            faults.append(f"{file}:{number}: code in no region, which the document leaves out")
    if extract:
        os.makedirs(extract, exist_ok=True)
        for name, text in typed.items():
            with open(os.path.join(extract, name), "w", encoding="utf-8") as out_file:
                out_file.write("\n".join(text))
    if write:
        with open(document, "w", encoding="utf-8") as text:
            text.write("\n".join(out) + "\n")
        return 0
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
