"""Settings shared by the network tests: one small configuration of both forms."""

# One small configuration of both forms; tests override entries.
BASE_CONFIG = dict(
    n_output_dims=3, xy_hash_size=10, xy_base_resolution=8, xy_n_levels=4,
    xy_per_level_scale=1.5, xy_features_per_level=2, t_hash_size=9, t_base_resolution=4,
    t_n_levels=3, t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=0.5,
    decoder_hidden=32, n_hidden_layers=2,
)

LATENT_SETTINGS = dict(
    code_hash_size=9, code_base_resolution=4, code_n_levels=3, code_per_level_scale=1.5,
    code_features_per_level=2, t1d_hash_size=8, t1d_base_resolution=4, t1d_n_levels=2,
    t1d_per_level_scale=2.0, t1d_features_per_level=3,
)

# latent grids of widths 6 (code) and 9 (time)
UNEQUAL_LATENT = dict(LATENT_SETTINGS, t1d_features_per_level=3, t1d_n_levels=3)


def config(**overrides):
    return {**BASE_CONFIG, **overrides}
