"""The dataset metadata of a container ("meta.json"): `Meta` with its band, time and sensor
records, converted to and from JSON objects and UTF-8 JSON bytes.

The records carry values; they interpret none of them (a scale factor is not applied, a time
stamp is not parsed). Document members that no field models are kept in `Meta.extras`.
"""

from __future__ import annotations

import json
import numbers
from dataclasses import dataclass, field
from typing import Any

from klvrkit._argcheck import check_exact_type
from klvrkit.format.affine import Affine, coerce_affine
from klvrkit.format.spec import FORMAT_NAME, FORMAT_VERSION

__all__ = ["BandInfo", "TimeInfo", "SensorInfo", "Meta"]

# Version prefix this reader handles; deliberately not tied to FORMAT_VERSION.
_READABLE_VERSION_PREFIX = "0.9"


def _list_or_none(value: Any) -> list | None:
    return None if value is None else list(value)


def _optional_members(obj: Any, out: dict[str, Any], keys: tuple[str, ...]) -> None:
    for key in keys:
        value = getattr(obj, key)
        if value is not None:
            out[key] = value


@dataclass(eq=True)
class BandInfo:
    """One band of the raster cube; sensors and band masks refer to it by `name`."""

    name: str
    description: str | None = None
    unit: str | None = None
    scale_factor: float = 1.0
    add_offset: float = 0.0
    valid_range: list | None = None
    fill_value: Any = None
    center_wavelength: Any = None
    common_name: str | None = None

    @classmethod
    def from_dict(cls, d: dict) -> BandInfo:
        check_exact_type(d, dict, "d")
        name = str(d["name"])
        description = d.get("description")
        unit = d.get("unit")
        # A member holding null is an error here, not the default.
        scale_factor = float(d["scale_factor"]) if "scale_factor" in d else 1.0
        add_offset = float(d["add_offset"]) if "add_offset" in d else 0.0
        valid_range = _list_or_none(d.get("valid_range"))
        fill_value = d.get("fill_value")
        center_wavelength = d.get("center_wavelength")
        common_name = d.get("common_name")
        return cls(
            name,
            description,
            unit,
            scale_factor,
            add_offset,
            valid_range,
            fill_value,
            center_wavelength,
            common_name,
        )

    def to_dict(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "name": self.name,
            "scale_factor": self.scale_factor,
            "add_offset": self.add_offset,
        }
        _optional_members(self, out, ("description", "unit"))
        if self.valid_range is not None:
            out["valid_range"] = list(self.valid_range)
        _optional_members(self, out, ("fill_value", "center_wavelength", "common_name"))
        return out


@dataclass(eq=True)
class TimeInfo:
    """The time axis: one time stamp per frame and, per frame, the id of its sensor."""

    values: list[str] | None = None
    calendar: str = "gregorian"
    global_start: str | None = None
    global_end: str | None = None
    units: str | None = None
    sensor_id: list[int] | None = None

    @classmethod
    def from_dict(cls, d: dict) -> TimeInfo:
        check_exact_type(d, dict, "d")
        values = _list_or_none(d.get("values"))
        raw_ids = d.get("sensor_id")
        sensor_id = None if raw_ids is None else [int(v) for v in raw_ids]
        if values is not None and sensor_id is not None and len(sensor_id) != len(values):
            raise ValueError(
                f"time.sensor_id length {len(sensor_id)} != time.values length {len(values)}"
            )
        # Null gives the text None, not the default.
        calendar = str(d["calendar"]) if "calendar" in d else "gregorian"
        global_start = d.get("global_start")
        global_end = d.get("global_end")
        units = d.get("units")
        return cls(values, calendar, global_start, global_end, units, sensor_id)

    def to_dict(self) -> dict[str, Any]:
        out: dict[str, Any] = {"calendar": self.calendar}
        if self.values is not None:
            out["values"] = list(self.values)
        _optional_members(self, out, ("global_start", "global_end", "units"))
        if self.sensor_id is not None:
            out["sensor_id"] = [int(v) for v in self.sensor_id]
        return out

    def n_frames(self) -> int:
        if self.values is None:
            raise ValueError("TimeInfo.values not set; cannot infer frame count")
        return len(self.values)


