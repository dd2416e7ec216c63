"""Stimuli: bytes sent to the target with each capture of a campaign, once the capture is
armed, and the target's answer.

    UartStimulus(lambda i: os.urandom(16), rx_len=16, max_length=16, timeout_ms=100)
    SpiStimulus([b"\\x9f"] * 100, rx_len=3)
    I2cStimulus(data, tsf_lens=(2, 1), tsf_rw=0b10, tsf1_count=2)

`data` is one bytes value for every capture, a sequence with one per capture (a list of
bytes, or a 2-D uint8 array), or a callable that takes the capture's index and returns its
bytes. `max_length` bounds the bytes of one capture; it is required with a callable and
otherwise defaults to the longest given.
"""

from __future__ import annotations

import abc
import dataclasses
from dataclasses import dataclass
from typing import Any, Callable, ClassVar, Dict, List, Optional, Sequence, Tuple, Union, cast

from board_client.records import I2cConfig, SpiConfig, UartConfig
from board_client.scope import Setting, setting
from board_client.wire import (
    MAX_REQUEST_PAYLOAD,
    check_int,
    i2c_transceive_head,
    spi_transceive_head,
    u8,
    u16,
    uart_transceive_head,
)

StimulusData = Union[bytes, bytearray, memoryview, Sequence[Any], Callable[[int], Any]]
#: index -> the bytes sent with that capture.
StimulusSource = Callable[[int], bytes]


def stimulus_bytes(value: object, index: int, longest: int) -> bytes:
    """The bytes of capture `index`'s stimulus; TypeError for an integer or another type,
    ValueError when longer than `longest`."""
    if isinstance(value, int):
        raise TypeError(f"the stimulus of capture {index} is an integer, not bytes")
    try:
        data = bytes(cast(Any, value))
    except TypeError:
        raise TypeError(
            f"the stimulus of capture {index} is a {type(value).__name__}, not bytes"
        ) from None
    if len(data) > longest:
        raise ValueError(
            f"the stimulus of capture {index} has {len(data)} bytes, more than max_length "
            f"{longest}"
        )
    return data


class Stimulus(abc.ABC):
    """Bytes sent to the target with each capture and the target's answer; see the module's
    documentation. The subclasses are UartStimulus, SpiStimulus and I2cStimulus."""

    #: "uart", "spi" or "i2c".
    bus: ClassVar[str]
    #: The transfer command's name.
    command: ClassVar[str]
    data: StimulusData
    max_length: Optional[int]

    @abc.abstractmethod
    def head(self) -> bytes:
        """The transfer record's fields before the bytes sent."""

    @abc.abstractmethod
    def answer_length(self) -> int:
        """The bytes of the answer."""

    @abc.abstractmethod
    def extra_time(self) -> float:
        """How long, in seconds, the service may wait for the answer beyond a request's
        usual time."""

    @abc.abstractmethod
    def parameters(self) -> Dict[str, Any]:
        """The transfer's parameters, as the sidecar records them."""

    @abc.abstractmethod
    def bus_settings(self) -> List[Setting]:
        """The bus's configuration (when given) and its enable, as settings."""

    def source(self, count: int) -> Tuple[int, StimulusSource]:
        """(the longest stimulus in bytes, index -> bytes) for captures 0 to `count` - 1.

        ValueError: a callable without `max_length`, a sequence shorter than `count`, bytes
        longer than `max_length`, or a longest stimulus that does not fit a request;
        TypeError: data of another type.
        """
        data = self.data
        if self.max_length is not None:
            check_int("max_length", self.max_length, 0, MAX_REQUEST_PAYLOAD, "bytes")
        longest: int
        get: StimulusSource
        if isinstance(data, (bytes, bytearray, memoryview)):
            fixed = bytes(data)
            longest = len(fixed) if self.max_length is None else self.max_length
            if len(fixed) > longest:
                raise ValueError(
                    f"the stimulus has {len(fixed)} bytes, more than max_length {longest}")

            def get(index: int) -> bytes:
                return fixed
        elif callable(data):
            if self.max_length is None:
                raise ValueError("a stimulus computed by a callable needs max_length (bytes)")
            longest = self.max_length
            call = data

            def get(index: int) -> bytes:
                return stimulus_bytes(call(index), index, longest)
        elif hasattr(data, "__len__") and hasattr(data, "__getitem__"):
            items = data
            if len(items) < count:
                raise ValueError(
                    f"the stimulus sequence has {len(items)} items for {count} captures")
            if self.max_length is not None:
                longest = self.max_length
            else:
                longest = max((len(stimulus_bytes(items[index], index, MAX_REQUEST_PAYLOAD))
                               for index in range(count)), default=0)

            def get(index: int) -> bytes:
                return stimulus_bytes(items[index], index, longest)
        else:
            raise TypeError(
                "stimulus data must be bytes, a sequence of bytes or a callable, not "
                f"{type(data).__name__}"
            )
        check_int("the longest stimulus", longest, 0, MAX_REQUEST_PAYLOAD - len(self.head()),
                  "bytes")
        return longest, get

    def description(self, longest: int) -> Dict[str, Any]:
        """The sidecar's record of this stimulus: bus, longest stimulus, answer length and
        the transfer's parameters."""
        return {"bus": self.bus, "stimulus_length": longest,
                "answer_length": self.answer_length(), **self.parameters()}

    def _enable(self, field: str, command: str) -> Setting:
        return Setting(f"{self.bus}_enable", 1, command, b"\x01",
                       lambda configuration: getattr(configuration, field), 1, field)


def _config_setting(name: str, config: Any, payload: bytes) -> Setting:
    return setting(name, config, name, payload, name)


