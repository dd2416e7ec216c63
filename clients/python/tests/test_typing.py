"""The package's shape: mypy --strict finds nothing, every public name has a docstring, the
modules build on each other's public names only and import no cycle."""

import ast
import importlib
import inspect
import subprocess
import sys

import pytest

import board_client
from conftest import CLIENT_ROOT

PACKAGE = CLIENT_ROOT / "board_client"
# The web console is an optional extra with its own owner; it is checked on its own.
MODULES = sorted(path for path in PACKAGE.glob("*.py"))


def mypy(*arguments, cwd=CLIENT_ROOT):
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.fail("mypy is missing: apt-get install python3-mypy python3-typeshed",
                    pytrace=False)
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *arguments],
                          capture_output=True, text=True, cwd=cwd, timeout=600)


def test_mypy_strict_finds_nothing_in_the_package():
    checked = mypy("--strict", "board_client", "--exclude", "board_client/console/")
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "Success: no issues found in 14 source files" in checked.stdout


def imports(path):
    """(module imported, names imported) of every import of board_client modules in a
    file, wherever it stands."""
    found = []
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.startswith(
                "board_client"):
            found.append((node.module, [alias.name for alias in node.names]))
        elif isinstance(node, ast.Import):
            found += [(alias.name, []) for alias in node.names
                      if alias.name.startswith("board_client")]
    return found


def test_modules_import_public_names_only_and_no_cycle():
    graph = {}
    for path in MODULES:
        module = f"board_client.{path.stem}" if path.stem != "__init__" else "board_client"
        graph[module] = set()
        for imported, names in imports(path):
            private = [name for name in names if name.startswith("_") and name != "__version__"]
            assert not private, f"{module} imports {private} from {imported}"
            assert not imported.startswith("board_client.console"), module
            if imported != "board_client":
                graph[module].add(imported)
        if module != "board_client":
            assert "board_client" not in {m for m, _ in imports(path)}, \
                f"{module} imports the package, not a module"

    def visit(module, trail):
        assert module not in trail, "import cycle: " + " -> ".join(trail + [module])
        for imported in graph.get(module, ()):
            visit(imported, trail + [module])

    for module in graph:
        visit(module, [])


def public_names():
    """Every public class and function defined in the package's modules, with the public
    methods and properties of the classes."""
    for path in MODULES:
        if path.stem == "__init__":
            continue
        module = importlib.import_module(f"board_client.{path.stem}")
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module.__name__:
                continue
            if not (inspect.isclass(value) or inspect.isfunction(value)):
                continue
            name = f"{path.stem}.{name}"
            yield name, value
            if inspect.isclass(value):
                for member, attribute in vars(value).items():
                    if member.startswith("_") or not (
                            inspect.isfunction(attribute) or isinstance(
                                attribute, (property, classmethod, staticmethod))):
                        continue
                    yield f"{name}.{member}", attribute


def test_every_public_name_has_a_docstring():
    missing = [name for name, value in public_names()
               if not inspect.getdoc(value.__func__ if isinstance(
                   value, (classmethod, staticmethod)) else value)]
    assert missing == []


def test_campaign_options_are_explicit_keywords():
    for function in (board_client.Board.campaign, board_client.Board.capture,
                     board_client.Campaign.__init__):
        kinds = {parameter.kind for parameter in
                 inspect.signature(function).parameters.values()}
        assert inspect.Parameter.VAR_KEYWORD not in kinds, function
    assert "length" in inspect.signature(board_client.Board.campaign).parameters


USER_SCRIPT = '''
from pathlib import Path

import numpy as np

from board_client import Board, BoardTimeout, CampaignResult, UartStimulus, load_campaign


def run(path: Path) -> float:
    with Board("127.0.0.1", 9761, timeout=2.0) as board:
        ch0, ch1 = board.capture(4096, sample_clock=48000, gains=(50, 50), force=True)
        peak: int = int(np.abs(ch0).max())
        try:
            result: CampaignResult = board.campaign(
                path, 100, length=4096, force=True,
                stimulus=UartStimulus(lambda i: i.to_bytes(16, "big"), rx_len=16,
                                      max_length=16))
        except BoardTimeout:
            return 0.0
    data = load_campaign(path)
    return result.rate + float(data.traces[:, 0].mean()) + peak
'''
# A typo in an option, a wrong type: found before anything runs.
USER_MISTAKES = '''
from board_client import Board

with Board() as board:
    board.campaign("run", 100, lenght=4096)
    board.capture(gains=50)
    text: str = board.osc_get_trigger_status()
'''


def check_user_scripts(python, folder):
    """mypy --strict on a user's scripts against the package installed for `python`."""
    (folder / "user.py").write_text(USER_SCRIPT)
    (folder / "mistakes.py").write_text(USER_MISTAKES)
    good = mypy("--strict", "--python-executable", str(python), "user.py", cwd=folder)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = mypy("--strict", "--python-executable", str(python), "mistakes.py", cwd=folder)
    assert bad.returncode == 1, bad.stdout + bad.stderr
    for error in ('Unexpected keyword argument "lenght"', 'Argument "gains"',
                  'Incompatible types in assignment (expression has type "int"'):
        assert error in bad.stdout, bad.stdout

