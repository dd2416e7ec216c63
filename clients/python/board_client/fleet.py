"""Fleets: one campaign recorded by several boards at once, on Dask's distributed scheduler,
into one Zarr store.

    from board_client import Settings, UartStimulus
    from board_client.fleet import FleetCampaign

    if __name__ == "__main__":
        result = FleetCampaign(
            ["127.0.0.1:9761", "127.0.0.1:9762"], "traces", 100000,
            settings=Settings(length=4096, sample_clock=48000, target_clock=24000),
            force=True, stimulus=UartStimulus(lambda i: os.urandom(16), rx_len=16,
                                              max_length=16)).run()

The captures are split into blocks, one chunk of the store each (board_client.zarr_store).
Each board records one block after the other as a Dask task on a worker, over a connection
that the worker keeps open from block to block; the next block of a board is queued behind
the one it records (a task that depends on it), so a board never waits for this process
and is never driven by two workers at once. A board that fails (connection lost or
refused, a request refused, a trigger that never comes, a worker lost) has its block
given back to the others and is tried again after a pause that doubles each time
(`Retry`); the campaign ends once every block is recorded, as long as one board works.

The campaign's settings, stimuli and options are a one-board Campaign's (board_client.
campaign.Plan): the stimuli are computed here and sent with their block, so a stimulus
callable runs in this process only and a block recorded again gets the same bytes. Workers
write their blocks into the store themselves: across machines the store's directory must be
on a file system that every worker sees at the same path. docs/fleet.md has the whole
story.
"""

from __future__ import annotations

import dataclasses
import logging
import queue
import re
import sys
import threading
import time
import uuid
from collections import deque
from dataclasses import dataclass
from typing import Any, Callable, Deque, Dict, List, Mapping, Optional, Sequence, Tuple

from tqdm import tqdm

from board_client.campaign import (
    Acquisition,
    CampaignResult,
    Pipeline,
    Plan,
    StimulusFailure,
    add_note,
    board_entry,
    finish_run,
    list_failures,
)
from board_client.commands import Commands
from board_client.errors import BoardError, CampaignError, StimulusFailed
from board_client.layout import Layout, PathLike, now
from board_client.records import DEFAULT_PORT, Configuration
from board_client.scope import Settings
from board_client.stimulus import Stimulus
from board_client.wire import DEFAULT_TIMEOUT, check_int
from board_client.zarr_store import BlockWriter, CampaignArrays, ZarrCampaignStore

# Blocks queued for a board behind the one it records.
_QUEUED_BLOCKS = 1
# The store's attributes are rewritten at most this often (seconds) while blocks come in.
_FLUSH_INTERVAL = 1.0
# A board's failures listed in the attributes, at most (all are counted).
_MAX_LISTED_BOARD_FAILURES = 100
# Seconds the captures in flight at Ctrl-C are waited for, beyond a block's own time.
_DRAIN_GRACE = 30.0


def board_address(text: str) -> Tuple[str, int]:
    """(host, port) of "host:port", "host" (port 9761), "[IPv6 address]:port" or
    "[IPv6 address]"; ValueError for anything else."""
    found = re.fullmatch(r"\[([^\[\]]+)\](?::(\d+))?|([^:\[\]]+)(?::(\d+))?",
                         text if isinstance(text, str) else "")
    if found is None:
        raise ValueError(f"a board is given as 'host:port', not {text!r}")
    host = found.group(1) or found.group(3)
    port = int(found.group(2) or found.group(4) or DEFAULT_PORT)
    if not 1 <= port <= 65535:
        raise ValueError(f"the port of {text} is out of range: 1 to 65535")
    return host, port


@dataclass(frozen=True)
class Retry:
    """How a board that failed is tried again: after `first` seconds, then after twice as
    long each time, up to `longest` seconds; after `attempts` failures in a row (without a
    block recorded in between) it is given up. A board that holds other settings than
    those recorded is given up at once."""

    attempts: int = 5
    first: float = 1.0
    longest: float = 30.0

    def __post_init__(self) -> None:
        check_int("attempts", self.attempts, 1, 1000, "failures")
        for name in ("first", "longest"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) \
                    or not value >= 0:
                raise ValueError(f"{name}={value!r} is out of range: 0 or more seconds")

    def pause(self, failures: int) -> float:
        """Seconds before the next try after `failures` failures in a row."""
        return float(min(self.longest, self.first * 2.0 ** max(0, failures - 1)))


