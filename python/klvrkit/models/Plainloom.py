"""The neural field of one chunk in plain PyTorch: hash grids and bias-free MLPs laid out exactly
as tiny-cuda-nn lays them out, so the flat weight buffer of either network form loads here."""

from __future__ import annotations

import torch
import torch.nn as nn

from klvrkit.models import layout
from klvrkit.models.layout import (
    DEFORMATION_GRID,
    DEFORMATION_OUTPUTS,
    DEFORMATION_SPATIAL_SCALE,
    DEFORMATION_WIDTH,
    LATENT_KEYS,
    OFFSET_SCALE,
    REFERENCE_TIME_EPSILON,
)

__all__ = ["Plainloom", "LATENT_KEYS"]

# Working memory that one slice of `_interp_all_levels` may take; a slice peaks at a few times
# this, which keeps a million-point evaluation well under 1 GiB.
_INTERP_SLICE_BYTES = 128 << 20


def _align8(x):
    return (x + 7) // 8 * 8


def _pad16(x):
    return (x + 15) // 16 * 16


def _interp_bytes_per_point(dim: int, n_levels: int, nf: int) -> int:
    """Upper estimate of the bytes one point holds at once inside `_interp_all_levels`."""
    per_corner = 8 * dim + 6 * 8 + 8 * nf + 3 * 4 * nf + 4 * dim + 4
    return n_levels * (2 ** dim) * per_corner + n_levels * dim * 4 * 4


