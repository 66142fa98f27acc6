import dataclasses
import math
from fractions import Fraction

import numpy as np
import pytest

from childenv import child_env
from klvrkit.format.affine import Affine, AffineTransform, coerce_affine

# Coefficients chosen so that every form puts each one somewhere different.
A = Affine(a=30.0, b=0.5, c=500000.0, d=-0.25, e=-30.0, f=4200000.0)
GDAL = (500000.0, 30.0, 0.5, 4200000.0, -0.25, -30.0)
STORED = [30.0, 0.5, 500000.0, -0.25, -30.0, 4200000.0]


class Coeffs:
    """Any object with attributes a to f serves as a rasterio-like transform."""

    def __init__(self, *values):
        self.a, self.b, self.c, self.d, self.e, self.f = values


class SubAffine(Affine):
    pass


# ---------------------------------------------------------------- value semantics


def test_fields_text_form_and_hash():
    assert [f.name for f in dataclasses.fields(Affine)] == list("abcdef")
    assert repr(Affine(1.0, 0.0, 10.0, 0.0, -1.0, 20.0)) == (
        "Affine(a=1.0, b=0.0, c=10.0, d=0.0, e=-1.0, f=20.0)"
    )
    assert Affine(1, 0, 10, 0, -1, 20) == Affine(1.0, 0.0, 10.0, 0.0, -1.0, 20.0)
    assert hash(Affine(1, 0, 10, 0, -1, 20)) == hash(Affine(1.0, 0.0, 10.0, 0.0, -1.0, 20.0))
    assert len({A, Affine(*STORED), Affine(*GDAL)}) == 2
    assert Affine(*STORED) == A and Affine(*GDAL) != A


@pytest.mark.parametrize("other", [STORED, tuple(STORED), A.to_object(), Coeffs(*STORED)])
def test_never_equals_another_kind(other):
    assert A != other


def test_is_immutable_and_unordered():
    with pytest.raises(AttributeError):
        A.a = 1.0
    with pytest.raises(AttributeError):
        del A.c
    with pytest.raises(AttributeError):
        A.g = 1.0
    assert A.to_list() == STORED
    with pytest.raises(TypeError):
        A < Affine(*STORED)


def test_direct_construction_converts_nothing():
    t = Affine("1", None, 3, 4, 5, 6)
    assert (t.a, t.b, t.c) == ("1", None, 3)
    with pytest.raises(TypeError):
        Affine(1, 2, 3, 4, 5)
    assert Affine(f=6, e=5, d=4, c=3, b=2, a=1) == Affine(1, 2, 3, 4, 5, 6)


# ---------------------------------------------------------------- external forms


def test_forms_put_coefficients_in_their_own_order():
    assert A.to_gdal() == GDAL and type(A.to_gdal()) is tuple
    assert A.to_list() == STORED and type(A.to_list()) is list
    assert list(A.to_object().items()) == list(zip("abcdef", STORED))
    g = Affine.from_gdal(GDAL)
    assert g == A and g.to_gdal() == GDAL and g.to_list() == STORED


@pytest.mark.parametrize(
    "there, back",
    [
        (Affine.to_object, Affine.from_object),
        (Affine.to_list, Affine.from_iterable),
        (Affine.to_gdal, Affine.from_gdal),
        (Affine.to_rasterio, Affine.from_rasterio),
        (Affine.to_rasterio, coerce_affine),
        (Affine.to_object, coerce_affine),
        (Affine.to_list, coerce_affine),
    ],
)
def test_round_trips(there, back):
    assert back(there(A)) == A


def test_results_are_new_objects():
    obj, lst = A.to_object(), A.to_list()
    obj["a"] = 0.0
    lst[0] = 0.0
    assert A.to_object()["a"] == 30.0 and A.to_list()[0] == 30.0


def test_to_rasterio_builds_the_library_transform():
    from rasterio.transform import Affine as RasterioAffine

    r = A.to_rasterio()
    assert type(r) is RasterioAffine
    assert (r.a, r.b, r.c, r.d, r.e, r.f) == tuple(STORED)
    assert r * (2, 3) == A.map_pixel_to_world(2, 3)


@pytest.mark.parametrize("ctor", ["from_object", "from_iterable", "from_gdal", "from_rasterio"])
def test_class_level_constructors_keep_the_derived_type(ctor):
    arg = {
        "from_object": A.to_object(),
        "from_iterable": STORED,
        "from_gdal": GDAL,
        "from_rasterio": Coeffs(*STORED),
    }[ctor]
    t = getattr(SubAffine, ctor)(arg)
    assert type(t) is SubAffine and t.to_list() == STORED
    assert type(t.translate_pixel(1, 1)) is Affine