@dataclass(frozen=True)
class UartStimulus(Stimulus):
    """Sends the bytes over the UART and waits up to `timeout_ms` (milliseconds, u32) on the
    board for `rx_len` bytes of answer (0 to 65535); `trigger` sets the transfer's trigger
    flag. `config` (when given) and the UART's enable are applied with the settings. A
    transfer whose answer does not come in time is recorded with status 0x0002."""

    data: StimulusData
    rx_len: int = 0
    timeout_ms: int = 1000
    trigger: bool = False
    max_length: Optional[int] = None
    config: Optional[UartConfig] = None
    bus: ClassVar[str] = "uart"
    command: ClassVar[str] = "uart_transceive"

    def __post_init__(self) -> None:
        self.head()

    def head(self) -> bytes:
        """The UartTransceive fields before the bytes sent."""
        return uart_transceive_head(self.rx_len, self.timeout_ms, self.trigger)

    def answer_length(self) -> int:
        """`rx_len`."""
        return self.rx_len

    def extra_time(self) -> float:
        """`timeout_ms`, in seconds."""
        return self.timeout_ms / 1000.0

    def parameters(self) -> Dict[str, Any]:
        """rx_len, timeout_ms and trigger."""
        return {"rx_len": self.rx_len, "timeout_ms": self.timeout_ms, "trigger": self.trigger}

    def bus_settings(self) -> List[Setting]:
        """uart_config (when given), then uart_enable."""
        settings = [] if self.config is None else [_config_setting(
            "uart_config", self.config,
            b"".join(u8(f"config.{name}", value)
                     for name, value in dataclasses.asdict(self.config).items()))]
        return settings + [self._enable("uart_enable", "uart_enable")]


@dataclass(frozen=True)
class SpiStimulus(Stimulus):
    """Sends the bytes over SPI and collects `rx_len` bytes (0 to 65535); an optional
    `delay` (u32) and the `trigger` flag go with the transfer. The service waits at most 1 s
    and answers every failure, its time-out included, with status 0x8000. `config` (when
    given) and the SPI master's enable are applied with the settings."""

    data: StimulusData
    rx_len: int = 0
    delay: Optional[int] = None
    trigger: bool = False
    max_length: Optional[int] = None
    config: Optional[SpiConfig] = None
    bus: ClassVar[str] = "spi"
    command: ClassVar[str] = "spi_transceive"

    def __post_init__(self) -> None:
        self.head()

    def head(self) -> bytes:
        """The SpiTransceive fields before the bytes sent."""
        return spi_transceive_head(self.rx_len, self.delay, self.trigger)

    def answer_length(self) -> int:
        """`rx_len`."""
        return self.rx_len

    def extra_time(self) -> float:
        """1 s, the service's limit for an SPI transfer."""
        return 1.0

    def parameters(self) -> Dict[str, Any]:
        """rx_len, delay and trigger."""
        return {"rx_len": self.rx_len, "delay": self.delay, "trigger": self.trigger}

    def bus_settings(self) -> List[Setting]:
        """spi_config (when given), then spi_enable."""
        settings = [] if self.config is None else [_config_setting(
            "spi_config", self.config,
            u16("config.psc", self.config.psc) + b"".join(
                u8(f"config.{name}", getattr(self.config, name))
                for name in ("cpol", "cpha", "mode", "csn_delay")))]
        return settings + [self._enable("spi_enable", "spi_enable")]


@dataclass(frozen=True)
class I2cStimulus(Stimulus):
    """One I2C transfer of up to eight segments per capture (see Board.i2c_transceive:
    `tsf_lens` bytes per segment, bit i of `tsf_rw` makes segment i a read); the answer is
    the bytes of the read segments. The service waits at most 1 s. `config` (when given)
    and the I2C master's enable are applied with the settings."""

    data: StimulusData
    tsf_lens: Tuple[int, ...] = ()
    tsf_rw: int = 0
    tsf1_count: int = 0
    tsf2_count: int = 0
    delay: Optional[int] = None
    trigger: bool = False
    max_length: Optional[int] = None
    config: Optional[I2cConfig] = None
    bus: ClassVar[str] = "i2c"
    command: ClassVar[str] = "i2c_transceive"

    def __post_init__(self) -> None:
        object.__setattr__(self, "tsf_lens", tuple(self.tsf_lens))
        self.head()

    def head(self) -> bytes:
        """The I2cTransceive fields before the bytes sent."""
        return i2c_transceive_head(self.tsf_lens, self.tsf_rw, self.tsf1_count,
                                   self.tsf2_count, self.delay, self.trigger)[0]

    def answer_length(self) -> int:
        """The total length of the read segments."""
        return i2c_transceive_head(self.tsf_lens, self.tsf_rw, self.tsf1_count,
                                   self.tsf2_count, self.delay, self.trigger)[1]

    def extra_time(self) -> float:
        """1 s, the service's limit for an I2C transfer."""
        return 1.0

    def parameters(self) -> Dict[str, Any]:
        """The segments, counts, delay and trigger."""
        return {
            "tsf_lens": list(self.tsf_lens), "tsf_rw": self.tsf_rw,
            "tsf1_count": self.tsf1_count, "tsf2_count": self.tsf2_count,
            "delay": self.delay, "trigger": self.trigger,
        }

    def bus_settings(self) -> List[Setting]:
        """i2c_config (when given), then i2c_enable."""
        settings = [] if self.config is None else [_config_setting(
            "i2c_config", self.config,
            u8("config.addr", self.config.addr) + u8("config.speed", self.config.speed))]
        return settings + [self._enable("i2c_enable", "i2c_enable")]


__all__ = [
    "I2cStimulus",
    "SpiStimulus",
    "Stimulus",
    "StimulusData",
    "StimulusSource",
    "UartStimulus",
    "stimulus_bytes",
]