class _HashGridTorch(nn.Module):
    """Multiresolution hash-grid encoding in ordinary tensor operations (tiny-cuda-nn's layout)."""

    PRIMES = [1, 2654435761, 805459861, 3674653429, 2097192037, 1434869437, 2165219737]

    def __init__(self, dim, n_levels, n_features_per_level, log2_hashmap_size, base_resolution,
                 per_level_scale):
        super().__init__()
        self.dim = dim
        self.n_levels = n_levels
        self.n_features_per_level = n_features_per_level
        self.log2_hashmap_size = log2_hashmap_size

        levels = layout.grid_layout(dim, n_levels, n_features_per_level, log2_hashmap_size,
                                    base_resolution, per_level_scale)
        self.resolutions = list(levels["resolutions"])
        self.level_sizes = list(levels["level_sizes"])
        self.level_scales = list(levels["level_scales"])
        self.level_is_hashed = list(levels["level_is_hashed"])
        self.level_offsets_list = list(levels["level_offsets"])

        def buf(name, values, dtype):
            self.register_buffer(name, torch.tensor(values, dtype=dtype), persistent=False)

        buf("level_offsets", self.level_offsets_list, torch.int64)
        buf("level_base_offsets", self.level_offsets_list[:-1], torch.int64)
        buf("level_scales_tensor", self.level_scales, torch.float32)
        buf("resolutions_tensor", self.resolutions, torch.int64)
        buf("level_sizes_tensor", self.level_sizes, torch.int64)
        buf("level_is_hashed_tensor", self.level_is_hashed, torch.bool)
        corners = [[(k >> d) & 1 for d in range(dim)] for k in range(2 ** dim)]
        buf("corner_offsets", corners, torch.int64)
        self.register_buffer("corner_mask", self.corner_offsets.bool(), persistent=False)
        buf("feature_offsets", list(range(n_features_per_level)), torch.int64)

        self.hash_table = nn.Parameter(torch.zeros(self.level_offsets_list[-1]))
        nn.init.uniform_(self.hash_table, -1e-4, 1e-4)

    @property
    def output_dim(self):
        return self.n_levels * self.n_features_per_level

    @property
    def n_params(self):
        return self.hash_table.numel()

    @property
    def params(self):
        return self.hash_table

    # -- one level at a time: the definition the all-level pass agrees with ------------------

    def _hash_index(self, c, table_size):
        h = torch.zeros(c.shape[0], dtype=torch.int64, device=c.device)
        for d in range(c.shape[1]):
            h = h ^ ((c[:, d].long() * self.PRIMES[d]) & 0xFFFFFFFF)
        return h % table_size

    def _hash_index_batched(self, c, table_size):
        h = torch.zeros(c.shape[:-1], dtype=torch.int64, device=c.device)
        for d in range(c.shape[-1]):
            h = h ^ ((c[..., d].long() * self.PRIMES[d]) & 0xFFFFFFFF)
        return h % table_size

    def _ravel_index(self, c, n_verts):
        idx = c[:, 0].long()
        stride = 1
        for d in range(1, self.dim):
            stride = stride * n_verts
            idx = idx + c[:, d].long() * stride
        return idx

    def _ravel_index_batched(self, c, n_verts):
        idx = c[..., 0].long()
        stride = 1
        for d in range(1, c.shape[-1]):
            stride = stride * n_verts
            idx = idx + c[..., d].long() * stride
        return idx

    def _interp(self, coords, level):
        nf = self.n_features_per_level
        res = self.resolutions[level]
        size = self.level_sizes[level]
        scale = self.level_scales[level]
        hashed = self.level_is_hashed[level]
        base = self.level_offsets_list[level]

        scaled = coords * scale + 0.5
        floorf = torch.floor(scaled)
        frac = scaled - floorf
        corners = floorf.long().unsqueeze(1) + self.corner_offsets.unsqueeze(0)
        f = frac.unsqueeze(1)
        weights = torch.where(self.corner_mask.unsqueeze(0), f, 1.0 - f).prod(-1, keepdim=True)
        if hashed:
            entry = self._hash_index_batched(corners, size)
        else:
            entry = torch.remainder(self._ravel_index_batched(corners, res), size)
        element = (base + entry * nf).unsqueeze(-1) + self.feature_offsets
        return (self.hash_table[element] * weights).sum(dim=1)

    # -- all levels at once --------------------------------------------------------------------

    def _interp_all_levels(self, coords):
        n = coords.shape[0]
        rows = max(1, _INTERP_SLICE_BYTES // _interp_bytes_per_point(
            self.dim, self.n_levels, self.n_features_per_level))
        if n <= rows:
            return self._interp_all_levels_slice(coords)
        # Points are independent, so slicing the batch changes no value, only the peak memory;
        # the result is filled in place so it is never held twice.
        first = self._interp_all_levels_slice(coords[:rows])
        out = first.new_empty((n, first.shape[1]))
        out[:rows] = first
        del first
        for i in range(rows, n, rows):
            out[i:i + rows] = self._interp_all_levels_slice(coords[i:i + rows])
        return out

    def _interp_all_levels_slice(self, coords):
        nf = self.n_features_per_level
        n_dim = self.dim
        n_levels = self.n_levels
        n_corners = 2 ** n_dim
        per_level = (1, n_levels, 1)

        scaled = coords.unsqueeze(1) * self.level_scales_tensor.view(per_level)
        scaled = scaled + 0.5
        floorf = torch.floor(scaled)
        frac = scaled - floorf
        c = floorf.long().unsqueeze(2) + self.corner_offsets.view(1, 1, n_corners, n_dim)
        f = frac.unsqueeze(2)
        weights = torch.where(self.corner_mask.view(1, 1, n_corners, n_dim), f, 1.0 - f)
        weights = weights.prod(dim=-1, keepdim=True)

        idx_dense = c[..., 0]
        stride = 1
        for d in range(1, n_dim):
            stride = stride * self.resolutions_tensor.view(per_level)
            idx_dense = idx_dense + c[..., d] * stride
        sizes = self.level_sizes_tensor.view(per_level)
        idx_dense = torch.remainder(idx_dense, sizes)

        h = torch.zeros_like(idx_dense)
        for d in range(n_dim):
            h = h ^ ((c[..., d] * self.PRIMES[d]) & 0xFFFFFFFF)
        idx_hash = torch.remainder(h, sizes)

        idx = torch.where(self.level_is_hashed_tensor.view(per_level), idx_hash, idx_dense)
        idx_exp = (idx * nf + self.level_base_offsets.view(per_level)).unsqueeze(-1)
        idx_exp = idx_exp + self.feature_offsets.view(1, 1, 1, nf)
        values = self.hash_table[idx_exp]
        return (values * weights).sum(dim=2).reshape(coords.shape[0], n_levels * nf)

    def forward(self, coords):
        return self._interp_all_levels(coords)


def _make_grid(dim, n_levels, nf, log2_hash, base_res, scale):
    return _HashGridTorch(dim=dim, n_levels=n_levels, n_features_per_level=nf,
                          log2_hashmap_size=log2_hash, base_resolution=base_res,
                          per_level_scale=scale)


def _out_dim(grid):
    return grid.output_dim


def _build_mlp(in_dim, hidden_dim, out_dim, n_hidden):
    layers = []
    width = _pad16(in_dim)
    for _ in range(n_hidden):
        layers += [nn.Linear(width, hidden_dim, bias=False), nn.ReLU()]
        width = hidden_dim
    layers.append(nn.Linear(width, out_dim, bias=False))
    return nn.Sequential(*layers)


