"""What a user installs: `cmake --install` into a DESTDIR, the manual page
and the bash and zsh completions found there, checked against the command
tree as the built program's own help screens show it.

The build folder is RERIZAD_BUILD_DIR, else the folder of RERIZAD_BIN.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Home, help_rows, help_sections, rerizad_bin

MOTO_ONLY = "needs no storage server: it reads installed files and help screens only"

INSTALLED = {
    "usr/bin/rerizad",
    "usr/share/man/man1/rerizad.1",
    "usr/share/bash-completion/completions/rerizad",
    "usr/share/zsh/vendor-completions/_rerizad",
}

dest = None    # the DESTDIR of this module's install
tree = None    # [Level] read from the help screens


class Level:
    """One place of the command tree as help screens show it: the words that
    lead there, the command's aliases, its commands (with aliases) when it is
    a group, and its flags as (names, takes_value)."""

    def __init__(self, path, aliases):
        self.path = path
        self.aliases = aliases
        self.commands = []   # [[name, alias, ...]]
        self.flags = []      # [([name, ...], takes_value)]

    @property
    def flag_names(self):
        return [n for names, _ in self.flags for n in names]


def build_dir():
    d = os.environ.get("RERIZAD_BUILD_DIR") or os.path.dirname(os.path.abspath(rerizad_bin()))
    if not os.path.isfile(os.path.join(d, "CMakeCache.txt")):
        raise AssertionError(f"{d} is not a CMake build folder; set RERIZAD_BUILD_DIR")
    return d


def parse_flags(lines):
    flags = []
    for first, _ in help_rows(lines, 3):
        names = [n.strip() for n in first.split(", ")]
        takes_value = all(n.endswith(" value") for n in names)
        flags.append(([n.removesuffix(" value") for n in names], takes_value))
    return flags


def read_tree(home):
    """Walks the help screens from the top: each group's COMMANDS, each
    level's OPTIONS. A leaf command's screen leaves out its help flag, which
    every level takes."""
    levels = []

    def walk(path, aliases):
        status, out, err = home.run(*path, "--help")
        if status != 0:
            raise AssertionError(f"{path} --help: status {status}: {err}")
        level = Level(path, aliases)
        sections = {s.header: s.lines for s in help_sections(out.decode())}
        if "COMMANDS:" in sections:
            level.commands = [[n.strip() for n in first.split(", ")]
                              for first, _ in help_rows(sections["COMMANDS:"], 5)]
        for header in ("GLOBAL OPTIONS:", "OPTIONS:"):
            level.flags += parse_flags(sections.get(header, []))
        if not any("--help" in names for names, _ in level.flags):
            level.flags.append((["--help", "-h"], False))
        levels.append(level)
        for names in level.commands:
            walk(path + [names[0]], names[1:])

    walk([], [])
    return levels


def setUpModule():
    global dest, tree
    build = build_dir()
    dest = tempfile.mkdtemp(prefix="rerizad-destdir-")
    env = dict(os.environ, DESTDIR=dest)
    proc = subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if proc.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{proc.stdout.decode()}")
    with Home(credentials=False, config=None) as home:
        tree = read_tree(home)


def tearDownModule():
    if dest:
        shutil.rmtree(dest, ignore_errors=True)


def installed(rel):
    return os.path.join(dest, rel)


class InstallTest(unittest.TestCase):
    def test_install_tree(self):
        files = set()
        for top, _, names in os.walk(dest):
            for name in names:
                files.add(os.path.relpath(os.path.join(top, name), dest))
        self.assertEqual(INSTALLED, files)
        self.assertTrue(os.access(installed("usr/bin/rerizad"), os.X_OK))
        for rel in INSTALLED - {"usr/bin/rerizad"}:
            self.assertEqual(0o644, os.stat(installed(rel)).st_mode & 0o777, rel)

    def test_installed_program_is_the_built_one(self):
        with Home(credentials=False, config=None) as home:
            want = home.run("--version")
            got = subprocess.run([installed("usr/bin/rerizad"), "--version"],
                                 env=home.env(), cwd=home.workdir, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, got.returncode)
        self.assertEqual(want.stdout, got.stdout)
        self.assertRegex(got.stdout.decode(), r"\Arerizad version \S+\n\Z")


class ManPageTest(unittest.TestCase):
    def render(self, *options):
        if not shutil.which("man"):
            self.skipTest("man (man-db) is not installed")
        return subprocess.run(["man", *options, "-l", installed("usr/share/man/man1/rerizad.1")],
                              env=dict(os.environ, MANWIDTH="200", MANPAGER="cat", PAGER="cat"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_renders_without_warnings(self):
        proc = self.render("--warnings", "-Tutf8")
        self.assertEqual(0, proc.returncode, proc.stderr)
        self.assertEqual(b"", proc.stderr)
        if shutil.which("groff"):
            lint = subprocess.run(["groff", "-man", "-ww", "-z",
                                   installed("usr/share/man/man1/rerizad.1")],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((0, b""), (lint.returncode, lint.stderr))

    def test_every_command_alias_and_flag_appears(self):
        proc = self.render()
        self.assertEqual(0, proc.returncode, proc.stderr)
        text = proc.stdout.decode()
        # Section headings are indented by three blanks; a command's section
        # runs to the next heading.
        headings = {}
        lines = text.split("\n")
        for i, line in enumerate(lines):
            if re.fullmatch(r"   \S.*", line):
                headings[line.strip()] = i
        self.assertIn("GLOBAL OPTIONS", [ln for ln in lines if ln and not ln[0].isspace()])
        starts = sorted(headings.values()) + [len(lines)]
        for level in tree:
            with self.subTest(path=level.path):
                if level.path:
                    heading = ", ".join([" ".join(level.path)] + level.aliases)
                    self.assertIn(heading, headings)
                    start = headings[heading]
                    end = next(s for s in starts if s > start)
                else:
                    start = lines.index("GLOBAL OPTIONS")
                    end = lines.index("COMMANDS")
                section = "\n".join(lines[start:end])
                if level.commands:
                    for names in level.commands:
                        for name in names:
                            self.assertRegex(section if level.path else text,
                                             rf"(?<![\w-]){re.escape(name)}(?![\w-])")
                for name in level.flag_names:
                    self.assertRegex(section, rf"(?<![\w-]){re.escape(name)}(?![\w-])")


class CompletionCase(unittest.TestCase):
    """Runs completions in a folder holding one file, so that file name
    completion has exactly one answer."""

    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="rerizad-complete-")
        self.addCleanup(shutil.rmtree, self.cwd, True)
        open(os.path.join(self.cwd, "photo.jpg"), "w").close()


class BashCompletionTest(CompletionCase):
    DRIVER = r"""
