import collections
import json
import math

import pytest

from klvrkit.format.affine import Affine
from klvrkit.format.meta import BandInfo, Meta, SensorInfo, TimeInfo

RECORDS = [BandInfo, TimeInfo, SensorInfo, Meta]

MINIMAL = {
    "format": "klvr",
    "version": "0.9",
    "shape": [3, 2, 4, 5],
    "axes": ["time", "band", "y", "x"],
    "dtype": "float32",
}


_DROP = object()


def doc(**members):
    """The minimal document with members replaced, added, or dropped (value _DROP)."""
    d = dict(MINIMAL)
    for key, value in members.items():
        if value is _DROP:
            d.pop(key, None)
        else:
            d[key] = value
    return d


def full_meta():
    return Meta(
        shape=[3, 2, 4, 5],
        axes=["time", "band", "y", "x"],
        dtype="float32",
        bands=[
            BandInfo("red", "Red", "1", 0.0001, 0.0, [0, 10000], -9999, 0.665, "red"),
            BandInfo("nir"),
        ],
        crs="EPSG:32633",
        transform=Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0),
        pixel_anchor="center",
        missing_fill=-1.5,
        use_log=True,
        time=TimeInfo(["2020-01-01", "2020-01-02", "2020-01-03"], "gregorian",
                      "2020-01-01", "2020-01-03", "days", [0, 1, 0]),
        sensors=[
            SensorInfo(0, "L30", ["red", "nir"], "Landsat-8", "OLI", "HLSL30",
                       {"granules": ["a", "b"]}),
            SensorInfo(1, "S30", ["red"]),
        ],
        extras={"producer": "klvrkit-tests", "note": None},
    )


# ---------------------------------------------------------------- shared record behaviour


@pytest.mark.parametrize("record", RECORDS)
@pytest.mark.parametrize(
    "value",
    [None, [], "name", 3, collections.OrderedDict(name="x"), type("D", (dict,), {})(name="x")],
    ids=["None", "list", "str", "int", "OrderedDict", "dict-subclass"],
)
def test_from_dict_accepts_only_a_plain_dict(record, value):
    with pytest.raises(TypeError, match=r"Argument 'd' has incorrect type \(expected dict"):
        record.from_dict(value)


@pytest.mark.parametrize(
    "record, n_required, args",
    [
        (BandInfo, 1, ["b", None, None, 1.0, 0.0, None, None, None, None]),
        (TimeInfo, 0, [None, "gregorian", None, None, None, None]),
        (SensorInfo, 3, [1, "s", [], None, None, None, None]),
        (Meta, 3, [[1], ["x"], "u8", [], None, None, "upper_left", None, False, None, None, {},
                   "klvr", "0.9"]),
    ],
)
def test_positional_construction_in_field_order(record, n_required, args):
    # Every field given positionally, defaults spelled out, equals the defaulted record.
    assert record(*args) == record(*args[:n_required])
    with pytest.raises(TypeError):
        record(*args, None)


@pytest.mark.parametrize(
    "record, text",
    [
        (BandInfo("b"), "BandInfo(name='b', description=None, unit=None, scale_factor=1.0, "
                        "add_offset=0.0, valid_range=None, fill_value=None, "
                        "center_wavelength=None, common_name=None)"),
        (TimeInfo(), "TimeInfo(values=None, calendar='gregorian', global_start=None, "
                     "global_end=None, units=None, sensor_id=None)"),
        (SensorInfo(2, "s", ["b"]), "SensorInfo(id=2, name='s', bands=['b'], platform=None, "
                                    "instrument=None, product=None, source_assets=None)"),
        (Meta([1], ["x"], "u8"), "Meta(shape=[1], axes=['x'], dtype='u8', bands=[], crs=None, "
                                 "transform=None, pixel_anchor='upper_left', missing_fill=None, "
                                 "use_log=False, time=None, sensors=None, extras={}, "
                                 "format='klvr', version='0.9')"),
    ],
)
def test_text_form_lists_every_field_in_order(record, text):
    assert repr(record) == text


