#!/usr/bin/env python3
"""Checks that hold over the source tree rather than a program.

commands: the command codes and names of protocol/include/protocol/commands.hpp are the
source; the copies in the Python client, the Wireshark dissector, the fuzz dictionary and the
protocol reference must list exactly the same pairs.

layers: each layer includes only its own headers and those of the layers below it, and only
the runtime and the server include asio.

Usage: check_sources.py ROOT commands|layers. Prints every difference; exit status 1 if any.
"""

from __future__ import annotations

import ast
import re
import sys
from pathlib import Path
from typing import Dict, List, Tuple

Table = Dict[int, str]


def cpp_table(root: Path) -> Table:
    text = (root / "protocol/include/protocol/commands.hpp").read_text()
    enum = re.search(r"enum class Command : std::uint16_t \{(.*?)\};", text, re.S)
    if enum is None:
        raise SystemExit("commands.hpp: no enum class Command")
    codes = {name: int(code, 16) for name, code in re.findall(r"(\w+) = (0x[0-9A-Fa-f]+)", enum.group(1))}
    rows = re.findall(r'\{Command::(\w+), "(\w+)"\}', text)
    table: Table = {}
    for enumerator, name in rows:
        table[codes[enumerator]] = name
    if len(rows) != len(codes):
        raise SystemExit(f"commands.hpp: {len(codes)} codes but {len(rows)} named rows")
    return table


def python_table(root: Path) -> Table:
    text = (root / "clients/python/board_client/records.py").read_text()
    found = re.search(r"^COMMANDS = (\{.*?^\})", text, re.S | re.M)
    if found is None:
        raise SystemExit("records.py: no COMMANDS")
    return {code: name for name, code in ast.literal_eval(found.group(1)).items()}


def lua_table(root: Path) -> Table:
    text = (root / "clients/wireshark/board_control.lua").read_text()
    found = re.search(r"^local COMMANDS = \{(.*?)^\}", text, re.S | re.M)
    if found is None:
        raise SystemExit("board_control.lua: no COMMANDS")
    return {int(code, 16): name for code, name in re.findall(r'\[(0x[0-9A-Fa-f]+)\] = "(\w+)"', found.group(1))}


def dictionary_table(root: Path) -> Table:
    table: Table = {}
    for line in (root / "tests/fuzz/board.dict").read_text().splitlines():
        found = re.fullmatch(r'header_(\w+)="(.*)"', line)
        if found is None:
            continue
        # libFuzzer's escapes are Python's \xNN; the header's command is bytes 7 and 8.
        header = found.group(2).encode("latin-1").decode("unicode_escape").encode("latin-1")
        table[int.from_bytes(header[7:9], "big")] = found.group(1)
    return table


def documentation_table(root: Path) -> Table:
    text = (root / "docs/protocol.md").read_text()
    return {int(code, 16): name for code, name in re.findall(r"^\| (0x[0-9A-F]{4}) \| `(\w+)` \|", text, re.M)}


def compare(source: Table, copy: Table, where: str) -> List[str]:
    faults = []
    for code in sorted(source.keys() | copy.keys()):
        if code not in copy:
            faults.append(f"{where}: 0x{code:04X} {source[code]} is missing")
        elif code not in source:
            faults.append(f"{where}: 0x{code:04X} {copy[code]} is no command")
        elif source[code] != copy[code]:
            faults.append(f"{where}: 0x{code:04X} is {copy[code]}, not {source[code]}")
    return faults


def check_commands(root: Path) -> List[str]:
    source = cpp_table(root)
    copies: List[Tuple[str, Table]] = [
        ("clients/python/board_client/records.py", python_table(root)),
        ("clients/wireshark/board_control.lua", lua_table(root)),
        ("tests/fuzz/board.dict", dictionary_table(root)),
        ("docs/protocol.md", documentation_table(root)),
    ]
    faults = []
    for where, copy in copies:
        faults += compare(source, copy, where)
    return faults


# The headers each folder may include, by their first path component.
LAYERS = {
    "log": {"log"},
    "protocol": {"protocol", "log"},
    "runtime": {"runtime", "protocol", "log"},
    "driver": {"driver", "protocol", "log"},
    "sim": {"sim", "driver", "protocol", "log"},
    "clients/cpp": {"client", "protocol", "log"},
    "server": {"server", "runtime", "sim", "driver", "protocol", "log"},
}
ASIO = {"runtime", "server"}
OWN_HEADERS = {"log", "protocol", "runtime", "driver", "sim", "client", "server"}


def check_layers(root: Path) -> List[str]:
    faults = []
    for folder, allowed in LAYERS.items():
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            for number, line in enumerate(path.read_text().splitlines(), 1):
                found = re.match(r'#include [<"]([^/>"]+)[/.]', line)
                if found is None:
                    continue
                name = found.group(1)
                where = f"{path.relative_to(root)}:{number}"
                if name in OWN_HEADERS and name not in allowed:
                    faults.append(f"{where}: {folder}/ includes {name}/")
                if name == "asio" and folder not in ASIO:
                    faults.append(f"{where}: {folder}/ includes asio")
    return faults


def main() -> int:
    root, what = Path(sys.argv[1]), sys.argv[2]
    faults = check_commands(root) if what == "commands" else check_layers(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
