"""Each program's --help says what the program does before its usage details: a usage line, a
paragraph of description, then the arguments. The manual pages are made from these texts."""
import subprocess

import pytest

from conftest import BUILD_PATH

# The program, and a phrase its description must hold.
PROGRAMS = [
    ("vorrel", "Analyses an ELF file"),
    ("ulvane", "Command-line front end"),
    ("esgrin", "Reads a linker map"),
    ("frostel", "Makes a stub library"),
    ("pettrice", "CUDA fat-binary analyser"),
    ("moskin", "DWARF ELF Source Location Resolver"),
    ("garvul", "ELF Symbol Extractor"),
    ("kelbrin", "ELF Symbol Resolver"),
    ("zelvic", "ELF Generator"),
    ("tresk", "Trace Data Processor"),
    ("wendrel", "Trace Data Processor Scanner"),
    ("halvern", "Data Provider"),
    ("TraceDataValidator", "Validator of processed trace data"),
    ("sorvil", "Turns the target's task list"),
]


@pytest.mark.parametrize("program,phrase", PROGRAMS)
def test_help_says_what_the_program_does(program, phrase):
    done = subprocess.run([str(BUILD_PATH / "bin" / program), "--help"], capture_output=True, text=True,
                          timeout=60, env={"PATH": "/usr/bin:/bin", "COLUMNS": "80"})
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    usage, description, *rest = done.stdout.split("\n\n")
    assert usage.startswith("usage: "), done.stdout
    assert description.startswith(phrase), done.stdout
    # After the description come the arguments, each with its own help.
    assert rest and any(section.startswith(("options:", "positional arguments:")) for section in rest), done.stdout
