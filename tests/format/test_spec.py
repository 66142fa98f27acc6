import pytest

from klvrkit.format import spec


def test_constant_values():
    assert (spec.FORMAT_NAME, spec.FORMAT_VERSION) == ("klvr", "0.9")
    assert (spec.META_FILENAME, spec.MANIFEST_FILENAME) == ("meta.json", "manifest.json")
    assert (spec.CHUNK_DIR, spec.CHUNK_SUFFIX) == ("chunks", ".klvrc")
    assert spec.MIME_TYPE == "application/vnd.klvr+zip"
    assert sorted(spec.__all__) == sorted(
        name for name in vars(spec) if name.isupper() and not name.startswith("_")
    )


def test_zip_magic_is_a_local_header_signature():
    assert type(spec.ZIP_MAGIC) is bytes
    assert spec.ZIP_MAGIC == bytes([0x50, 0x4B, 0x03, 0x04])
    assert spec.ZIP_MAGIC[:2] == b"PK"


def test_reserved_sidecars_is_an_immutable_set_of_four():
    assert spec.RESERVED_SIDECARS == {
        "preview.png",
        "metrics.json",
        "provenance.json",
        "thumbnails/",
    }
    with pytest.raises(AttributeError):
        spec.RESERVED_SIDECARS.add("overview.tif")


@pytest.mark.parametrize(
    "name, reserved",
    [
        ("metrics.json", True),
        ("thumbnails/", True),
        ("Metrics.json", False),
        ("METRICS.JSON", False),
        ("thumbnails", False),
        ("overview.tif", False),
    ],
)
def test_reserved_sidecar_membership_is_exact(name, reserved):
    assert (name in spec.RESERVED_SIDECARS) is reserved


def test_chunk_member_name_matches_the_blob_codec():
    from klvrkit.format.blobcodec import encode_chunk_filename

    assert "/" not in spec.CHUNK_DIR
    name = spec.CHUNK_DIR + "/" + "t0000_y0000_x0000" + spec.CHUNK_SUFFIX
    assert name == "chunks/t0000_y0000_x0000.klvrc"
    assert name == encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