@dataclass(frozen=True)
class BoardJob:
    """What a worker needs to record blocks on one board: its `address`, the connection's
    `timeout`, the campaign's `plan` (without its stimulus data), the `store` directory
    and its `campaign` id, the board's index `board` in the store's "boards", the
    `reference` sidecar a board must match before it records (None: take the board as it
    is once the settings are made), the stimulus `description`, and the rows' `samples` and
    `longest` stimulus."""

    address: str
    timeout: float
    plan: Plan
    store: str
    campaign: str
    board: int
    reference: Optional[Dict[str, Any]]
    description: Optional[Dict[str, Any]]
    samples: int
    longest: int


@dataclass(frozen=True)
class BlockOutcome:
    """What a worker did with a block (or, for `rows` empty, with preparing a board):
    `state` "recorded", "failed" (the board failed: `error`), "refused" (the board does
    not hold what is recorded: `error`), "stopped" (a stimulus failed and the campaign
    stops; the first `recorded` captures of the block are recorded), "store" (the store
    could not be written: `error`) or "skipped" (the block before it on that board did not
    succeed). `configuration` and `bitstream` are the board's when its connection was
    (re)made; `began` and `ended` the worker's clock (time.time()) around the block;
    `waited` the seconds from the end of the board's block before it, when that one was
    recorded on the same worker and this one was queued behind it (else None): the time
    the board waited for the scheduler."""

    board: int
    rows: range
    state: str
    error: str = ""
    recorded: int = 0
    failures: Tuple[StimulusFailure, ...] = ()
    reruns: int = 0
    began: float = 0.0
    ended: float = 0.0
    worker: str = ""
    configuration: Optional[Configuration] = None
    bitstream: Optional[str] = None
    waited: Optional[float] = None


class _Link:
    """A worker's connection to a board, with the Acquisition that keeps its pace and the
    memory of the BlockWriter, from block to block."""

    def __init__(self, board: Commands, configuration: Configuration, bitstream: str):
        self.board = board
        self.configuration = configuration
        self.bitstream = bitstream
        self.acquisition: Optional[Acquisition] = None
        self.writer: Optional[BlockWriter] = None
        self.fresh = True


# A worker's connections and open stores, by campaign id: the worker process keeps them
# from block to block; the campaign closes them when it ends.
_links: Dict[Tuple[str, str], _Link] = {}
_stores: Dict[str, CampaignArrays] = {}
_guard = threading.Lock()


def _worker_address() -> str:
    try:
        from distributed import get_worker

        return str(get_worker().address)
    except (ImportError, ValueError):
        return ""


def _describe(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}"


def _link(job: BoardJob) -> _Link:
    """The worker's connection to the job's board: the open one, or a new one brought to
    the settings (and checked against the reference)."""
    key = (job.campaign, job.address)
    with _guard:
        link = _links.get(key)
    if link is not None and link.board.is_open:
        return link
    host, port = board_address(job.address)
    board = Commands(host, port, job.timeout)
    try:
        configuration, bitstream = job.plan.prepare(board, job.reference, job.description,
                                                    job.address)
        if job.samples and configuration.sample_length != job.samples:
            raise CampaignError(f"cannot record on {job.address}: its sample length is "
                                f"{configuration.sample_length}, the campaign's {job.samples}")
        stimulus = job.plan.stimulus
        if stimulus is not None and stimulus.bus == "uart":
            # Bytes left over from earlier transfers would shift every answer.
            board.uart_receive_fifo_clear()
    except BaseException:
        board.close()
        raise
    link = _Link(board, configuration, bitstream)
    with _guard:
        _links[key] = link
    return link


def _drop(job: BoardJob) -> None:
    with _guard:
        link = _links.pop((job.campaign, job.address), None)
    if link is not None:
        link.board.close()


def _arrays(job: BoardJob) -> CampaignArrays:
    with _guard:
        arrays = _stores.get(job.campaign)
    if arrays is None:
        arrays = CampaignArrays.open(job.store)
        with _guard:
            _stores[job.campaign] = arrays
    return arrays


def forget_campaign(campaign: str) -> int:
    """Closes the worker's connections and stores of campaign id `campaign` (run on every
    worker when a fleet campaign ends); returns how many connections it closed."""
    with _guard:
        keys = [key for key in _links if key[0] == campaign]
        links = [_links.pop(key) for key in keys]
        _stores.pop(campaign, None)
    for link in links:
        link.board.close()
    return len(links)


def prepare_board(job: BoardJob) -> BlockOutcome:
    """A worker's task: connects to the job's board and brings it to the settings (checked
    against the reference, when there is one); the connection stays open for its blocks."""
    began = time.time()
    try:
        link = _link(job)
    except CampaignError as error:
        return BlockOutcome(job.board, range(0), "refused", _describe(error), began=began,
                            ended=time.time(), worker=_worker_address())
    except BoardError as error:
        return BlockOutcome(job.board, range(0), "failed", _describe(error), began=began,
                            ended=time.time(), worker=_worker_address())
    link.fresh = False
    return BlockOutcome(job.board, range(0), "recorded", began=began, ended=time.time(),
                        worker=_worker_address(), configuration=link.configuration,
                        bitstream=link.bitstream)