@pytest.mark.parametrize(
    "obj, expected",
    [
        ({"a": "30", "b": 0, "c": " 1e2 ", "d": True, "e": -1, "f": "-inf", "g": "x"},
         Affine(30.0, 0.0, 100.0, 1.0, -1.0, -math.inf)),
        ({"f": 6, "e": 5, "d": 4, "c": 3, "b": 2, "a": 1}, Affine(1, 2, 3, 4, 5, 6)),
    ],
)
def test_from_object_converts_and_ignores_extra_members(obj, expected):
    t = Affine.from_object(obj)
    assert t == expected and all(type(v) is float for v in t.to_list())


@pytest.mark.parametrize(
    "obj, error, key",
    [
        ({"a": 1, "b": 2, "c": 3, "e": 5, "f": 6}, KeyError, "d"),
        ({}, KeyError, "a"),
        ({"a": "x", "b": 2, "c": 3, "d": 4, "e": 5, "f": 6}, ValueError, None),
        ({"a": None, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6}, TypeError, None),
        # The first member is converted before the second is looked up.
        ({"a": None}, TypeError, None),
        (STORED, TypeError, None),
    ],
)
def test_from_object_errors(obj, error, key):
    with pytest.raises(error) as info:
        Affine.from_object(obj)
    if key is not None:
        assert info.value.args == (key,)


@pytest.mark.parametrize("ctor", [Affine.from_iterable, Affine.from_gdal])
@pytest.mark.parametrize(
    "values, text",
    [
        ([1, 2, 3, 4, 5], "need more than 5 values to unpack"),
        ([1], "need more than 1 value to unpack"),
        ([], "need more than 0 values to unpack"),
        (list(range(9)), "too many values to unpack (expected 6)"),
        (list(range(7)), "too many values to unpack (expected 6)"),
    ],
)
def test_element_count_messages(ctor, values, text):
    with pytest.raises(ValueError) as info:
        ctor(values)
    assert str(info.value) == text


@pytest.mark.parametrize("ctor", [Affine.from_iterable, Affine.from_gdal])
def test_elements_are_converted_as_drawn(ctor):
    drawn = []

    def gen(values):
        for v in values:
            drawn.append(v)
            yield v

    with pytest.raises(ValueError, match="could not convert"):
        ctor(gen([1, "x", 3, 4, 5, 6]))
    assert drawn == [1, "x"]
    with pytest.raises(TypeError):
        ctor([1, 2, None])
    # The seventh element is converted before the count is refused.
    with pytest.raises(ValueError, match="could not convert"):
        ctor([1, 2, 3, 4, 5, 6, "x"])
    mixed = ctor(gen(["1", 2, 3.5, Fraction(1, 4), np.float32(0.5), np.int64(6)]))
    assert sorted(mixed.to_list()) == [0.25, 0.5, 1.0, 2.0, 3.5, 6.0]
    assert all(type(v) is float for v in mixed.to_list())
    with pytest.raises(TypeError):
        ctor(6)


def test_from_rasterio_takes_values_unconverted():
    t = Affine.from_rasterio(Coeffs("1", 2, 3, 4, 5, 6))
    assert t.a == "1" and t.b == 2
    with pytest.raises(AttributeError):
        Affine.from_rasterio(object())


# ---------------------------------------------------------------- coerce_affine


def test_coerce_accepted_forms():
    assert coerce_affine(A) is A
    sub = SubAffine(*STORED)
    assert coerce_affine(sub) is sub
    # Six numbers are always stored order, even when they are a GDAL tuple.
    assert coerce_affine(GDAL) == Affine.from_iterable(GDAL) != A
    assert coerce_affine(np.array(STORED)) == A
    assert coerce_affine("123456") == Affine(1.0, 2.0, 3.0, 4.0, 5.0, 6.0)
    assert coerce_affine(Coeffs(*STORED)) == A
    rio = A.to_rasterio()
    assert coerce_affine(rio) == Affine.from_rasterio(rio)


class SixKeys:
    """A mapping that is not a dict: it takes the sequence path with its keys."""

    def __init__(self, keys):
        self._d = {k: 1.0 for k in keys}

    def __len__(self):
        return len(self._d)

    def __iter__(self):
        return iter(self._d)

    def __getitem__(self, key):
        return self._d[key]


class NoLength:
    def __len__(self):
        raise RuntimeError("length unknown")


class FiveCoeffs:
    a = b = c = d = e = 1.0


class BadProbe:
    a = 1.0

    @property
    def b(self):
        raise LookupError("probe failed")


@pytest.mark.parametrize(
    "obj, error, text",
    [
        (None, ValueError, "affine is None"),
        (3, TypeError, "cannot coerce int to Affine"),
        ([1, 2, 3], TypeError, "cannot coerce list to Affine"),
        ("12345x", ValueError, None),
        ({}, KeyError, "'a'"),
        (SixKeys("abcdef"), ValueError, None),
        (SixKeys("abc"), TypeError, "cannot coerce SixKeys to Affine"),
        (NoLength(), RuntimeError, "length unknown"),
        (BadProbe(), LookupError, "probe failed"),
        (FiveCoeffs(), TypeError, "cannot coerce FiveCoeffs to Affine"),
    ],
)
def test_coerce_refusals(obj, error, text):
    with pytest.raises(error) as info:
        coerce_affine(obj)
    if text is not None:
        assert str(info.value) == text