@dataclass(eq=True)
class SensorInfo:
    """One observing system; `bands` names the bands it actually measured."""

    id: int
    name: str
    bands: list[str]
    platform: str | None = None
    instrument: str | None = None
    product: str | None = None
    source_assets: dict | None = None

    @classmethod
    def from_dict(cls, d: dict) -> SensorInfo:
        check_exact_type(d, dict, "d")
        if "bands" not in d:
            raise ValueError("sensors[].bands is required")
        raw_assets = d.get("source_assets")
        sensor_id = int(d["id"])
        name = str(d["name"])
        bands = [str(b) for b in d["bands"]]
        platform = d.get("platform")
        instrument = d.get("instrument")
        product = d.get("product")
        source_assets = None if raw_assets is None else dict(raw_assets)
        return cls(sensor_id, name, bands, platform, instrument, product, source_assets)

    def to_dict(self) -> dict[str, Any]:
        out: dict[str, Any] = {"id": int(self.id), "name": self.name, "bands": list(self.bands)}
        _optional_members(self, out, ("platform", "instrument", "product"))
        if self.source_assets is not None:
            out["source_assets"] = dict(self.source_assets)
        return out

    def observes(self, band_name: str) -> bool:
        check_exact_type(band_name, str, "band_name")
        return band_name in self.bands


# Members of "meta.json" that a field of `Meta` models; every other member goes to `extras`.
_MODELLED_KEYS = frozenset(
    {
        "format",
        "version",
        "shape",
        "axes",
        "dtype",
        "bands",
        "pixel_anchor",
        "use_log",
        "crs",
        "transform",
        "missing_fill",
        "time",
        "sensors",
    }
)


def _whole_number(value: Any, name: str) -> int:
    if isinstance(value, int):
        return value
    if isinstance(value, numbers.Number):
        return int(value)
    raise TypeError(f"{name} must be an integer, got {type(value).__name__}: {value!r}")