class _StoreFailed(Exception):
    """The store could not be written."""


def record_block(job: BoardJob, rows: range, stimuli: Optional[List[bytes]],
                 previous: Optional[BlockOutcome] = None) -> BlockOutcome:
    """A worker's task: records the captures `rows` (one block) on the job's board, with
    `stimuli` (one per capture, or None without a stimulus), and writes them into the
    store. Does nothing ("skipped") when the `previous` block of that board did not
    succeed. Board failures are returned, not raised (see BlockOutcome)."""
    worker = _worker_address()
    if previous is not None and previous.state != "recorded":
        return BlockOutcome(job.board, rows, "skipped", worker=worker)
    began = time.time()
    waited = None
    if previous is not None and previous.worker == worker and previous.rows:
        waited = began - previous.ended

    def outcome(state: str, error: str = "", recorded: int = 0, reruns: int = 0,
                failures: Sequence[StimulusFailure] = (),
                link: Optional[_Link] = None) -> BlockOutcome:
        fresh = link is not None and link.fresh
        return BlockOutcome(
            job.board, rows, state, error, recorded, tuple(failures), reruns, began,
            time.time(), worker, link.configuration if fresh and link else None,
            link.bitstream if fresh and link else None, waited)

    try:
        link = _link(job)
    except CampaignError as error:
        return outcome("refused", _describe(error))
    except BoardError as error:
        return outcome("failed", _describe(error))
    if link.writer is None:
        try:
            link.writer = BlockWriter(_arrays(job), rows, job.board)
        except (OSError, CampaignError) as error:
            return outcome("store", _describe(error))
    writer: BlockWriter = link.writer
    writer.begin(rows, job.board)
    source = None if stimuli is None else _BlockStimuli(rows.start, stimuli)
    if link.acquisition is None:
        # Kept with the connection: it keeps the number of status requests a capture
        # needs on this board from block to block.
        link.acquisition = job.plan.acquisition(link.board, job.samples, source,
                                                job.longest)
    acquisition: Acquisition = link.acquisition
    acquisition.source = source
    acquisition.failures.clear()
    reruns = acquisition.reruns

    def sink(first: int, traces: Any, io: Any) -> None:
        try:
            writer.record(first, traces, io)
        except Exception as error:
            raise _StoreFailed(_describe(error)) from error

    def done() -> Tuple[Sequence[StimulusFailure], int]:
        return acquisition.failures, acquisition.reruns - reruns

    try:
        acquisition.run(rows, sink)
        writer.commit()
    except StimulusFailed as error:
        try:
            writer.flush()
        except OSError as late:
            return outcome("store", _describe(late), link=link)
        failures, more = done()
        return outcome("stopped", _describe(error), writer.written, more, failures, link)
    except _StoreFailed as error:
        _drop(job)
        return outcome("store", str(error), link=link)
    except BoardError as error:
        # Before OSError: a lost connection is a ConnectionError.
        _drop(job)
        failures, more = done()
        return outcome("failed", _describe(error), 0, more, failures, link)
    except OSError as error:
        return outcome("store", _describe(error), link=link)
    failures, more = done()
    result = outcome("recorded", "", writer.written, more, failures, link)
    link.fresh = False
    return result


class _BlockStimuli:
    """index -> the stimulus bytes of a block's capture."""

    def __init__(self, first: int, stimuli: List[bytes]):
        self.first = first
        self.stimuli = stimuli

    def __call__(self, index: int) -> bytes:
        return self.stimuli[index - self.first]


@dataclass(frozen=True)
class BoardReport:
    """What one board of a fleet did in a run: `captures` recorded in `blocks` blocks,
    `seconds` spent recording them (on its worker), `failures` (each "time: error", the
    first 100), and `given_up` (why it was given up, or "")."""

    address: str
    captures: int
    blocks: int
    seconds: float
    failures: Tuple[str, ...]
    given_up: str

    @property
    def rate(self) -> float:
        """Captures per second while the board recorded."""
        return self.captures / self.seconds if self.seconds > 0 else 0.0


@dataclass(frozen=True)
class FleetResult(CampaignResult):
    """A CampaignResult with what each board did (`boards`, in the order given), the
    `blocks` recorded by this run, the time between two blocks of a board on its worker
    (`idle`: seconds in all, over `gaps` pairs of blocks one right after the other) and the
    Dask dashboard's address (`dashboard`, or None)."""

    boards: Tuple[BoardReport, ...] = ()
    blocks: int = 0
    idle: float = 0.0
    gaps: int = 0
    dashboard: Optional[str] = None


