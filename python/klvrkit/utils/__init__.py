"""Small shared helpers without a subsystem of their own.

- `klvrkit.utils.timeaid`: `normalize_time` (a date-time onto the network's [0, 1] time axis),
  `denormalize_time_to_year_fraction` and `extract_date_from_filename`.
- `klvrkit.utils.crsaid`: `crs_to_text`, the one text form in which CRSs are stored and compared.
- `klvrkit.utils.compression`: `fast_compress`, one zstd frame with its size recorded, and
  `fast_decompress`, one frame back to bytes within a size limit, and `ZstdError`.
- `klvrkit.utils.calcaid`: `calculate_time_params` (the time axis a temporal grid needs) and
  `suggest_kvc_config` (level scale and hash sizes for an image series).
- `klvrkit.utils.setupaid`: `SENSOR_CONFIGS` and `generate_config_template`, editable YAML
  configurations for known sensors.
- `klvrkit.utils.yamlfile`: `write_yaml_atomically`, a YAML file written under a temporary name.
- `klvrkit.utils.gcpass`: `collect_garbage`, the one garbage-collection pass (optionally with the
  CUDA cache release), and `collection_deferred`, which leaves a thread's passes to one later.
"""