@pytest.mark.parametrize("record", [BandInfo("b"), TimeInfo(), SensorInfo(1, "s", []),
                                    Meta([1], ["x"], "u8")])
def test_records_are_unhashable_value_types(record):
    with pytest.raises(TypeError):
        hash(record)
    assert record == type(record).from_dict(record.to_dict())
    assert record != record.to_dict()


def test_field_equality_distinguishes_record_types():
    assert BandInfo("b") != BandInfo("b", unit="m")
    assert TimeInfo() != SensorInfo(1, "s", [])
    m = Meta([1], ["x"], "u8")
    m2 = Meta([1], ["x"], "u8", extras={"k": 1})
    assert m != m2
    m.extras["k"] = 1
    assert m == m2


# ---------------------------------------------------------------- BandInfo


def test_band_with_only_a_name_writes_three_members():
    band = BandInfo.from_dict({"name": "red"})
    assert band == BandInfo("red")
    assert list(band.to_dict().items()) == [("name", "red"), ("scale_factor", 1.0),
                                            ("add_offset", 0.0)]


@pytest.mark.parametrize(
    "member, value, field, expected",
    [
        ("name", 7, "name", "7"),
        ("name", True, "name", "True"),
        ("name", None, "name", "None"),
        ("scale_factor", 2, "scale_factor", 2.0),
        ("scale_factor", " 0.5 ", "scale_factor", 0.5),
        ("scale_factor", True, "scale_factor", 1.0),
        ("add_offset", "-inf", "add_offset", -math.inf),
        ("valid_range", "ab", "valid_range", ["a", "b"]),
        ("valid_range", {"lo": 1, "hi": 2}, "valid_range", ["lo", "hi"]),
        ("fill_value", "-9999", "fill_value", "-9999"),
        ("unit", 3, "unit", 3),
    ],
)
def test_band_member_conversions(member, value, field, expected):
    band = BandInfo.from_dict({"name": "b", member: value})
    got = getattr(band, field)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "d, error",
    [
        ({}, KeyError),
        ({"name": "b", "scale_factor": None}, TypeError),
        ({"name": "b", "add_offset": None}, TypeError),
        ({"name": "b", "scale_factor": "abc"}, ValueError),
        ({"name": "b", "add_offset": [1.0]}, TypeError),
        ({"name": "b", "valid_range": 5}, TypeError),
    ],
)
def test_band_errors(d, error):
    with pytest.raises(error) as info:
        BandInfo.from_dict(d)
    if error is KeyError:
        assert info.value.args == ("name",)


def test_band_writes_optional_members_in_order_and_ignores_unknown_members():
    d = {"common_name": "nir", "center_wavelength": 0.865, "fill_value": 0,
         "valid_range": [], "unit": "", "description": "d", "add_offset": 1.5,
         "scale_factor": 2.0, "name": "b8", "wavelength_units": "um"}
    out = BandInfo.from_dict(d).to_dict()
    assert list(out) == ["name", "scale_factor", "add_offset", "description", "unit",
                         "valid_range", "fill_value", "center_wavelength", "common_name"]
    assert out["unit"] == "" and out["valid_range"] == []


def test_band_sequences_are_never_shared():
    source = [1, 2]
    band = BandInfo.from_dict({"name": "b", "valid_range": source})
    source.append(3)
    out = band.to_dict()
    out["valid_range"].append(4)
    assert band.valid_range == [1, 2]


# ---------------------------------------------------------------- TimeInfo


def test_time_from_empty_object():
    t = TimeInfo.from_dict({})
    assert t == TimeInfo()
    assert t.to_dict() == {"calendar": "gregorian"}