@dataclass(eq=True)
class Meta:
    """The dataset-level description of one container: axes and their extents, sample type,
    bands, CRS, transform, time axis, sensors and any further document members.

    The counts `n_bands`, `n_frames`, `height` and `width` are read from `shape` at the position
    of the axes "band", "time", "y" and "x" (an `IndexError` where `shape` is shorter)."""

    shape: list[int]
    axes: list[str]
    dtype: str
    bands: list[BandInfo] = field(default_factory=list)
    crs: str | None = None
    transform: Affine | None = None
    pixel_anchor: str = "upper_left"
    missing_fill: Any = None
    use_log: bool = False
    time: TimeInfo | None = None
    sensors: list[SensorInfo] | None = None
    extras: dict[str, Any] = field(default_factory=dict)
    format: str = FORMAT_NAME
    version: str = FORMAT_VERSION

    @classmethod
    def from_dict(cls, d: dict) -> Meta:
        check_exact_type(d, dict, "d")
        fmt = d.get("format")
        if not (isinstance(fmt, str) and fmt == FORMAT_NAME):
            raise ValueError(f"not a {FORMAT_NAME} meta (format={fmt!r})")
        version = str(d["version"]) if "version" in d else ""
        if not version.startswith(_READABLE_VERSION_PREFIX):
            raise ValueError(
                f"unsupported meta version: {version!r} (this reader handles 0.9.x)"
            )
        bands = [BandInfo.from_dict(b) for b in (d["bands"] if "bands" in d else [])]
        # A present "time" is always parsed, so null is refused rather than taken as absent.
        time = TimeInfo.from_dict(d["time"]) if "time" in d else None
        raw_sensors = d.get("sensors")
        sensors = None if raw_sensors is None else [SensorInfo.from_dict(s) for s in raw_sensors]
        raw_transform = d.get("transform")
        transform = None if raw_transform is None else coerce_affine(raw_transform)
        extras = {k: v for k, v in d.items() if k not in _MODELLED_KEYS}
        shape = [int(v) for v in d["shape"]]
        axes = [str(v) for v in d["axes"]]
        dtype = str(d["dtype"])
        crs = d.get("crs")
        pixel_anchor = str(d["pixel_anchor"]) if "pixel_anchor" in d else "upper_left"
        missing_fill = d.get("missing_fill")
        use_log = bool(d.get("use_log", False))
        return cls(
            shape,
            axes,
            dtype,
            bands,
            crs,
            transform,
            pixel_anchor,
            missing_fill,
            use_log,
            time,
            sensors,
            extras,
            str(fmt),
            version,
        )

    def to_dict(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "format": self.format,
            "version": self.version,
            "shape": list(self.shape),
            "axes": list(self.axes),
            "dtype": self.dtype,
            "bands": [b.to_dict() for b in self.bands],
            "pixel_anchor": self.pixel_anchor,
            "use_log": self.use_log,
        }
        if self.crs is not None:
            out["crs"] = self.crs
        if self.transform is not None:
            out["transform"] = self.transform.to_object()
        if self.missing_fill is not None:
            out["missing_fill"] = self.missing_fill
        if self.time is not None:
            out["time"] = self.time.to_dict()
        if self.sensors is not None:
            out["sensors"] = [s.to_dict() for s in self.sensors]
        # Extras never override a written member, but may fill an omitted optional one.
        for key, value in self.extras.items():
            if key not in out:
                out[key] = value
        return out

    @classmethod
    def from_json(cls, blob: bytes | str) -> Meta:
        if isinstance(blob, (bytes, bytearray)):
            text = bytes(blob).decode("utf-8")
        elif isinstance(blob, str):
            text = blob
        else:
            raise TypeError(f"blob must be bytes or str, got {type(blob).__name__}")
        try:
            doc = json.loads(text)
        except RecursionError as exc:
            # Nesting beyond the parser's depth is refused like any malformed document.
            raise ValueError("meta JSON is nested too deeply to parse") from exc
        return cls.from_dict(doc)

    def to_json(self, *, indent: int | None = 2) -> bytes:
        if indent is not None:
            indent = _whole_number(indent, "indent")
        text = json.dumps(self.to_dict(), ensure_ascii=False, allow_nan=True, indent=indent)
        return text.encode("utf-8")

    def _axis_extent(self, axis: str) -> int:
        return int(self.shape[list(self.axes).index(axis)])

    def _required_axis_extent(self, axis: str) -> int:
        if axis not in self.axes:
            raise ValueError(f"axes {list(self.axes)!r} have no {axis!r} axis")
        return self._axis_extent(axis)

    @property
    def n_bands(self) -> int:
        return self._axis_extent("band") if "band" in self.axes else 1

    @property
    def n_frames(self) -> int:
        # Taken from the cube's shape; the time record is not consulted.
        return self._axis_extent("time") if "time" in self.axes else 1

    @property
    def height(self) -> int:
        return self._required_axis_extent("y")

    @property
    def width(self) -> int:
        return self._required_axis_extent("x")

    def sensor_by_id(self, sensor_id: int) -> SensorInfo | None:
        wanted = _whole_number(sensor_id, "sensor_id")
        for sensor in self.sensors or ():
            if int(sensor.id) == wanted:
                return sensor
        return None

    def observed_band_mask(self, sensor_id: int) -> list[bool] | None:
        """Per band, in band order: whether the sensor measured it (else it is reconstructed)."""
        sensor = self.sensor_by_id(sensor_id)
        if sensor is None:
            return None
        observed = list(sensor.bands)
        return [band.name in observed for band in self.bands]