source "$1" || exit 9
shift
decl=$(complete -p rerizad) || exit 8
fn=${decl#*-F }
fn=${fn%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
"$fn"
printf '%s\n' "${COMPREPLY[@]}"
"""

    def complete(self, *words):
        proc = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c", self.DRIVER, "bash",
             installed("usr/share/bash-completion/completions/rerizad"), *words],
            cwd=self.cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, proc.returncode, proc.stderr)
        self.assertEqual(b"", proc.stderr)
        return [w for w in proc.stdout.decode().split("\n") if w]

    def test_cases(self):
        cases = [
            (["rerizad", "o"], ["object"]),
            (["rerizad", "object", ""], ["put", "get", "info", "remove", "rm"]),
            (["rerizad", "copy", "--r"], ["--recursive"]),
            (["rerizad", "cp", "-r", "photos", "--f"], ["--force"]),
            (["rerizad", "help", "sy"], ["sync"]),
            (["rerizad", "he"], ["help"]),
            (["rerizad", "object", "get", "--output", ""], ["photo.jpg"]),
            (["rerizad", "object", "get", "--output", "=", "ph"], ["photo.jpg"]),
            (["rerizad", "copy", "ph"], ["photo.jpg"]),
            (["rerizad", "copy", "vuro", ":", "//ph"], []),
            (["rerizad", "nosuchcommand", ""], []),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(want, self.complete(*words))

    def test_every_level_of_the_tree(self):
        # Each level's commands, and its flags only ("bucket clean --" lists
        # the flags of bucket clean and nothing else).
        for level in tree:
            with self.subTest(path=level.path):
                words = ["rerizad", *level.path]
                if level.commands:
                    want = [n for names in level.commands if names[0] != "help" for n in names]
                    self.assertEqual(sorted(want), sorted(self.complete(*words, "")))
                self.assertEqual(sorted(n for n in level.flag_names if n.startswith("--")),
                                 sorted(self.complete(*words, "--")))
                self.assertEqual(sorted(level.flag_names), sorted(self.complete(*words, "-")))
                for names, takes_value in level.flags:
                    # After a flag that takes a value: files, even where the
                    # level would offer commands.
                    for name in names:
                        got = self.complete(*words, name, "")
                        if takes_value:
                            self.assertEqual(["photo.jpg"], got, name)
                        elif level.commands:
                            self.assertNotIn("photo.jpg", got, name)


class ZshCompletionTest(CompletionCase):
    # compadd and _files stand in for the completion system's own.
    DRIVER = r"""
compadd() { local a; for a in "$@"; do [[ $a == -- ]] || print -r -- "$a"; done }
_files() { print -r -- '<files>' }
compset() { : }
file=$1
shift
words=("$@")
CURRENT=$#
source "$file"
"""

    def complete(self, *words):
        if not shutil.which("zsh"):
            self.skipTest("zsh is not installed")
        proc = subprocess.run(
            ["zsh", "-f", "-c", self.DRIVER, "zsh",
             installed("usr/share/zsh/vendor-completions/_rerizad"), *words],
            cwd=self.cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, proc.returncode, proc.stderr)
        self.assertEqual(b"", proc.stderr)
        return [w for w in proc.stdout.decode().split("\n") if w]

    def test_cases(self):
        with open(installed("usr/share/zsh/vendor-completions/_rerizad")) as f:
            self.assertEqual("#compdef rerizad\n", f.readline())
        top = [n for names in tree[0].commands if names[0] != "help" for n in names]
        clean = next(level for level in tree if level.path == ["bucket", "clean"])
        cases = [
            (["rerizad", ""], top),
            (["rerizad", "object", ""], ["put", "get", "info", "remove", "rm"]),
            (["rerizad", "bucket", "clean", "--"], clean.flag_names),
            (["rerizad", "object", "get", "--output", ""], ["<files>"]),
            (["rerizad", "copy", "vuro://ph"], []),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                self.assertEqual(want, self.complete(*words))


if __name__ == "__main__":
    unittest.main()