def test_time_calendar_null_is_the_text_none_and_written_back():
    assert TimeInfo.from_dict({"calendar": None}).calendar == "None"
    assert TimeInfo(calendar=None).to_dict() == {"calendar": None}
    assert TimeInfo.from_dict({"calendar": 365}).calendar == "365"


@pytest.mark.parametrize(
    "ids, expected",
    [([1.0, "2", " 3 ", True, 4.9], [1, 2, 3, 1, 4]), ("12", [1, 2]), ([], [])],
)
def test_time_sensor_ids_become_integers(ids, expected):
    t = TimeInfo.from_dict({"sensor_id": ids})
    assert t.sensor_id == expected and all(type(v) is int for v in t.sensor_id)


@pytest.mark.parametrize(
    "ids, error",
    [(["x"], ValueError), (["1.5"], ValueError), ([math.inf], OverflowError),
     ([None], TypeError), ([[1]], TypeError), (7, TypeError)],
)
def test_time_sensor_id_errors(ids, error):
    with pytest.raises(error):
        TimeInfo.from_dict({"sensor_id": ids})


def test_time_length_mismatch_message():
    with pytest.raises(ValueError) as info:
        TimeInfo.from_dict({"values": ["a", "b", "c"], "sensor_id": [0, 1]})
    assert str(info.value) == "time.sensor_id length 2 != time.values length 3"


def test_time_sensor_ids_without_values_are_accepted_at_any_length():
    assert TimeInfo.from_dict({"sensor_id": [0, 1, 2, 3]}).sensor_id == [0, 1, 2, 3]
    assert TimeInfo.from_dict({"values": None, "sensor_id": [0]}).values is None


def test_time_empty_values_are_set():
    t = TimeInfo.from_dict({"values": []})
    assert t.n_frames() == 0
    assert t.to_dict() == {"calendar": "gregorian", "values": []}


def test_time_n_frames_without_values():
    with pytest.raises(ValueError) as info:
        TimeInfo().n_frames()
    assert str(info.value) == "TimeInfo.values not set; cannot infer frame count"
    assert TimeInfo(["a", "b"]).n_frames() == 2


def test_time_members_are_written_in_order():
    t = TimeInfo(["a"], "noleap", "s", "e", "days", [3])
    assert list(t.to_dict().items()) == [
        ("calendar", "noleap"), ("values", ["a"]), ("global_start", "s"),
        ("global_end", "e"), ("units", "days"), ("sensor_id", [3]),
    ]
    assert TimeInfo(sensor_id=[2.0]).to_dict()["sensor_id"] == [2]


# ---------------------------------------------------------------- SensorInfo


@pytest.mark.parametrize(
    "d, error, text",
    [
        ({"id": 1, "name": "s"}, ValueError, "sensors[].bands is required"),
        ({}, ValueError, "sensors[].bands is required"),
        ({"bands": ["b"]}, KeyError, "'id'"),
        ({"bands": ["b"], "name": "s"}, KeyError, "'id'"),
        ({"bands": ["b"], "id": 1}, KeyError, "'name'"),
        ({"bands": None, "id": 1, "name": "s"}, TypeError, None),
        ({"bands": [], "id": None, "name": "s"}, TypeError, None),
        ({"bands": [], "id": "one", "name": "s"}, ValueError, None),
        ({"bands": [], "id": 1, "name": "s", "source_assets": "ab"}, ValueError, None),
        ({"bands": [], "id": 1, "name": "s", "source_assets": 5}, TypeError, None),
    ],
)
def test_sensor_errors(d, error, text):
    with pytest.raises(error) as info:
        SensorInfo.from_dict(d)
    if text is not None:
        assert str(info.value) == text


def test_sensor_conversions():
    s = SensorInfo.from_dict({"id": 2.9, "name": 5, "bands": [1, 2]})
    assert (s.id, s.name, s.bands) == (2, "5", ["1", "2"])
    assert SensorInfo.from_dict({"id": " 3 ", "name": "s", "bands": "ab"}).id == 3
    pairs = SensorInfo.from_dict(
        {"id": 1, "name": "s", "bands": [], "source_assets": [["k", 1], ["j", 2]]}
    )
    assert pairs.source_assets == {"k": 1, "j": 2}


