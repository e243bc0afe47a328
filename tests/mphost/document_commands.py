#!/usr/bin/env python3
"""Runs the shell commands the documents show and compares what they print with the text.

    document_commands.py SOURCE BUILD native|wine DOCUMENT...

A fenced block marked `sh` holds commands a reader may type. Where its lines start with "$ ",
each is a command and the lines below it, up to the next one, what it prints: "..." alone on
a line stands for any number of lines left out, "..." within a line for any text (a figure
that varies); a run of spaces counts as one space, as columns widen with their figures. A block marked `sh minutes` holds commands that take minutes (a whole build,
a campaign): it is not run here.

The commands run in a scratch folder that looks like a clone after the two commands of the
README: build/native, build/native-ci and build/win32 are this build folder, scenarios/ and
descriptions/ the sources'. "native" runs the commands that need no Wine, "wine" those that
run wine. Exit status 0, or 1 for a validation that found a failure, counts as having run.
"""
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\S*)(.*)$")


def blocks(path):
    """(line number, lines) of every block to run."""
    found, current, start, runnable = [], None, 0, False
    with open(path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            line = line.rstrip("\n")
            fence = FENCE.match(line)
            if current is None and fence:
                current, start = [], number
                runnable = fence.group(1) == "sh" and "minutes" not in fence.group(2)
            elif current is not None and line.startswith("```"):
                if runnable:
                    found.append((start, current))
                current = None
            elif current is not None:
                current.append(line)
    return found


def commands(lines):
    """(command, expected lines or None) of a block."""
    if not any(line.startswith("$ ") for line in lines):
        return [(line, None) for line in lines if line.strip() and not line.startswith("#")]
    shown = []
    for line in lines:
        if line.startswith("$ "):
            shown.append((line[2:], []))
        elif shown:
            shown[-1][1].append(line)
    return shown


def squeezed(line):
    """A line with each run of spaces as one: columns widen with their figures."""
    return " ".join(line.split())


def pattern(line):
    return re.compile(".*".join(re.escape(part) for part in squeezed(line).split("...")) + r"\Z")


def matches(expected, said):
    """Whether the lines said are the expected ones, with their elisions."""
    if not expected:
        return not said
    if expected[0].strip() == "...":
        return any(matches(expected[1:], said[i:]) for i in range(len(said) + 1))
    return bool(said) and bool(pattern(expected[0]).match(squeezed(said[0]))) and matches(
        expected[1:], said[1:])


def scratch(folder, source, build):
    os.mkdir(os.path.join(folder, "build"))
    for name in ("native", "native-ci", "win32"):
        os.symlink(build, os.path.join(folder, "build", name))
    for name in ("scenarios", "descriptions"):
        os.symlink(os.path.join(source, name), os.path.join(folder, name))


def main():
    source, build, side, documents = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    with tempfile.TemporaryDirectory(prefix="document_commands.") as folder:
        scratch(folder, os.path.abspath(source), os.path.abspath(build))
        return run_all(folder, side, documents)


def run_all(folder, side, documents):
    failures = ran = 0
    for document in documents:
        for start, lines in blocks(document):
            for command, expected in commands(lines):
                if ("wine " in command) != (side == "wine"):
                    continue
                ran += 1
                run = subprocess.run(["bash", "-c", command], cwd=folder, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, timeout=120)
                said = run.stdout.decode("utf-8", "replace").splitlines()
                if run.returncode not in (0, 1):
                    problem = "exit status %d" % run.returncode
                elif expected is not None and not matches(expected, said):
                    problem = "it printed something else"
                else:
                    continue
                failures += 1
                print("%s:%d: %s: %s\n--- the text shows:\n%s\n--- it printed:\n%s\n" %
                      (document, start, command, problem, "\n".join(expected or []),
                       "\n".join(said)))
    print("%d commands run, %d failed" % (ran, failures))
    return 1 if failures or not ran else 0


if __name__ == "__main__":
    sys.exit(main())