class _Board:
    """The coordinator's view of one board."""

    def __init__(self, address: str, index: int):
        self.address = address
        self.index = index
        self.job: Optional[BoardJob] = None
        self.chain: List[Tuple[Any, range]] = []
        self.generation = 0
        self.worker: Optional[str] = None
        self.failures_in_row = 0
        self.retry_at = 0.0
        self.given_up = ""
        self.captures = 0
        self.blocks = 0
        self.seconds = 0.0
        self.failures: List[str] = []


class FleetCampaign:
    """`count` captures recorded by the boards at `boards` ("host:port" each) into the
    Zarr store at `path` (X or X.zarr), on Dask: `client`, a dask.distributed.Client, or
    when None a LocalCluster of one worker process per board on this machine (on
    127.0.0.1), closed at the end.

    `settings`, `channels`, `force`, `stimulus`, `on_stimulus_failure`, `resume`,
    `progress`, `pipeline` and `metadata` are those of a one-board Campaign; with "stop", a
    failed stimulus stops the fleet once the blocks being recorded are done.

    - `block`: captures per block, the store's chunk along its first axis (default:
      about 1/64 of the campaign, 8 to 16 MiB of traces, at most 1/8 of the campaign);
    - `timeout`: seconds, each board connection's time limit (as Board's);
    - `retry`: how a failed board is tried again (Retry);
    - `tolerate_differences`: boards whose settings or bitstream differ (from each other,
      or from those recorded) are refused before any capture unless true; then each
      board's own are recorded in the attribute "boards";
    - `workers`: {board address: Dask worker name or address} where a board is best
      driven (e.g. the worker on the PC next to it); others go where Dask puts them.

    run() raises CampaignError when no board can start (each one's reason), when the boards
    differ, when the store does not fit the campaign or is being written by another one,
    and when every board has been given up with blocks left; StimulusFailed as Campaign;
    FileExistsError as Campaign. Whatever stops it, the store holds every block recorded
    (a block is recorded whole or not at all, except the one whose stimulus failed with
    "stop") and the same call with resume=True records the blocks left.
    """

    def __init__(self, boards: Sequence[str], path: PathLike, count: int, *,
                 settings: Settings = Settings(), channels: Sequence[int] = (0, 1),
                 force: bool = False, stimulus: Optional[Stimulus] = None,
                 on_stimulus_failure: str = "continue", resume: bool = False,
                 progress: Optional[bool] = None, pipeline: Pipeline = Pipeline(),
                 metadata: Optional[Mapping[str, Any]] = None, client: Any = None,
                 block: Optional[int] = None, timeout: float = DEFAULT_TIMEOUT,
                 retry: Retry = Retry(), tolerate_differences: bool = False,
                 workers: Optional[Mapping[str, str]] = None):
        self.plan = Plan(count, settings=settings, channels=channels, force=force,
                         stimulus=stimulus, on_stimulus_failure=on_stimulus_failure,
                         pipeline=pipeline, metadata=metadata)
        if isinstance(boards, str) or not boards:
            raise ValueError("boards must be a list of 'host:port', at least one")
        for address in boards:
            board_address(address)
        if len(set(boards)) != len(boards):
            raise ValueError(f"a board is given twice in {list(boards)}")
        if block is not None:
            check_int("block", block, 1, 2**31, "captures")
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) \
                or not timeout > 0:
            raise ValueError(f"timeout={timeout!r} is out of range: more than 0 seconds")
        if not isinstance(retry, Retry):
            raise TypeError(f"retry must be a Retry, not {type(retry).__name__}")
        unknown = set(workers or {}) - set(boards)
        if unknown:
            raise ValueError(f"workers names boards not in the fleet: {sorted(unknown)}")
        self.boards = list(boards)
        self.path = path
        self.count = count
        self.resume = bool(resume)
        self.progress = sys.stderr.isatty() if progress is None else bool(progress)
        self.client = client
        self.block = block
        self.timeout = float(timeout)
        self.retry = retry
        self.tolerate = bool(tolerate_differences)
        self.workers = dict(workers or {})

    def run(self) -> FleetResult:
        """Records the blocks not yet recorded; returns what was done (see the class for
        what it raises)."""
        began = time.monotonic()
        plan = self.plan
        longest, source, description = plan.stimulus_source()
        store = ZarrCampaignStore(self.path, "a" if self.resume else "w-", block=self.block)
        try:
            if store.exists:
                problems = plan.differences(store.meta, description, None, None, None)
                if problems:
                    raise CampaignError(f"cannot resume {store.path}: " + "; ".join(problems)
                                        + " (nothing was sent to the boards)")
            if store.exists and store.recorded >= self.count:
                return FleetResult(store.path, self.count, self.count, 0, 0, 0,
                                   time.monotonic() - began)
            with _Cluster(self.client, len(self.boards)) as cluster:
                return _Run(self, cluster, store, longest, source, description, began).run()
        finally:
            store.close(trim=False)