def test_sensor_members_order_and_copies():
    assets = {"a": [1]}
    bands = ["red"]
    s = SensorInfo.from_dict({"product": "p", "instrument": "i", "platform": "pl",
                              "source_assets": assets, "bands": bands, "name": "s", "id": 4,
                              "resolution": 30})
    assets["b"] = 2
    bands.append("nir")
    out = s.to_dict()
    assert list(out) == ["id", "name", "bands", "platform", "instrument", "product",
                        "source_assets"]
    out["bands"].append("x")
    out["source_assets"]["c"] = 3
    assert s.bands == ["red"] and s.source_assets == {"a": [1]}
    assert SensorInfo(1.0, "s", []).to_dict()["id"] == 1


def test_sensor_observes_exact_text():
    s = SensorInfo(1, "s", ["red", "nir"])
    assert s.observes("red") and not s.observes("Red") and not s.observes("blue")
    with pytest.raises(TypeError, match=r"Argument 'band_name' has incorrect type"):
        s.observes(1)
    with pytest.raises(TypeError):
        s.observes(None)


@pytest.mark.parametrize(
    "record",
    [
        BandInfo.from_dict({"name": "b", "valid_range": [0, 1], "fill_value": None,
                            "common_name": "c", "scale_factor": "3"}),
        TimeInfo.from_dict({"values": ["a", "b"], "sensor_id": ["1", 2], "units": "d"}),
        SensorInfo.from_dict({"id": "1", "name": "s", "bands": ["r"], "source_assets": {"x": 1}}),
    ],
)
def test_sub_record_round_trip(record):
    assert type(record).from_dict(record.to_dict()) == record


# ---------------------------------------------------------------- Meta.from_dict


def test_minimal_document():
    m = Meta.from_dict(dict(MINIMAL))
    assert m == Meta([3, 2, 4, 5], ["time", "band", "y", "x"], "float32")
    assert (m.bands, m.extras, m.pixel_anchor, m.use_log) == ([], {}, "upper_left", False)
    assert m.crs is m.transform is m.missing_fill is m.time is m.sensors is None
    assert list(m.to_dict()) == ["format", "version", "shape", "axes", "dtype", "bands",
                                 "pixel_anchor", "use_log"]
    assert m.to_dict()["bands"] == []


@pytest.mark.parametrize(
    "fmt, text",
    [
        (_DROP, "not a klvr meta (format=None)"),
        (None, "not a klvr meta (format=None)"),
        ("KLVR", "not a klvr meta (format='KLVR')"),
        (1, "not a klvr meta (format=1)"),
        (["klvr"], "not a klvr meta (format=['klvr'])"),
    ],
)
def test_format_check(fmt, text):
    with pytest.raises(ValueError) as info:
        Meta.from_dict(doc(format=fmt))
    assert str(info.value) == text


@pytest.mark.parametrize(
    "version, text",
    [
        (_DROP, "unsupported meta version: '' (this reader handles 0.9.x)"),
        (None, "unsupported meta version: 'None' (this reader handles 0.9.x)"),
        ("1.0", "unsupported meta version: '1.0' (this reader handles 0.9.x)"),
        (" 0.9", "unsupported meta version: ' 0.9' (this reader handles 0.9.x)"),
        (0.8, "unsupported meta version: '0.8' (this reader handles 0.9.x)"),
    ],
)
def test_version_check(version, text):
    with pytest.raises(ValueError) as info:
        Meta.from_dict(doc(version=version))
    assert str(info.value) == text


