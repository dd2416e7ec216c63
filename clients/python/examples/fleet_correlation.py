#!/usr/bin/env python3
"""Record a campaign on a fleet of boards, then find which samples of channel 0 follow the
first byte sent to the target, with dask.array over the Zarr store.

    PYTHONPATH=clients/python python3 clients/python/examples/fleet_correlation.py \\
        127.0.0.1:9761 127.0.0.1:9762 127.0.0.1:9763 --count 3000 --path traces

Each capture sends 16 bytes over the UART (the same bytes for the same capture index, so a
resumed campaign sends what an interrupted one would have) and records the 16-byte answer.
Without --scheduler the fleet runs on a LocalCluster of one worker process per board; with
--scheduler tcp://HOST:8786 on the workers of that scheduler (docs/fleet.md). With
--resume an interrupted campaign goes on. The analysis reads the store one block at a time
(Pearson's correlation in one pass, from sums), so it works on stores far larger than
memory.
"""

import argparse
import hashlib
import sys

import numpy as np

from board_client import BoardError, Settings, UartStimulus, load_campaign
from board_client.fleet import FleetCampaign


def plaintext(index):
    """The 16 bytes sent with capture `index`."""
    return hashlib.blake2b(index.to_bytes(8, "big"), digest_size=16).digest()


def correlation(path):
    """Pearson's correlation of every sample of channel 0 with the Hamming weight of the
    first byte sent, and the number of traces; NaN where a sample never varies."""
    import dask.array as da

    data = load_campaign(path, format="zarr")
    traces = data.traces[:, 0, :].astype("f8")
    weight = da.map_blocks(lambda b: np.unpackbits(b[:, :1], axis=1).sum(axis=1),
                           data.stimulus, drop_axis=1, dtype="u1").astype("f8")
    n = traces.shape[0]
    sx, sxx, sy, syy, sxy = da.compute(
        traces.sum(axis=0), (traces ** 2).sum(axis=0), weight.sum(), (weight ** 2).sum(),
        (traces * weight[:, None]).sum(axis=0))
    with np.errstate(invalid="ignore", divide="ignore"):
        return (n * sxy - sx * sy) / np.sqrt((n * sxx - sx ** 2) * (n * syy - sy ** 2)), n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("boards", nargs="+", help="host:port of each board")
    parser.add_argument("--count", type=int, default=3000, help="captures")
    parser.add_argument("--length", type=int, default=4096, help="samples per channel")
    parser.add_argument("--path", default="traces", help="the store: PATH.zarr")
    parser.add_argument("--scheduler", help="address of a Dask scheduler")
    parser.add_argument("--resume", action="store_true")
    args = parser.parse_args()

    client = None
    if args.scheduler:
        from distributed import Client

        client = Client(args.scheduler)
    campaign = FleetCampaign(
        args.boards, args.path, args.count,
        settings=Settings(length=args.length, sample_clock=48000, target_clock=24000,
                          gains=(50, 50)),
        force=True, stimulus=UartStimulus(plaintext, rx_len=16, max_length=16,
                                          timeout_ms=100),
        client=client, resume=args.resume)
    try:
        result = campaign.run()
    except (BoardError, ValueError) as error:
        sys.exit(f"fleet_correlation: {error}")
    for board in result.boards:
        state = f"given up: {board.given_up}" if board.given_up else \
            f"{len(board.failures)} failures" if board.failures else "no failure"
        print(f"{board.address}: {board.captures} captures at {board.rate:.0f}/s, {state}")
    print(f"{result.completed} of {result.count} captures in {result.path}, "
          f"{result.captured} now at {result.rate:.0f}/s")

    corr, n = correlation(args.path)
    if not np.isfinite(corr).any():
        print(f"{n} traces: no sample of channel 0 varies from trace to trace")
        return
    peak = int(np.nanargmax(np.abs(corr)))
    print(f"{n} traces: sample {peak} follows the first byte's Hamming weight most "
          f"(correlation {corr[peak]:+.3f})")


if __name__ == "__main__":
    main()
