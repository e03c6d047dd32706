#!/usr/bin/env python3
"""Checks of what the packages ship beside the programs: the man pages and the relay's unit.

  man-flags   the flags a program accepts are exactly the flags its man page documents, the
              environment variables its sources read are exactly those the page lists, and the
              page carries the project's version
  man-render  the man pages format without a single groff warning
  unit-run    the relay started with its unit's own command line comes up with the credential
              it is handed
  unit-verify systemd-analyze verify finds nothing to say about the relay's unit

Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
"""

import argparse
import os
import pathlib
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
# The flag syntax's own help flags, which no program lists in its table (support/flags.h).
HELP_FLAGS = {"h", "help"}
FLAG_IN_TEXT = re.compile(r"(?<![\w-])-([a-z][a-z0-9]*(?:-[a-z0-9]+)*)")
# A row of a program's flag table: {"name", Kind::...}.
FLAG_TABLE_ROW = re.compile(r'\{"([a-z][a-z0-9-]*)",\s*Kind::')
GETENV_CALL = re.compile(r'getenv\("([A-Za-z_][A-Za-z0-9_]*)"\)')


class Failures:
    def __init__(self):
        self.lines = []

    def add(self, line):
        self.lines.append(line)

    def finish(self, what):
        if self.lines:
            print(f"FAILED: {what}")
            for line in self.lines:
                print("  " + line)
            return 1
        print(f"ok: {what}")
        return 0


def roff_text(line):
    """A roff line with the escapes that matter here undone: \\- is a hyphen; fonts go."""
    line = line.replace("\\-", "-")
    return re.sub(r"\\f[BIRP]", "", line)


def man_sections(path):
    """Section name -> its lines, from the .SH lines of a man page."""
    sections, current = {}, None
    for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        if line.startswith(".SH "):
            current = line[4:].strip().strip('"')
            sections[current] = []
        elif current is not None:
            sections[current].append(line)
    return sections


def tagged_items(lines):
    """The tag lines of the .TP paragraphs in a section."""
    return [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.strip() == ".TP"]


def documented_flags(man_page, failures):
    flags = []
    for tag in tagged_items(man_sections(man_page).get("OPTIONS", [])):
        flags += FLAG_IN_TEXT.findall(roff_text(tag))
    for name in sorted({f for f in flags if flags.count(f) > 1}):
        failures.add(f"-{name} is documented more than once")
    return set(flags)


def run(argv, timeout=10):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                          text=True, stdin=subprocess.DEVNULL)


def accepts_flag(binary, name):
    """True when the program takes -name: with a value after "=" and -help behind it, a known
    flag ends in the usage text (status 0); an unknown one is a command-line error."""
    return run([binary, f"-{name}=1", "-help"]).returncode == 0


def check_man_flags(args):
    failures = Failures()
    usage = run([args.binary, "-help"])
    if usage.returncode != 0:
        failures.add(f"{args.binary} -help exited with {usage.returncode}")
    advertised = set(FLAG_IN_TEXT.findall(usage.stdout))
    table = set(FLAG_TABLE_ROW.findall(pathlib.Path(args.flag_table).read_text(encoding="utf-8")))
    if not table:
        failures.add(f"no flag table rows found in {args.flag_table}")
    program_flags = advertised | table | HELP_FLAGS
    documented = documented_flags(args.man, failures)

    for name in sorted(program_flags | documented):
        if not accepts_flag(args.binary, name):
            where = "the man page documents" if name in documented else "the program names"
            failures.add(f"{where} -{name}, which the program refuses")
    for name in sorted(program_flags - documented):
        failures.add(f"-{name} is accepted but not documented under OPTIONS")

    read = set()
    for folder in args.sources:
        for source in pathlib.Path(folder).rglob("*"):
            if source.suffix in (".cpp", ".h"):
                read |= set(GETENV_CALL.findall(source.read_text(encoding="utf-8", errors="replace")))
    listed = set()
    for tag in tagged_items(man_sections(args.man).get("ENVIRONMENT", [])):
        listed |= set(re.findall(r"[A-Z][A-Z0-9_]+", roff_text(tag)))
    for name in sorted(read - listed):
        failures.add(f"${name} is read but not listed under ENVIRONMENT")
    for name in sorted(listed - read):
        failures.add(f"${name} is listed under ENVIRONMENT but never read")

    title = next((l for l in pathlib.Path(args.man).read_text(encoding="utf-8").splitlines()
                  if l.startswith(".TH ")), "")
    if f'"pontivex {args.version}"' not in title:
        failures.add(f".TH does not name version {args.version}: {title!r}")
    return failures.finish(f"{os.path.basename(args.man)} against {os.path.basename(args.binary)}")


def check_man_render(args):
    groff = shutil.which("groff")
    if not groff:
        print("skipped: groff is not installed")
        return SKIP
    failures = Failures()
    for page in args.pages:
        # -ww: every warning; -z: format, print nothing but the warnings.
        result = run([groff, "-man", "-ww", "-z", "-Tutf8", page])
        if result.returncode != 0 or result.stdout.strip():
            failures.add(f"{page}: status {result.returncode}")
            failures.lines += ["  " + l for l in result.stdout.splitlines()]
    return failures.finish("man pages render without warnings")