@pytest.mark.parametrize("version, kept", [(0.9, "0.9"), ("0.95", "0.95"), ("0.9.2", "0.9.2")])
def test_accepted_versions_are_kept(version, kept):
    m = Meta.from_dict(doc(version=version))
    assert m.version == kept and m.to_dict()["version"] == kept


def test_format_is_checked_before_version():
    with pytest.raises(ValueError, match="not a klvr meta"):
        Meta.from_dict(doc(format="zarr", version="2"))


@pytest.mark.parametrize(
    "members, field, expected",
    [
        ({"shape": [2.9, "3", True, -1.5]}, "shape", [2, 3, 1, -1]),
        ({"axes": ["time", 1, None, 2.5]}, "axes", ["time", "1", "None", "2.5"]),
        ({"dtype": 8}, "dtype", "8"),
        ({"crs": 4326}, "crs", 4326),
        ({"crs": ""}, "crs", ""),
        ({"pixel_anchor": None}, "pixel_anchor", "None"),
        ({"missing_fill": "nan"}, "missing_fill", "nan"),
        ({"sensors": None}, "sensors", None),
        ({"sensors": []}, "sensors", []),
        ({"transform": None}, "transform", None),
        ({"transform": [30, 0, 100, 0, -30, 200]}, "transform", Affine(30, 0, 100, 0, -30, 200)),
        ({"transform": {"f": 200, "e": -30, "d": 0, "c": 100, "b": 0, "a": 30}}, "transform",
         Affine(30, 0, 100, 0, -30, 200)),
    ],
)
def test_member_conversions(members, field, expected):
    assert getattr(Meta.from_dict(doc(**members)), field) == expected


@pytest.mark.parametrize(
    "value, expected",
    [(_DROP, False), (None, False), (0, False), ("", False), ([], False), ({}, False),
     (False, False), (True, True), ("false", True), ([0], True), (2, True)],
)
def test_use_log_truth_value(value, expected):
    assert Meta.from_dict(doc(use_log=value)).use_log is expected


@pytest.mark.parametrize(
    "members, error, key",
    [
        ({"shape": _DROP}, KeyError, "shape"),
        ({"axes": _DROP}, KeyError, "axes"),
        ({"dtype": _DROP}, KeyError, "dtype"),
        ({"shape": ["x"]}, ValueError, None),
        ({"shape": [None]}, TypeError, None),
        ({"shape": 3}, TypeError, None),
        ({"bands": None}, TypeError, None),
        ({"bands": 3}, TypeError, None),
        ({"bands": ["red"]}, TypeError, None),
        ({"time": None}, TypeError, None),
        ({"time": []}, TypeError, None),
        ({"sensors": [{"id": 1}]}, ValueError, None),
        ({"transform": [1, 2, 3]}, TypeError, None),
        ({"transform": {}}, KeyError, "a"),
        ({"transform": 5}, TypeError, None),
        # Nested records are parsed before the required members are looked up.
        ({"shape": _DROP, "bands": [{}]}, KeyError, "name"),
        ({"dtype": _DROP, "time": {"values": [], "sensor_id": [1]}}, ValueError, None),
    ],
)
def test_document_errors(members, error, key):
    with pytest.raises(error) as info:
        Meta.from_dict(doc(**members))
    if key is not None:
        assert info.value.args == (key,)


@pytest.mark.parametrize("shape", [[3], [], [3, 2, 4], [3, 2, 4, 5, 1]])
def test_a_shape_of_another_length_than_the_axes_is_parsed(shape):
    # only a count read past the shape's end fails, when it is read
    m = Meta.from_dict(doc(shape=shape, axes=["time", "band", "y", "x"]))
    assert m.shape == shape
    for i, prop in enumerate(["n_frames", "n_bands", "height", "width"]):
        if i < len(shape):
            assert getattr(m, prop) == shape[i]
        else:
            with pytest.raises(IndexError):
                getattr(m, prop)


