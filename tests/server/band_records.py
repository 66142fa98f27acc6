"""Band records that the HTTP layer tests write into containers, with the band names and
wavelengths a reader of each container gives."""

from klvrkit.format import BandInfo

# (chunks, naming) -> (band records written, band names and wavelengths a reader gives)
NAMED = {
    ("one", "all"): ([BandInfo("red", center_wavelength=0.665),
                      BandInfo("nir", center_wavelength=0.865),
                      BandInfo("swir1", center_wavelength=1.61)],
                     ["red", "nir", "swir1"], [0.665, 0.865, 1.61]),
    ("one", "first"): ([BandInfo("tas")], ["tas", "B2", "B3"], [None, None, None]),
    ("one", "none"): ([], ["B1", "B2", "B3"], [None, None, None]),
    ("many", "all"): ([BandInfo("tas")], ["tas"], [None]),
    ("many", "none"): ([], ["B1"], [None]),
}
