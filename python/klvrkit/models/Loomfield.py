"""The neural field of one chunk on tiny-cuda-nn: hash-grid encodings and fully fused MLPs whose
parameters are the flat weight buffer's components; twin of `Plainloom`."""

from __future__ import annotations

import torch
import torch.nn as nn

from klvrkit.models import layout
from klvrkit.models.layout import (
    DEFORMATION_GRID,
    DEFORMATION_OUTPUTS,
    DEFORMATION_SPATIAL_SCALE,
    DEFORMATION_WIDTH,
    OFFSET_SCALE,
    REFERENCE_TIME_EPSILON,
)

try:
    import tinycudann as tcnn
except ImportError:
    tcnn = None

__all__ = ["Loomfield"]

_INSTALL_HINT = (
    "Loomfield requires tinycudann. Install it with:\n"
    "  pip install git+https://github.com/NVlabs/tiny-cuda-nn/#subdirectory=bindings/torch\n"
    "Or use backend='torch' for pure PyTorch inference."
)


def _grid_config(n_levels, nf, log2_hash, base_res, scale):
    return {
        "otype": "HashGrid",
        "n_levels": n_levels,
        "n_features_per_level": nf,
        "log2_hashmap_size": log2_hash,
        "base_resolution": base_res,
        "per_level_scale": scale,
    }


def _network_config(n_neurons, n_hidden_layers):
    return {
        "otype": "FullyFusedMLP",
        "activation": "ReLU",
        "output_activation": "None",
        "n_neurons": n_neurons,
        "n_hidden_layers": n_hidden_layers,
    }


def _encoding(name, n_input_dims, n_levels, nf, log2_hash, base_res, scale):
    """A tiny-cuda-nn hash grid whose parameter count must match the shared level layout: a
    library whose single-precision exp2/log2 flip a level's resolution would otherwise train
    weights that load wrongly everywhere else."""
    enc = tcnn.Encoding(n_input_dims=n_input_dims,
                        encoding_config=_grid_config(n_levels, nf, log2_hash, base_res, scale))
    expected = layout.grid_layout(n_input_dims, n_levels, nf, log2_hash, base_res,
                                  scale)["n_params"]
    got = enc.params.numel()
    if got != expected:
        raise ValueError(f"tiny-cuda-nn grid {name!r} holds {got} parameters, "
                         f"the grid level layout gives {expected}")
    return enc


