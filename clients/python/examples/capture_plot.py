#!/usr/bin/env python3
"""Capture both oscilloscope channels and plot them.

    PYTHONPATH=clients/python python3 clients/python/examples/capture_plot.py --force

Plots with matplotlib when it is installed (a window, or --output FILE.png); otherwise
writes a plain SVG (--output, default capture.svg) that any browser opens.
"""

import argparse
import sys

from board_client import Board, BoardError


def write_svg(path, title, channels, width=960, height=400):
    low = min(min(c) for c in channels)
    high = max(max(c) for c in channels)
    span = (high - low) or 1
    lines = []
    for wave, colour in zip(channels, ("#1f77b4", "#d62728")):
        step = max(1, len(wave) // width)
        points = " ".join(
            f"{20 + width * i / max(1, len(wave) - 1):.1f},{20 + height * (high - v) / span:.1f}"
            for i, v in list(enumerate(wave))[::step]
        )
        lines.append(f'<polyline fill="none" stroke="{colour}" points="{points}"/>')
    title = title.replace("&", "&amp;").replace("<", "&lt;")
    with open(path, "w", encoding="utf-8") as file:
        file.write(
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{width + 40}" height="{height + 60}">'
            f'<rect width="100%" height="100%" fill="white"/>'
            f'<text x="20" y="{height + 50}">{title}</text>{"".join(lines)}</svg>\n'
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9761)
    parser.add_argument("--length", type=int, default=4096, help="samples per channel")
    parser.add_argument("--gain", type=int, default=50, help="gain of both channels, percent")
    parser.add_argument("--force", action="store_true", help="trigger at once")
    parser.add_argument("--output", help="picture file instead of a window")
    args = parser.parse_args()

    try:
        with Board(args.host, args.port) as board:
            ch0, ch1 = board.capture(args.length, gains=(args.gain, args.gain), force=args.force)
    except (BoardError, ValueError) as error:
        sys.exit(f"capture_plot: {error}")

    title = f"{len(ch0)} samples, gain {args.gain}%"
    try:
        import matplotlib

        if args.output:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        path = args.output or "capture.svg"
        write_svg(path, title, [ch0.tolist(), ch1.tolist()])
        print(f"wrote {path}")
        return

    plt.plot(ch0, label="CH0")
    plt.plot(ch1, label="CH1")
    plt.title(title)
    plt.xlabel("sample")
    plt.ylabel("sample value")
    plt.legend()
    if args.output:
        plt.savefig(args.output)
        print(f"wrote {args.output}")
    else:
        plt.show()


if __name__ == "__main__":
    main()
