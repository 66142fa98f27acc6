"""Band records that the HTTP layer tests write into containers, with the band names that
`klvrkit.open` gives for each container (the served records name no band)."""

from klvrkit.format import BandInfo

# (chunks, naming) -> (band records written, band names `klvrkit.open` gives)
NAMED = {
    ("one", "all"): ([BandInfo("red", center_wavelength=0.665),
                      BandInfo("nir", center_wavelength=0.865),
                      BandInfo("swir1", center_wavelength=1.61)],
                     ["red", "nir", "swir1"]),
    ("one", "first"): ([BandInfo("tas")], ["tas", "B2", "B3"]),
    ("one", "none"): ([], ["B1", "B2", "B3"]),
    ("many", "all"): ([BandInfo("tas")], ["tas"]),
    ("many", "none"): ([], ["B1"]),
}
