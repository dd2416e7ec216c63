"""The example script runs against server-sim and leaves a picture."""

import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

from conftest import CLIENT_ROOT


def test_capture_plot_example_writes_a_plot(server_sim, tmp_path):
    output = tmp_path / "plot.svg"
    result = subprocess.run(
        [sys.executable, str(CLIENT_ROOT / "examples" / "capture_plot.py"), "--port",
         str(server_sim), "--length", "2048", "--force", "--output", str(output)],
        capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": str(CLIENT_ROOT)},
    )
    assert result.returncode == 0, result.stderr
    assert ElementTree.parse(output).getroot().tag == "{http://www.w3.org/2000/svg}svg"