class _Cluster:
    """The Dask client of a run: the one given, or a LocalCluster of its own."""

    def __init__(self, client: Any, workers: int):
        self.given = client
        self.workers = workers
        self.client: Any = client
        self.cluster: Any = None

    def __enter__(self) -> "_Cluster":
        if self.client is None:
            import distributed

            # distributed's constructors carry no annotations.
            module: Any = distributed
            self.cluster = module.LocalCluster(
                n_workers=self.workers, threads_per_worker=1, processes=True,
                host="127.0.0.1", dashboard_address="127.0.0.1:0",
                silence_logs=logging.ERROR)
            self.client = module.Client(self.cluster)
        return self

    def __exit__(self, *exc: object) -> None:
        if self.given is None:
            self.client.close()
            self.cluster.close()

    def dashboard(self) -> Optional[str]:
        """The dashboard's address, when the scheduler serves one (it always answers on
        its dashboard port, but draws the dashboard only with bokeh)."""
        if "dashboard" not in self.client.scheduler_info().get("services", {}):
            return None

        def has_bokeh() -> bool:
            # Defined here, it is sent by value: the scheduler may not have this package.
            import importlib.util

            return importlib.util.find_spec("bokeh") is not None

        return str(self.client.dashboard_link) if self.client.run_on_scheduler(has_bokeh) \
            else None

    def worker_addresses(self) -> List[str]:
        """The workers' addresses, sorted."""
        return sorted(self.client.scheduler_info().get("workers", {}))