def test_sensor_error_text_passes_through():
    with pytest.raises(ValueError, match=r"^sensors\[\]\.bands is required$"):
        Meta.from_dict(doc(sensors=[{"id": 1, "name": "s"}]))


def test_extras_keep_document_order_after_modelled_members():
    d = {"zeta": 1, "format": "klvr", "extras": {"x": 1}, "version": "0.9", "alpha": [2],
         "shape": [1, 1], "axes": ["y", "x"], "dtype": "u8", "crs": "EPSG:4326", "mid": None}
    m = Meta.from_dict(d)
    assert list(m.extras.items()) == [("zeta", 1), ("extras", {"x": 1}), ("alpha", [2]),
                                      ("mid", None)]
    out = m.to_dict()
    assert list(out) == ["format", "version", "shape", "axes", "dtype", "bands",
                         "pixel_anchor", "use_log", "crs", "zeta", "extras", "alpha", "mid"]
    assert Meta.from_dict(out) == m


def test_extras_never_override_written_members_but_fill_omitted_ones():
    m = Meta([1], ["x"], "u8", extras={"dtype": "float64", "format": "other", "crs": "EPSG:3857",
                                       "bands": ["x"], "sensors": []})
    out = m.to_dict()
    assert out["dtype"] == "u8" and out["format"] == "klvr" and out["bands"] == []
    assert out["crs"] == "EPSG:3857" and out["sensors"] == []
    back = Meta.from_dict(out)
    assert back.crs == "EPSG:3857" and back.sensors == [] and back.extras == {}


def test_sensors_empty_and_missing_stay_distinct():
    assert Meta.from_dict(doc(sensors=[])).to_dict()["sensors"] == []
    assert "sensors" not in Meta.from_dict(doc()).to_dict()


def test_full_to_dict_member_order_and_values():
    out = full_meta().to_dict()
    assert list(out) == ["format", "version", "shape", "axes", "dtype", "bands", "pixel_anchor",
                         "use_log", "crs", "transform", "missing_fill", "time", "sensors",
                         "producer", "note"]
    assert list(out["transform"].items()) == [("a", 30.0), ("b", 0.0), ("c", 500000.0),
                                              ("d", 0.0), ("e", -30.0), ("f", 4200000.0)]
    assert out["sensors"][1] == {"id": 1, "name": "S30", "bands": ["red"]}
    assert Meta.from_dict(out) == full_meta()


def test_to_dict_shares_no_sequences_with_the_record():
    m = full_meta()
    out = m.to_dict()
    out["shape"].append(9)
    out["axes"].append("z")
    out["bands"].append({})
    assert m == full_meta()


def test_defaults_are_not_shared():
    m1, m2 = Meta([1], ["x"], "u8"), Meta([1], ["x"], "u8")
    m1.bands.append(BandInfo("b"))
    m1.extras["k"] = 1
    assert m2.bands == [] and m2.extras == {}


# ---------------------------------------------------------------- derived counts and sensors


@pytest.mark.parametrize(
    "shape, axes, counts",
    [
        ([3, 2, 4, 5], ["time", "band", "y", "x"], (2, 3, 4, 5)),
        ([4.0, 5.9], ["y", "x"], (1, 1, 4, 5)),
        ([7, 8, 2, 3], ["x", "y", "x", "y"], (1, 1, 8, 7)),
        ([6, 2, 3], ["band", "band", "y"], (6, 1, 3, None)),
    ],
)
def test_derived_counts(shape, axes, counts):
    m = Meta(shape, axes, "u8")
    assert (m.n_bands, m.n_frames, m.height) == counts[:3]
    if counts[3] is None:
        with pytest.raises(ValueError):
            m.width
    else:
        assert m.width == counts[3]


def test_counts_follow_reassigned_fields_and_are_read_only():
    m = Meta([2, 3], ["y", "x"], "u8")
    m.shape = [5, 2, 3]
    m.axes = ["time", "y", "x"]
    m.time = TimeInfo(["a"])
    assert (m.n_frames, m.height, m.width) == (5, 2, 3)
    with pytest.raises(AttributeError):
        m.n_frames = 1