def test_coerce_from_dict_subclass_takes_the_object_path():
    class Doc(dict):
        pass

    assert coerce_affine(Doc(A.to_object())) == A


def test_affine_transform_names_the_accepted_forms():
    assert Affine in AffineTransform.__args__


# ---------------------------------------------------------------- pixel arithmetic


COEFFS = [A, Affine(0.1, 0.2, 0.3, 0.7, 1e-3, -12.5), Affine(1, 0, 0, 0, 1, 0)]


@pytest.mark.parametrize("t", COEFFS)
def test_map_pixel_origin_and_unit_steps(t):
    assert t.map_pixel_to_world(0, 0) == (t.c, t.f)
    assert t.map_pixel_to_world(1, 0) == (t.a + t.c, t.d + t.f)
    assert t.map_pixel_to_world(0, 1) == (t.b + t.c, t.e + t.f)
    assert t.map_pixel_to_world(3, 7) == t.map_pixel_to_world(3.0, 7.0)
    x, y = t.map_pixel_to_world(np.int64(2), np.float32(0.5))
    assert type(x) is float and type(y) is float


@pytest.mark.parametrize("col, row", [(0.1, 0.7), (123.456, -7.89), (1e6 + 0.3, 3.3)])
def test_map_and_translate_keep_their_own_association(col, row):
    t = Affine(0.1, 0.2, 0.3, 0.7, 1e-3, -12.5)
    assert t.map_pixel_to_world(col, row) == (
        (t.a * col + t.b * row) + t.c,
        (t.d * col + t.e * row) + t.f,
    )
    moved = t.translate_pixel(col, row)
    assert (moved.c, moved.f) == ((t.c + t.a * col) + t.b * row, (t.f + t.d * col) + t.e * row)
    assert (moved.a, moved.b, moved.d, moved.e) == (t.a, t.b, t.d, t.e)


def test_the_two_associations_differ_in_the_last_bit_somewhere():
    t = Affine(0.1, 0.2, 0.3, 0.7, 1e-3, -12.5)
    diffs = [
        (p, q)
        for p in (0.1, 0.3, 0.7, 1.1, 2.3)
        for q in (0.1, 0.3, 0.7, 1.1, 2.3)
        if t.translate_pixel(p, q).c != t.map_pixel_to_world(p, q)[0]
    ]
    assert diffs


def test_translate_pixel():
    assert A.translate_pixel(0, 0) == A and A.translate_pixel(0, 0) is not A
    moved = A.translate_pixel(-2, 0.5)
    assert moved.c == (A.c - 2 * A.a) + 0.5 * A.b
    assert moved.f == (A.f - 2 * A.d) + 0.5 * A.e
    chunk = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0).translate_pixel(256, 512)
    assert chunk.to_list() == [30.0, 0.0, 507680.0, 0.0, -30.0, 4184640.0]


def test_non_finite_values_pass_through():
    t = Affine(math.nan, 0.0, 1.0, 0.0, math.inf, 2.0)
    x, y = t.map_pixel_to_world(1, 1)
    assert math.isnan(x) and y == math.inf
    assert math.isnan(A.translate_pixel(math.nan, 0).c)


@pytest.mark.parametrize(
    "bad", ["1", None, 1j, [1.0], np.array([1.0]), np.array([1.0, 2.0]), b"1"]
)
@pytest.mark.parametrize("op", ["map_pixel_to_world", "translate_pixel"])
@pytest.mark.parametrize("position", [0, 1])
def test_pixel_arguments_must_be_real_scalars(op, bad, position):
    args = [1.0, 1.0]
    args[position] = bad
    with pytest.raises(TypeError):
        getattr(A, op)(*args)


def test_zero_dimensional_arrays_are_scalars():
    assert A.map_pixel_to_world(np.array(2.0), np.array(3)) == A.map_pixel_to_world(2, 3)


def test_rasterio_is_loaded_only_by_to_rasterio():
    import subprocess
    import sys

    code = (
        "import sys, klvrkit.format\n"
        "before = 'rasterio' in sys.modules\n"
        "from klvrkit.format.meta import Meta\n"
        "from klvrkit.format.affine import Affine, coerce_affine\n"
        "t = coerce_affine([1, 0, 0, 0, -1, 0]).translate_pixel(1, 1)\n"
        "Meta.from_json(Meta([1], ['x'], 'u8', transform=t).to_json())\n"
        "print(before, 'rasterio' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=child_env(*sys.path, base={}), check=True).stdout.split()
    if out[0] == "True":
        pytest.skip("the package itself loads rasterio")
    assert out == ["False", "False"]