def exec_start(unit_text):
    lines = [l for l in unit_text.splitlines() if l.startswith("ExecStart=")]
    if len(lines) != 1:
        raise ValueError(f"expected one ExecStart= line, found {len(lines)}")
    return lines[0][len("ExecStart="):]


def expand_command(command, variables):
    """What systemd runs for an ExecStart= command line: ${NAME} is one word, $NAME is split at
    white space, and an unset variable expands to nothing."""
    argv = []
    for word in shlex.split(command):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            argv += variables.get(whole.group(1), "").split()
            continue
        argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: variables.get(m.group(1), ""), word))
    return argv


def read_until(process, pattern, deadline):
    """Standard output of `process` until `pattern` matches it or the deadline passes."""
    text = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(process.stdout.fileno(), 4096).decode("utf-8", "replace")
        if not chunk:
            break
        text += chunk
        if re.search(pattern, text):
            return text, True
    return text, False


def run_relay_as_unit(unit_text, binary, failures):
    """Starts the relay with the unit's command line, the credential and a loopback address, and
    checks that it came up with the tokens it was handed and answers on its port."""
    with tempfile.TemporaryDirectory() as credentials:
        pathlib.Path(credentials, "tokens").write_text("# operators' tokens\nunit-test-token\n")
        argv = expand_command(exec_start(unit_text), {
            "CREDENTIALS_DIRECTORY": credentials,
            # What an operator puts in the environment file, here kept on loopback.
            "PONTIVEX_RELAY_OPTS": "-listen 127.0.0.1:0",
        })
        argv[0] = binary
        env = {k: v for k, v in os.environ.items() if k != "RELAY_TOKENS"}
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                   stdin=subprocess.DEVNULL)
        try:
            banner, up = read_until(process, r"Tokens\s*:[^\n]*\n", time.monotonic() + 10)
            plain = re.sub(r"\x1b\[[0-9;]*m", "", banner)
            if not up:
                failures.add(f"the relay started as {argv} did not come up within 10 s: {plain!r}")
                return
            if f"from {credentials}/tokens" not in plain:
                failures.add(f"the relay did not take its tokens from the credential: {plain!r}")
            port = re.search(r"Listen\s*:\s*http://127\.0\.0\.1:(\d+)", plain)
            if not port:
                failures.add(f"no listen address in the banner: {plain!r}")
                return
            with socket.create_connection(("127.0.0.1", int(port.group(1))), timeout=10) as conn:
                conn.sendall(b"GET / HTTP/1.1\r\nHost: nobody.localhost\r\nConnection: close\r\n\r\n")
                status = conn.recv(64)
            if not status.startswith(b"HTTP/1.1 404"):
                failures.add(f"a request for a name without a tunnel got {status!r}, not 404")
        finally:
            process.send_signal(signal.SIGTERM)
            try:
                code = process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                code = process.wait()
            process.stdout.close()
        if code != 0:
            failures.add(f"the relay exited with {code} after SIGTERM")


def check_unit_run(args):
    failures = Failures()
    run_relay_as_unit(pathlib.Path(args.unit).read_text(encoding="utf-8"), args.binary, failures)
    return failures.finish("the relay runs with the unit's command line")


def check_unit_verify(args):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("skipped: systemd-analyze is not installed")
        return SKIP
    failures = Failures()
    unit_text = pathlib.Path(args.unit).read_text(encoding="utf-8")
    with tempfile.TemporaryDirectory() as folder:
        # The copy runs the built relay, so that verify finds its ExecStart= executable.
        argv0 = shlex.split(exec_start(unit_text))[0]
        copy = pathlib.Path(folder, os.path.basename(args.unit))
        copy.write_text(unit_text.replace(f"ExecStart={argv0} ", f"ExecStart={args.binary} "))
        # --man=no: the relay's man page is checked on its own; it is not installed here.
        result = run([analyze, "verify", "--man=no", str(copy)], timeout=60)
        if result.returncode != 0 or result.stdout.strip():
            failures.add(f"systemd-analyze verify: status {result.returncode}")
            failures.lines += ["  " + l for l in result.stdout.splitlines()]
    return failures.finish("systemd-analyze verify of the relay's unit")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    flags = commands.add_parser("man-flags")
    flags.add_argument("--binary", required=True)
    flags.add_argument("--man", required=True)
    flags.add_argument("--flag-table", required=True, help="the source file with the program's flag table")
    flags.add_argument("--version", required=True)
    flags.add_argument("--sources", nargs="+", required=True, help="folders whose sources the program is built from")
    render = commands.add_parser("man-render")
    render.add_argument("pages", nargs="+")
    for name in ("unit-run", "unit-verify"):
        unit = commands.add_parser(name)
        unit.add_argument("--unit", required=True)
        unit.add_argument("--binary", required=True)
    args = parser.parse_args()
    checks = {"man-flags": check_man_flags, "man-render": check_man_render,
              "unit-run": check_unit_run, "unit-verify": check_unit_verify}
    return checks[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