@pytest.mark.parametrize("prop", ["n_bands", "n_frames", "height", "width"])
def test_short_shape_gives_index_error(prop):
    m = Meta([1], ["q", "band", "time", "y", "x"], "u8")
    with pytest.raises(IndexError):
        getattr(m, prop)


def test_missing_spatial_axis_gives_value_error():
    with pytest.raises(ValueError, match="'y'"):
        Meta([3, 4], ["time", "x"], "u8").height


def sensors_meta(sensors):
    return Meta([2, 3, 1, 1], ["time", "band", "y", "x"], "u8",
                bands=[BandInfo("red"), BandInfo("nir"), BandInfo("swir")], sensors=sensors)


@pytest.mark.parametrize("sensors", [None, []])
def test_sensor_lookup_without_sensors(sensors):
    m = sensors_meta(sensors)
    assert m.sensor_by_id(0) is None and m.observed_band_mask(0) is None


def test_sensor_by_id_returns_the_first_match():
    first, second = SensorInfo(1, "a", ["red"]), SensorInfo(1, "b", ["nir"])
    m = sensors_meta([SensorInfo(0, "z", []), first, second])
    assert m.sensor_by_id(1) is first
    assert m.sensor_by_id(1.7) is first
    assert m.sensor_by_id(True) is first
    assert m.sensor_by_id(5) is None


@pytest.mark.parametrize("bad", ["1", None, [1]])
@pytest.mark.parametrize("op", ["sensor_by_id", "observed_band_mask"])
def test_sensor_lookup_refuses_non_numbers(op, bad):
    with pytest.raises(TypeError):
        getattr(sensors_meta([SensorInfo(1, "a", [])]), op)(bad)


@pytest.mark.parametrize(
    "sensor_bands, mask",
    [
        (["red", "swir"], [True, False, True]),
        (["Red", "blue"], [False, False, False]),
        ([], [False, False, False]),
        (["nir", "nir", "pan"], [False, True, False]),
    ],
)
def test_observed_band_mask(sensor_bands, mask):
    assert sensors_meta([SensorInfo(3, "s", sensor_bands)]).observed_band_mask(3) == mask


def test_observed_band_mask_without_bands_is_empty():
    m = Meta([1, 1], ["y", "x"], "u8", sensors=[SensorInfo(0, "s", ["red"])])
    assert m.observed_band_mask(0) == []
    assert m.observed_band_mask(9) is None


# ---------------------------------------------------------------- JSON text


SMALL = Meta([1, 2], ["y", "x"], "u8", bands=[BandInfo("b")], extras={"e": {}})


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, '{\n  "format": "klvr",\n  "version": "0.9",\n  "shape": [\n    1,\n    2\n  ],\n'
             '  "axes": [\n    "y",\n    "x"\n  ],\n  "dtype": "u8",\n  "bands": [\n    {\n'
             '      "name": "b",\n      "scale_factor": 1.0,\n      "add_offset": 0.0\n    }\n'
             '  ],\n  "pixel_anchor": "upper_left",\n  "use_log": false,\n  "e": {}\n}'),
        ({"indent": None}, '{"format": "klvr", "version": "0.9", "shape": [1, 2], '
                           '"axes": ["y", "x"], "dtype": "u8", "bands": [{"name": "b", '
                           '"scale_factor": 1.0, "add_offset": 0.0}], '
                           '"pixel_anchor": "upper_left", "use_log": false, "e": {}}'),
        ({"indent": 0}, '{\n"format": "klvr",\n"version": "0.9",\n"shape": [\n1,\n2\n],\n'
                        '"axes": [\n"y",\n"x"\n],\n"dtype": "u8",\n"bands": [\n{\n"name": "b",\n'
                        '"scale_factor": 1.0,\n"add_offset": 0.0\n}\n],\n'
                        '"pixel_anchor": "upper_left",\n"use_log": false,\n"e": {}\n}'),
    ],
    ids=["default", "one-line", "zero"],
)
def test_to_json_layout(kwargs, text):
    assert SMALL.to_json(**kwargs) == text.encode("utf-8")


