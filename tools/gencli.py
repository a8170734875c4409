"""The command line the generators in tools/ share: -h/--help prints the
script's description, --version names it with the project's version, and any
other option is refused with status 2 rather than taken for an output file."""
import os
import re
import sys


def version():
    """The project's version, from the build description above the tools."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")
    with open(top) as f:
        return re.search(r"project\(panel VERSION ([0-9.]+)", f.read()).group(1)


def handle_options(doc, script):
    """Answers the options of the command line; returns only when the script
    is to generate (no option given)."""
    args = sys.argv[1:]
    if any(a in ("-h", "--help") for a in args):
        sys.stdout.write(doc.lstrip())
        sys.exit(0)
    if "--version" in args:
        sys.stdout.write("%s (panel) %s\n" % (os.path.basename(script), version()))
        sys.exit(0)
    if any(a.startswith("-") for a in args):
        sys.stderr.write(doc.lstrip())
        sys.exit(2)