def _pad_ones(features, width):
    """Append columns of 1.0 up to `width`; their first-layer weights are the MLP's bias."""
    missing = width - features.shape[-1]
    if missing <= 0:
        return features
    ones = torch.ones(features.shape[0], missing, device=features.device, dtype=features.dtype)
    return torch.cat([features, ones], dim=-1)


def _linear_layers(seq):
    return [m for m in seq.modules() if isinstance(m, nn.Linear)]


def _fused_blocks(layers, n_input_dims, n_output_dims, width):
    """(rows, cols) of each linear layer's block in tiny-cuda-nn's fully fused MLP layout."""
    shape = layout.mlp_layout(n_input_dims, width, n_output_dims, len(layers) - 1)
    return [(block["rows"], block["cols"]) for block in shape["layers"]]


def _flatten_mlp_to_tcnn(seq, n_input_dims, n_output_dims, width):
    layers = _linear_layers(seq)
    blocks = []
    for layer, (rows, cols) in zip(layers, _fused_blocks(layers, n_input_dims, n_output_dims, width)):
        w = layer.weight
        block = torch.zeros(rows, cols, dtype=w.dtype, device=w.device)
        block[:w.shape[0], :w.shape[1]] = w.detach()
        blocks.append(block.reshape(-1))
    return torch.cat(blocks)


def _load_hash_from_flat(grid, flat):
    total = grid.hash_table.numel()
    # reshape, not a bare copy: a single remaining value would broadcast over the whole table
    values = flat[:total].reshape(total)
    with torch.no_grad():
        grid.hash_table.data.copy_(values)
    return total


def _load_mlp_from_flat(seq, flat, n_input_dims, n_output_dims, width, n_hidden_layers):
    layers = _linear_layers(seq)
    offset = 0
    for layer, (rows, cols) in zip(layers, _fused_blocks(layers, n_input_dims, n_output_dims, width)):
        out_f, in_f = layer.weight.shape
        n_weights = rows * cols
        w_mat = flat[offset:offset + n_weights].view(rows, cols)
        with torch.no_grad():
            layer.weight.data.copy_(w_mat[:out_f, :in_f])
        offset += n_weights
    return offset


def _zero_deformation_output(net_deform):
    """Zero the deformation MLP's output layer: offsets become exactly (0, 0), and the branch
    can still learn from there (its hidden layer keeps its weights)."""
    with torch.no_grad():
        _linear_layers(net_deform)[-1].weight.zero_()