class Loomfield(nn.Module):
    """KLVR network for geospatial time-series compression: a 2-D spatial hash-grid encoding
    combined with a 3-D spatio-temporal encoding reaches high compression ratios while keeping
    spatial detail and temporal dynamics."""

    def __init__(self, n_output_dims, xy_hash_size, xy_base_resolution, xy_n_levels,
                 xy_per_level_scale, xy_features_per_level, t_hash_size, t_base_resolution,
                 t_n_levels, t_per_level_scale, t_features_per_level, spatial_scale,
                 decoder_hidden, n_hidden_layers, spatial_dims=2, enable_deformation=False,
                 ref_t_for_deformation=-1.0, disable_temporal=False, block_size=(1, 1),
                 temporal_mode="hash3d", code_hash_size=None, code_base_resolution=None,
                 code_n_levels=None, code_per_level_scale=None, code_features_per_level=None,
                 t1d_hash_size=None, t1d_base_resolution=None, t1d_n_levels=None,
                 t1d_per_level_scale=None, t1d_features_per_level=None):
        settings = dict(locals())  # the arguments, for the recorded configuration
        super().__init__()
        if tcnn is None:
            raise ImportError(_INSTALL_HINT)
        self.spatial_dims = spatial_dims
        self.spatial_scale = spatial_scale
        self.enable_deformation = enable_deformation
        self.deformation_spatial_scale = None
        self.ref_t_for_deformation = ref_t_for_deformation
        self.disable_temporal = bool(disable_temporal)
        self.temporal_mode = temporal_mode if isinstance(temporal_mode, str) else str(temporal_mode)

        self.block_size = (int(block_size[0]), int(block_size[1]))
        bh, bw = self.block_size
        self.block_pixels = bh * bw
        self.n_bands = int(n_output_dims)
        decoder_output_dim = self.n_bands * self.block_pixels

        self.config_params = layout.network_config_params(settings, self.block_size, self.n_bands,
                                                          self.disable_temporal, self.temporal_mode)

        if self.enable_deformation:
            self.deformation_spatial_scale = DEFORMATION_SPATIAL_SCALE
            g = DEFORMATION_GRID
            self.enc_deform = _encoding("enc_deform", g["dim"], g["n_levels"], g["nf"],
                                        g["log2_hash"], g["base_res"], g["scale"])
            self.net_deform = tcnn.Network(n_input_dims=self.enc_deform.n_output_dims,
                                           n_output_dims=DEFORMATION_OUTPUTS,
                                           network_config=_network_config(DEFORMATION_WIDTH, 1))

        self.enc_spatial = _encoding("enc_spatial", 2, xy_n_levels, xy_features_per_level,
                                     xy_hash_size, xy_base_resolution, xy_per_level_scale)
        dim_spatial = self.enc_spatial.n_output_dims
        self.enc_code = None
        self.enc_time = None
        if self.disable_temporal:
            self.enc_phenology = None
            decoder_input_dim = dim_spatial
        elif self.temporal_mode == "latent":
            self.enc_phenology = None
            self.enc_code = _encoding("enc_code", 2, code_n_levels, code_features_per_level,
                                      code_hash_size, code_base_resolution, code_per_level_scale)
            self.enc_time = _encoding("enc_time", 2, t1d_n_levels, t1d_features_per_level,
                                      t1d_hash_size, t1d_base_resolution, t1d_per_level_scale)
            code_w = self.enc_code.n_output_dims
            time_w = self.enc_time.n_output_dims
            assert code_w == time_w, ("latent mode: enc_code and enc_time must have equal "
                                      f"output dims ({code_w} vs {time_w})")
            decoder_input_dim = dim_spatial + code_w
        else:
            self.enc_phenology = _encoding("enc_phenology", 3, t_n_levels, t_features_per_level,
                                           t_hash_size, t_base_resolution, t_per_level_scale)
            decoder_input_dim = dim_spatial + self.enc_phenology.n_output_dims

        self._layout = layout.describe(self.config_params)
        self.decoder = tcnn.Network(n_input_dims=decoder_input_dim,
                                    n_output_dims=decoder_output_dim,
                                    network_config=_network_config(decoder_hidden,
                                                                   n_hidden_layers))

    def forward(self, x):
        x = x.float()
        coords_xy = x[:, 0:2].contiguous()
        if x.shape[1] == 3:
            coords_3d_raw = x.contiguous()
        else:
            coords_3d_raw = x[:, [0, 1, 3]].contiguous()

        offsets = None
        if self.enable_deformation:
            deform_input = coords_3d_raw.clone()
            deform_input[:, 0:2] *= self.deformation_spatial_scale
            with torch.autocast(device_type="cuda", enabled=False):
                feat_def = self.enc_deform(deform_input)
                offsets = self.net_deform(feat_def).float() * OFFSET_SCALE
            if self.ref_t_for_deformation >= 0.0:
                is_ref = torch.abs(x[:, -1] - self.ref_t_for_deformation) < REFERENCE_TIME_EPSILON
                offsets = offsets * (~is_ref).float().unsqueeze(-1)
            coords_xy = coords_xy + offsets

        with torch.autocast(device_type="cuda", enabled=False):
            feat_static = self.enc_spatial(coords_xy)
            if self.disable_temporal:
                output = self.decoder(feat_static)
            else:
                if self.temporal_mode == "latent":
                    coords_t = coords_3d_raw[:, 2:3]
                    coords_t2 = torch.cat([coords_t, torch.zeros_like(coords_t)],
                                          dim=-1).contiguous()
                    feat_dynamic = self.enc_code(coords_xy) * self.enc_time(coords_t2)
                else:
                    coords_coarse_3d = coords_3d_raw.clone()
                    coords_coarse_3d[:, 0] *= self.spatial_scale
                    coords_coarse_3d[:, 1] *= self.spatial_scale
                    feat_dynamic = self.enc_phenology(coords_coarse_3d)
                features = torch.cat([feat_static, feat_dynamic], dim=-1)
                output = self.decoder(features)
        return output.float(), offsets

    @property
    def params(self):
        """All trainable parameters in one vector: the flat weight buffer's components in
        buffer order, then (deformation branch only) `enc_deform` and `net_deform`."""
        parts = [module.params for _, module in layout.flat_components(self, self._layout)]
        if self.enable_deformation:
            parts += [self.enc_deform.params, self.net_deform.params]
        return torch.cat(parts)

    def load_weights_from_flat_buffer(self, buffer):
        """Fill the network from the flat weight buffer (spatial, temporal, decoder). A
        deformation branch has no weights in it and is reset to the identity (zero offsets)."""
        offset = 0
        for _, module in layout.flat_components(self, self._layout):
            num_params = module.params.numel()
            if offset + num_params > buffer.numel():
                raise RuntimeError(
                    f"Buffer too small: need {offset + num_params}, got {buffer.numel()}")
            with torch.no_grad():
                module.params.data.copy_(buffer[offset:offset + num_params])
            offset += num_params
        if self.enable_deformation:
            # The output layer is the last block of the fused layout.
            last = layout.mlp_layout(self.enc_deform.n_output_dims, DEFORMATION_WIDTH,
                                     DEFORMATION_OUTPUTS, 1)["layers"][-1]
            with torch.no_grad():
                self.net_deform.params.data[-last["rows"] * last["cols"]:] = 0
        print(f"Weights loaded successfully. Total params: {offset}")