def test_to_json_indent_argument():
    assert SMALL.to_json(indent=2.9) == SMALL.to_json(indent=2)
    assert SMALL.to_json(indent=4).startswith(b'{\n    "format"')
    with pytest.raises(TypeError):
        SMALL.to_json(indent="  ")
    with pytest.raises(TypeError):
        SMALL.to_json(2)


def test_to_json_text_and_numbers():
    m = Meta([1], ["x"], "u8", bands=[BandInfo("Bänd \"ö\"\n", unit="µm")],
             missing_fill=math.nan,
             extras={"pos": math.inf, "neg": -math.inf, "tenth": 0.1, "big": 1e300, "one": 1.0,
                     "int": 3, "none": None, "yes": True})
    blob = m.to_json(indent=None)
    assert type(blob) is bytes
    text = blob.decode("utf-8")
    assert '"name": "Bänd \\"ö\\"\\n"' in text and '"unit": "µm"' in text
    assert "\\u" not in text and "Bänd".encode() in blob
    assert ('"missing_fill": NaN' in text and '"pos": Infinity' in text
            and '"neg": -Infinity' in text)
    assert ('"tenth": 0.1' in text and '"big": 1e+300' in text and '"one": 1.0' in text
            and '"int": 3,' in text and '"none": null' in text and '"yes": true' in text)
    back = Meta.from_json(blob)
    assert math.isnan(back.missing_fill)
    assert back.extras["pos"] == math.inf and back.extras["neg"] == -math.inf
    assert back.bands == m.bands


@pytest.mark.parametrize("value", [object(), {1, 2}, b"raw"])
def test_to_json_refuses_values_without_json_form(value):
    with pytest.raises(TypeError):
        Meta([1], ["x"], "u8", extras={"v": value}).to_json()


@pytest.mark.parametrize("indent", [2, None])
def test_json_round_trip(indent):
    m = full_meta()
    blob = m.to_json(indent=indent)
    assert Meta.from_json(blob) == m
    assert Meta.from_json(blob.decode("utf-8")) == m
    assert Meta.from_json(bytearray(blob)) == m
    assert Meta.from_json(Meta.from_json(blob).to_json(indent=indent)) == m


def test_from_json_document_order_and_repeated_keys():
    text = ('{"format": "klvr", "version": "0.9", "z": 1, "a": 2, "z": 3, "shape": [1], '
            '"axes": ["x"], "dtype": "u8", "dtype": "u16"}')
    m = Meta.from_json(text)
    assert m.dtype == "u16" and list(m.extras.items()) == [("z", 3), ("a", 2)]


@pytest.mark.parametrize(
    "blob, error",
    [
        (b"\xff\xfe{}", ValueError),
        (json.dumps(MINIMAL).encode("utf-16"), ValueError),
        (b"\xef\xbb\xbf" + json.dumps(MINIMAL).encode(), ValueError),
        ("\ufeff" + json.dumps(MINIMAL), ValueError),
        ('{"format": "klvr",', ValueError),
        ("", ValueError),
        ("[" * 100000, ValueError),
        ("[]", TypeError),
        ("null", TypeError),
        (memoryview(json.dumps(MINIMAL).encode()), TypeError),
        (None, TypeError),
        (123, TypeError),
    ],
    ids=["bad-utf8", "utf16", "bom-bytes", "bom-text", "truncated", "empty", "deep",
         "array", "null", "memoryview", "None", "int"],
)
def test_from_json_errors(blob, error):
    with pytest.raises(error):
        Meta.from_json(blob)