class Plainloom(nn.Module):
    """The neural field of one chunk on plain PyTorch modules; twin of `Loomfield`."""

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
        self.spatial_scale = spatial_scale
        self.temporal_mode = str(temporal_mode)
        self.spatial_dims = spatial_dims
        self.enable_deformation = enable_deformation
        self.ref_t_for_deformation = ref_t_for_deformation
        self.deformation_spatial_scale = None
        self.disable_temporal = bool(disable_temporal)

        self.block_size = (int(block_size[0]), int(block_size[1]))
        self.block_pixels = self.block_size[0] * self.block_size[1]
        self.n_bands = int(n_output_dims)
        decoder_out = self.n_bands * self.block_pixels

        self.config_params = layout.network_config_params(settings, self.block_size, self.n_bands,
                                                          self.disable_temporal, self.temporal_mode)

        self._n_output_dims = decoder_out
        self._decoder_hidden = decoder_hidden
        self._n_hidden_layers = n_hidden_layers

        if self.enable_deformation:
            self.deformation_spatial_scale = DEFORMATION_SPATIAL_SCALE
            self.enc_deform = _make_grid(**DEFORMATION_GRID)
            self.net_deform = _build_mlp(_out_dim(self.enc_deform), DEFORMATION_WIDTH,
                                         DEFORMATION_OUTPUTS, 1)
            self._deform_in_dim = _out_dim(self.enc_deform)

        self.enc_spatial = _make_grid(2, xy_n_levels, xy_features_per_level, xy_hash_size,
                                      xy_base_resolution, xy_per_level_scale)
        self.enc_code = None
        self.enc_time = None
        if self.disable_temporal:
            self.enc_phenology = None
        elif self.temporal_mode == "latent":
            self.enc_phenology = None
            self.enc_code = _make_grid(2, code_n_levels, code_features_per_level, code_hash_size,
                                       code_base_resolution, code_per_level_scale)
            self.enc_time = _make_grid(2, t1d_n_levels, t1d_features_per_level, t1d_hash_size,
                                       t1d_base_resolution, t1d_per_level_scale)
            assert _out_dim(self.enc_code) == _out_dim(self.enc_time), (
                "latent mode: enc_code and enc_time must have equal output dims")
        else:
            self.enc_phenology = _make_grid(3, t_n_levels, t_features_per_level, t_hash_size,
                                            t_base_resolution, t_per_level_scale)

        # the flat buffer's components and the decoder's width, as the core lays them out
        self._layout = layout.describe(self.config_params)
        self._decoder_in_dim = self._layout["decoder_input_dim"]
        self.decoder = _build_mlp(self._decoder_in_dim, decoder_hidden, decoder_out,
                                  n_hidden_layers)

    def forward(self, x):
        if x.dtype != torch.float32:
            x = x.float()
        coords_xy = x[:, 0:2].contiguous()
        if x.shape[1] == 3:
            coords_3d = x.contiguous()
        else:
            coords_3d = x[:, [0, 1, 3]].contiguous()

        offsets = None
        if self.enable_deformation:
            di = coords_3d.clone()
            di[:, 0:2] = di[:, 0:2] * self.deformation_spatial_scale
            deform_feat = self.enc_deform(di)
            deform_padded = _pad_ones(deform_feat, _pad16(_out_dim(self.enc_deform)))
            offsets = self.net_deform(deform_padded) * OFFSET_SCALE
            if self.ref_t_for_deformation >= 0.0:
                is_ref = torch.abs(x[:, -1] - self.ref_t_for_deformation) < REFERENCE_TIME_EPSILON
                offsets = offsets * (~is_ref).float().unsqueeze(-1)
            coords_xy = coords_xy + offsets

        if self.disable_temporal:
            features = self.enc_spatial(coords_xy)
        elif self.temporal_mode == "latent":
            coords_t = coords_3d[:, 2:3]
            coords_t2 = torch.cat([coords_t, torch.zeros_like(coords_t)], dim=-1).contiguous()
            dynamic = self.enc_code(coords_xy) * self.enc_time(coords_t2)
            features = torch.cat([self.enc_spatial(coords_xy), dynamic], dim=-1)
        else:
            coarse = coords_3d.clone()
            coarse[:, 0] = coarse[:, 0] * self.spatial_scale
            coarse[:, 1] = coarse[:, 1] * self.spatial_scale
            features = torch.cat([self.enc_spatial(coords_xy), self.enc_phenology(coarse)],
                                 dim=-1)

        features = _pad_ones(features, _pad16(self._decoder_in_dim))
        return self.decoder(features), offsets

    def export_weight_components(self):
        """(components, names) of a `Plainloom` in flat-buffer order; grids are the live tables,
        the decoder is in the fused-MLP layout. The deformation branch is never exported."""
        components, names = [], []
        for name, module in layout.flat_components(self, self._layout):
            if name == "decoder":
                components.append(_flatten_mlp_to_tcnn(module, self._decoder_in_dim,
                                                       self._n_output_dims, self._decoder_hidden))
            else:
                components.append(module.params)
            names.append(name)
        return components, names

    def load_weights_from_flat_buffer(self, buffer):
        """Fill a `Plainloom` from the flat weight buffer (spatial, temporal, decoder), the exact
        buffer the export writes. A deformation branch has no weights in it and is reset to the
        identity (zero offsets)."""
        buf = buffer.float().cpu()
        offset = 0
        for name, module in layout.flat_components(self, self._layout):
            if name == "decoder":
                offset += _load_mlp_from_flat(module, buf[offset:], self._decoder_in_dim,
                                              self._n_output_dims, self._decoder_hidden,
                                              self._n_hidden_layers)
            else:
                offset += _load_hash_from_flat(module, buf[offset:])
        if self.enable_deformation:
            _zero_deformation_output(self.net_deform)

    def verify_against_tcnn(self, tcnn_model, n_samples=500, tol=0.01):
        """Compare with a `Loomfield` holding the same weights on random points; prints one line
        and returns whether the mean absolute error is below `tol`."""
        with torch.no_grad():
            device = next(tcnn_model.parameters()).device
            x = torch.rand(n_samples, 3, dtype=torch.float32, device=device)
            out_tcnn, _ = tcnn_model(x)
            self.to(device)
            out_torch, _ = self(x)
            diff = (out_tcnn.float() - out_torch.float()).abs()
            mae = float(diff.mean())
            max_err = float(diff.max())
            passed = mae < tol
            print(f"[Verify] MAE={mae:.6f}  MaxErr={max_err:.6f}  ({'PASS' if passed else 'FAIL'})")
            return passed