class _Run:
    """One run of a fleet campaign: the coordinator."""

    def __init__(self, fleet: FleetCampaign, cluster: _Cluster, store: ZarrCampaignStore,
                 longest: int, source: Optional[Callable[[int], bytes]],
                 description: Optional[Dict[str, Any]], began: float):
        self.fleet = fleet
        self.plan = fleet.plan
        self.cluster = cluster
        self.client = cluster.client
        self.store = store
        self.longest = longest
        self.source = source
        self.description = description
        self.began = began
        # The plan as workers get it: the stimulus without its data, which stays here.
        stimulus = self.plan.stimulus
        self.worker_plan = self.plan if stimulus is None else _without_data(self.plan)
        self.boards = [_Board(address, index) for index, address in enumerate(fleet.boards)]
        self.done: "queue.Queue[Any]" = queue.Queue()
        self.queue: Deque[range] = deque()
        self.stop: Optional[BaseException] = None
        self.failures: List[StimulusFailure] = []
        self.reruns = 0
        self.recorded_blocks = 0
        self.idle = 0.0
        self.gaps = 0
        self.samples = 0
        self.bar: Any = None
        self.described = 0.0
        self.run_entry: Dict[str, Any] = {}
        self.campaign = str(store.meta["id"]) if store.exists else uuid.uuid4().hex

    # ---- preparing the boards -------------------------------------------------------------

    def _reference(self, entry: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
        """What a board must hold: the store's layout with the settings and bitstream of
        `entry` (a board's own, when differences are tolerated) or of the store."""
        meta = self.store.meta
        source = entry if entry is not None and self.fleet.tolerate else meta
        return {"count": meta["count"], "channels": meta["channels"],
                "samples": meta["samples"], "stimulus": meta["stimulus"],
                "bitstream": source.get("bitstream"), "settings": source.get("settings")}

    def _prepare_all(self) -> None:
        """Brings every board to the settings (each checked against the store when it
        exists); creates the store for a new campaign. CampaignError when no board can
        start, or when boards differ and that is not tolerated."""
        store, fleet = self.store, self.fleet
        existing = store.exists
        entries = {entry.get("address"): entry for entry in store.meta.get("boards", [])}
        jobs = []
        for board in self.boards:
            reference = None
            if existing and not (fleet.tolerate and board.address not in entries):
                reference = self._reference(entries.get(board.address))
            jobs.append(BoardJob(board.address, fleet.timeout, self.worker_plan,
                                 str(store.path), self.campaign, board.index, reference,
                                 self.description, store.meta["samples"] if existing else 0,
                                 self.longest))
        futures = [self.client.submit(prepare_board, job, pure=False,
                                      key=f"prepare-board-{job.board}-{_unique()}",
                                      **self._placement(board))
                   for board, job in zip(self.boards, jobs)]
        outcomes: List[BlockOutcome] = self.client.gather(futures)
        ready = [(board, outcome) for board, outcome in zip(self.boards, outcomes)
                 if outcome.state == "recorded"]
        refused = [(board, outcome) for board, outcome in zip(self.boards, outcomes)
                   if outcome.state == "refused"]
        if refused and not fleet.tolerate:
            raise CampaignError("boards do not hold what the campaign records: " + "; ".join(
                f"{board.address}: {outcome.error}" for board, outcome in refused)
                + " (tolerate_differences=True records them as they are)")
        if not ready:
            raise CampaignError("no board can start: " + "; ".join(
                f"{board.address}: {outcome.error}"
                for board, outcome in zip(self.boards, outcomes)))
        if not existing:
            self._compare(ready)
        first = ready[0][1]
        assert first.configuration is not None and first.bitstream is not None
        self.samples = first.configuration.sample_length
        if self.samples == 0:
            raise CampaignError("the boards' sample length is 0: give length=")
        self.run_entry = {"started": now(), "ended": None, "first": store.recorded,
                          "recorded": store.recorded, "outcome": "running",
                          "boards": list(fleet.boards)}
        if existing:
            store.meta["metadata"] = {**store.meta.get("metadata", {}), **self.plan.metadata}
            store.meta["runs"].append(self.run_entry)
            store.meta["ended"] = None
        else:
            meta = self.plan.sidecar(first.configuration, first.bitstream,
                                     self.description, self.run_entry["started"])
            meta["runs"].append(self.run_entry)
            meta["boards"] = []
            meta["id"] = self.campaign
            store.create(Layout(self.plan.count, self.plan.channels, self.samples,
                                self.plan.io_dtype(self.longest), fleet.block), meta)
        for board, outcome in zip(self.boards, outcomes):
            if outcome.state == "recorded":
                assert outcome.configuration is not None and outcome.bitstream is not None
                board.index = board_entry(store.meta, board.address, outcome.configuration,
                                          outcome.bitstream)
                board.worker = outcome.worker
            else:
                board.index = self._entry(board.address)
                self._failed(board, outcome.error, given_up=outcome.state == "refused")
            entry = store.meta["boards"][board.index]
            reference_meta = None if fleet.tolerate and entry.get("settings") is None \
                else self._reference(entry)
            board.job = BoardJob(board.address, fleet.timeout, self.worker_plan,
                                 str(store.path), self.campaign, board.index, reference_meta,
                                 self.description, self.samples, self.longest)

    def _entry(self, address: str) -> int:
        boards: List[Dict[str, Any]] = self.store.meta.setdefault("boards", [])
        for index, entry in enumerate(boards):
            if entry.get("address") == address:
                return index
        boards.append({"address": address, "bitstream": None, "settings": None, "captures": 0,
                       "failures": [], "failure_count": 0})
        return len(boards) - 1

    def _compare(self, ready: List[Tuple[_Board, BlockOutcome]]) -> None:
        """CampaignError when the boards differ in what shapes the captures (their
        layout always; settings and bitstream unless tolerated)."""
        first_board, first = ready[0]
        assert first.configuration is not None
        base = dataclasses.asdict(first.configuration)
        problems = []
        for board, outcome in ready[1:]:
            assert outcome.configuration is not None
            other = dataclasses.asdict(outcome.configuration)
            fields = ["sample_length"] if self.fleet.tolerate else \
                ["sample_length"] + self.plan.recorded_fields()
            differ = [f"{field} {other[field]!r}" for field in fields
                      if other[field] != base[field]]
            if not self.fleet.tolerate and outcome.bitstream != first.bitstream:
                differ.append(f"bitstream {outcome.bitstream!r}")
            if differ:
                problems.append(f"{board.address} has " + ", ".join(differ))
        if problems:
            raise CampaignError(
                f"the boards differ from {first_board.address} (bitstream "
                f"{first.bitstream!r}, " + ", ".join(
                    f"{field} {base[field]!r}" for field in
                    ["sample_length"] + self.plan.recorded_fields()) + "): "
                + "; ".join(problems) + (
                    "" if self.fleet.tolerate else
                    " (tolerate_differences=True records each board's own)"))

    # ---- the blocks -----------------------------------------------------------------------

    def _placement(self, board: _Board) -> Dict[str, Any]:
        wanted = self.fleet.workers.get(board.address) or board.worker
        if wanted is None and self.cluster.given is None:
            addresses = self.cluster.worker_addresses()
            if addresses:
                wanted = addresses[self.fleet.boards.index(board.address) % len(addresses)]
        if wanted is None:
            return {}
        return {"workers": [wanted], "allow_other_workers": True}

    def _stimuli(self, rows: range) -> Optional[List[bytes]]:
        if self.source is None:
            return None
        return [self.source(index) for index in rows]

    def _feed(self) -> None:
        """Gives every working board blocks until it has one queued behind the one it
        records."""
        moment = time.monotonic()
        for board in self.boards:
            if board.given_up or board.retry_at > moment or board.job is None:
                continue
            while self.queue and self.stop is None and len(board.chain) <= _QUEUED_BLOCKS:
                rows = self.queue.popleft()
                try:
                    stimuli = self._stimuli(rows)
                except BaseException as error:
                    self.queue.appendleft(rows)
                    self.stop = error
                    return
                previous = board.chain[-1][0] if board.chain else None
                future = self.client.submit(
                    record_block, board.job, rows, stimuli, previous, pure=False,
                    key=f"record-block-{rows.start}-{_unique()}",
                    **self._placement(board))
                generation = board.generation
                future.add_done_callback(
                    lambda done, board=board, rows=rows, generation=generation:
                    self.done.put((board, rows, generation, done)))
                board.chain.append((future, rows))

    def _failed(self, board: _Board, error: str, given_up: bool = False) -> None:
        board.generation += 1
        board.failures_in_row += 1
        board.failures.append(f"{now()}: {error}")
        entry = self.store.meta["boards"][board.index] if board.index < len(
            self.store.meta.get("boards", [])) else None
        if entry is not None:
            if len(entry["failures"]) < _MAX_LISTED_BOARD_FAILURES:
                entry["failures"].append({"time": now(), "error": error})
            entry["failure_count"] += 1
        if given_up or board.failures_in_row >= self.fleet.retry.attempts:
            board.given_up = error
            if entry is not None:
                entry["given_up"] = error
        else:
            board.retry_at = time.monotonic() + self.fleet.retry.pause(board.failures_in_row)

    def _handle(self, board: _Board, rows: range, generation: int, future: Any) -> None:
        """Takes in a block's task once done."""
        board.chain = [(f, r) for f, r in board.chain if f is not future]
        current = generation == board.generation
        if future.status == "finished":
            outcome: BlockOutcome = future.result()
        else:
            error = future.exception() if future.status == "error" else None
            if not current or error is None:
                self.queue.appendleft(rows)
                return
            if type(error).__name__ != "KilledWorker":
                # Not a board's failure: the campaign stops with it.
                self.queue.appendleft(rows)
                self.stop = self.stop or error
                return
            outcome = BlockOutcome(board.index, rows, "failed", _describe(error))
        if outcome.state in ("recorded", "stopped"):
            self._recorded(board, outcome)
        if outcome.state == "recorded":
            board.failures_in_row = 0
            return
        left = range(rows.start + outcome.recorded, rows.stop)
        if len(left):
            self.queue.appendleft(left)
        if outcome.state == "stopped":
            if self.stop is None:
                failure = outcome.failures[-1] if outcome.failures else None
                self.stop = StimulusFailed(left.start - 1, failure.status if failure else 0,
                                           failure.text if failure else outcome.error)
        elif outcome.state == "store":
            if self.stop is None:
                self.stop = CampaignError(f"the store {self.store.path} cannot be written: "
                                          f"{outcome.error}")
        elif outcome.state != "skipped" and current:
            self._failed(board, outcome.error, given_up=outcome.state == "refused")

    def _recorded(self, board: _Board, outcome: BlockOutcome) -> None:
        rows = outcome.rows
        written = range(rows.start, rows.start + outcome.recorded)
        self.store.mark_recorded(written)
        entry = self.store.meta["boards"][board.index]
        if outcome.configuration is not None and outcome.bitstream is not None:
            entry.update(settings=dataclasses.asdict(outcome.configuration),
                         bitstream=outcome.bitstream)
        entry["captures"] += len(written)
        board.captures += len(written)
        board.blocks += 1
        board.seconds += outcome.ended - outcome.began
        if outcome.waited is not None:
            self.idle += outcome.waited
            self.gaps += 1
        board.worker = outcome.worker or board.worker
        self.failures += outcome.failures
        list_failures(self.store.meta, list(outcome.failures))
        self.reruns += outcome.reruns
        self.recorded_blocks += 1
        if self.bar is not None:
            self.bar.update(len(written))
            self.bar.set_postfix_str(self._rates(), refresh=False)

    def _rates(self) -> str:
        def state(board: _Board) -> str:
            if board.given_up:
                return "given up"
            if board.failures_in_row:
                return "failing"
            return f"{board.captures / board.seconds:.0f}/s" if board.seconds else "-"

        return ", ".join(f"{board.address} {state(board)}" for board in self.boards)

    def _describe(self, force: bool = False) -> None:
        if force or time.monotonic() - self.described >= _FLUSH_INTERVAL:
            self.run_entry["recorded"] = self.store.recorded
            self.store.write_meta()
            self.described = time.monotonic()

    def _running(self) -> bool:
        return any(board.chain for board in self.boards)

    def _wait(self) -> None:
        """Handles the next block done, or returns at the next retry or flush."""
        moment = time.monotonic()
        pending = [board.retry_at for board in self.boards
                   if not board.given_up and board.retry_at > moment]
        timeout = min([_FLUSH_INTERVAL] + [at - moment for at in pending])
        try:
            item = self.done.get(timeout=max(0.01, timeout))
        except queue.Empty:
            return
        self._handle(*item)

    def _loop(self) -> None:
        store = self.store
        self.queue.extend(store.missing_blocks())
        while True:
            if self.stop is None:
                self._feed()
            if not self._running():
                if self.stop is not None or not self.queue:
                    return
                if all(board.given_up for board in self.boards):
                    raise CampaignError(
                        f"every board was given up with {self.plan.count - store.recorded} "
                        "captures left: " + "; ".join(
                            f"{board.address}: {board.given_up}" for board in self.boards))
            self._wait()
            self._describe()

    def _drain(self) -> None:
        """Waits for the blocks being recorded (they are recorded whole)."""
        limit = time.monotonic() + _DRAIN_GRACE + self.fleet.timeout * 4
        while self._running() and time.monotonic() < limit:
            try:
                self._handle(*self.done.get(timeout=0.5))
            except queue.Empty:
                continue

    def run(self) -> FleetResult:
        """Prepares the boards, records the blocks left, writes the attributes."""
        fleet, store = self.fleet, self.store
        dashboard = self.cluster.dashboard()
        if dashboard is not None:
            print(f"Dask dashboard: {dashboard}", file=sys.stderr)
        error: Optional[BaseException] = None
        try:
            self._prepare_all()
            start = store.recorded
            self.bar = tqdm(total=self.plan.count, initial=start, unit="capture",
                            desc=store.path.stem, disable=not fleet.progress,
                            file=sys.stderr, dynamic_ncols=True)
            try:
                self._loop()
            except BaseException as raised:
                self.stop = self.stop or raised
                error = raised
            if self.stop is not None:
                error = error or self.stop
                self._drain()
        finally:
            if self.bar is not None:
                self.bar.close()
            self._finish(error)
        if error is not None:
            raise error
        return FleetResult(
            store.path, self.plan.count, store.recorded, store.recorded - start,
            len(self.failures), self.reruns, time.monotonic() - self.began,
            tuple(BoardReport(board.address, board.captures, board.blocks, board.seconds,
                              tuple(board.failures[:_MAX_LISTED_BOARD_FAILURES]),
                              board.given_up)
                  for board in self.boards),
            self.recorded_blocks, self.idle, self.gaps, dashboard)

    def _finish(self, error: Optional[BaseException]) -> None:
        store = self.store
        try:
            self.client.run(forget_campaign, self.campaign)
        except Exception as late:
            # The workers keep the connections until they end; nothing is lost.
            if error is not None:
                add_note(error, f"the workers' connections could not be closed: {late}")
        if not self.run_entry:
            return
        finish_run(store.meta, self.run_entry, error)
        problem = None
        try:
            self._describe(force=True)
        except OSError as late:
            if error is None:
                raise
            problem = late
        if error is None:
            return
        note = (f"{store.recorded} of {self.plan.count} captures are recorded in "
                f"{store.path}; the same call with resume=True goes on from there")
        if problem is not None:
            note += (f" (the {store.meta_name} could not be updated: {problem}; its board "
                     "array counts the captures recorded)")
        add_note(error, note)


def _without_data(plan: Plan) -> Plan:
    stimulus = plan.stimulus
    assert stimulus is not None
    copy = Plan(plan.count, settings=plan.settings, channels=plan.channels, force=plan.force,
                stimulus=dataclasses.replace(stimulus, data=b""),
                on_stimulus_failure=plan.on_stimulus_failure, pipeline=plan.pipeline,
                metadata=plan.metadata)
    return copy


_counter = [0]


def _unique() -> str:
    _counter[0] += 1
    return f"{time.monotonic_ns():x}-{_counter[0]}"


__all__ = [
    "BlockOutcome",
    "BoardJob",
    "BoardReport",
    "FleetCampaign",
    "FleetResult",
    "Retry",
    "board_address",
    "forget_campaign",
    "prepare_board",
    "record_block",
]
