"""The encoder front `klvrkit.encoder.compressor.KLVRCompressor`: its training modes, the native
run (pool steps, step budget, early stop, importance sampling, loss types) and the road from a
cube to a chunk blob that the reader decodes through the native engine."""

from __future__ import annotations

import inspect
import types

import numpy as np
import pytest
import torch

from fitforge_cases import cpu_train_mode, loaded, meta_for
from fitforge_state import TINY_NETWORK, prepared_compressor
from klvrkit.encoder import _fitloop, compressor, fitforge
from klvrkit.encoder.compressor import KLVRCompressor
from klvrkit.format.blobcodec import read_chunk_bytes
from klvrkit.models.Plainloom import Plainloom

FIT_KEYWORDS = ("epochs", "batch_size", "lr", "lr_hash", "loss_type", "force_zero_training",
                "early_stop", "early_stop_patience", "early_stop_min_delta_rel",
                "early_stop_warmup_epochs", "early_stop_ema_alpha", "importance_sampling",
                "imp_warmup_frac", "imp_alpha", "imp_refresh_epochs")


def smooth_cube(T=6, H=20, W=28):
    """Two smooth bands in physical units with NoData holes: a static block and one frame's
    stripe."""
    t, y, x = np.meshgrid(np.linspace(0, 1, T), np.linspace(0, 1, H), np.linspace(0, 1, W),
                          indexing="ij")
    vol = np.stack([100 * np.sin(3 * x + t) * np.cos(2 * y), 50 * x * y + 20 * t], -1)
    nodata = np.zeros((T, H, W), bool)
    nodata[:, 3:7, 5:9] = True
    nodata[T // 2, H // 2:H // 2 + 2, :] = True
    vol = vol.astype(np.float32)
    vol[nodata] = np.nan
    return vol, nodata


def native(cube=None, nodata=None, *, train_mode="native_cpu", block_size=(1, 1),
           train_dtype="float32", **network):
    """A front compressor loaded with copies of `cube` (default `smooth_cube`) and `nodata`
    (preparation consumes both), prepared and built."""
    if cube is None:
        cube, nodata = smooth_cube()
    T, H, W, C = cube.shape
    nodata = np.zeros((T, H, W), bool) if nodata is None else nodata.copy()
    cube = cube.copy()
    comp = loaded(KLVRCompressor(train_dtype, train_mode=train_mode), cube, nodata,
                  meta_for(T, H, W, C))
    comp.prepare_training_data_optimized(block_size=block_size)
    comp.build_klvr_model(block_size=block_size, **{**TINY_NETWORK, **network})
    return comp


@pytest.fixture
def few_steps(monkeypatch):
    """Small cubes train for about 200 steps instead of about 2000."""
    monkeypatch.setattr(_fitloop, "_SMALL_DATA_TARGET_STEPS", 200)


def model_rmse(comp):
    return [band["rmse"] for band in comp.compute_quality_metrics()["bands"]]


# --- modes ----------------------------------------------------------------------------------


@pytest.mark.parametrize("mode, resolved, device", [
    ("native_wgpu", "native_wgpu", "wgpu"),
    ("NATIVE_CPU", "native_cpu", "cpu"),
    ("Native_Cuda", "native_cuda", "cuda"),
    (None, "native_wgpu", "wgpu"),
    ("", "native_wgpu", "wgpu"),
])
def test_native_modes_report_the_native_backend(mode, resolved, device):
    comp = KLVRCompressor(train_mode=mode)
    assert type(comp) is KLVRCompressor
    assert (comp.train_mode, comp.train_backend, comp.native_device) == (resolved, "native",
                                                                         device)
    assert comp.device == "cpu"  # where the host passes keep their tensors
    assert KLVRCompressor().train_mode == "native_wgpu"


@pytest.mark.parametrize("mode", ["torch_cpu", "native_metal", "cuda", "wgpu", 5])
def test_other_modes_are_refused_naming_the_mode(mode):
    with pytest.raises(ValueError, match="train_mode must be one of") as err:
        KLVRCompressor(train_mode=mode)
    assert repr(mode) in str(err.value)


@pytest.mark.parametrize("mode", ["tcnn_cuda", "tcnn", "TCNN_CUDA"])
def test_tcnn_modes_are_the_single_model_encoder(mode):
    with cpu_train_mode():
        comp = KLVRCompressor("float32", None, None, mode)
    assert type(comp) is fitforge.KLVRCompressor
    assert (comp.train_mode, comp.train_backend) == ("tcnn_cpu", "tcnn")


def test_gpu_fallback_is_reported_once_per_process(monkeypatch, capsys):
    monkeypatch.setattr(compressor, "_fallbacks_reported", set())
    cube, nodata = smooth_cube(T=2, H=4, W=4)
    runs = [native(cube, nodata, train_mode=m)
            for m in ("native_wgpu", "native_wgpu", "native_cuda", "native_cpu")]
    out = capsys.readouterr().out
    # this engine has no GPU trainers: the line says so and names no other build
    lines = out.splitlines()
    for device in ("WebGPU", "CUDA"):
        assert lines.count(f"  [native] this klvrkit engine has no {device} training support, "
                           "so the CPU trainer runs") == 1
    assert "wheel" not in out
    for comp in runs[:3]:
        assert comp.model.trainer.device == "cpu"
        assert comp.fallback_reason
    assert runs[3].fallback_reason is None


def test_a_gpu_device_failure_is_reported_with_its_reason(monkeypatch, capsys):
    from klvrkit import _native
    from klvrkit.encoder import learnbridge

    def no_device(config_json):
        raise RuntimeError("no WebGPU adapter found")

    engine = types.SimpleNamespace(**{n: getattr(_native, n) for n in dir(_native)
                                      if not n.startswith("__")}, NativeWgpuTrainer=no_device)
    monkeypatch.setattr(learnbridge, "_native", engine)
    monkeypatch.setattr(compressor, "_fallbacks_reported", set())
    comp = native(*smooth_cube(T=2, H=4, W=4), train_mode="native_wgpu")
    assert comp.model.trainer.device == "cpu"
    assert ("  [native] no usable WebGPU device (no WebGPU adapter found), so the CPU trainer "
            "runs") in capsys.readouterr().out.splitlines()


def test_fit_and_build_keep_the_single_model_encoders_call_interface():
    params = inspect.signature(KLVRCompressor.fit).parameters
    assert tuple(params)[1:] == FIT_KEYWORDS
    assert params == inspect.signature(fitforge.KLVRCompressor.fit).parameters
    assert inspect.signature(KLVRCompressor.build_klvr_model) == inspect.signature(
        fitforge.KLVRCompressor.build_klvr_model)
    with pytest.raises(TypeError, match="n_levels"):
        native(*smooth_cube(T=2, H=4, W=4), n_levels=4)


# --- the native model -----------------------------------------------------------------------


def test_exported_weights_are_the_shared_flat_layout_of_the_torch_form():
    comp = native()
    comp.fit(epochs=1, batch_size=256)
    parts, names = comp.model.export_weight_components()
    assert names == ["spatial", "phenology", "decoder"]
    config = dict(comp.config, **comp.model.config_params)
    twin = Plainloom(n_output_dims=2, **TINY_NETWORK, spatial_dims=config["spatial_dims"])
    twin.load_weights_from_flat_buffer(torch.cat(parts))
    coords = torch.rand(300, 3)
    with torch.no_grad():
        expected = twin(coords)[0].numpy()
    np.testing.assert_allclose(comp.model(coords)[0].numpy(), expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("norm_mode", [0, 1, 2])
def test_non_pixel_coordinates_are_refused(norm_mode):
    cube, nodata = smooth_cube(T=2, H=4, W=4)
    comp = loaded(KLVRCompressor(train_mode="native_cpu"), cube, nodata.copy(),
                  meta_for(2, 4, 4, 2))
    comp.prepare_training_data_optimized(norm_mode=norm_mode)
    with pytest.raises(ValueError, match=f"norm_mode=3.*norm_mode={norm_mode}"):
        comp.build_klvr_model(**TINY_NETWORK)


@pytest.mark.parametrize("network, message", [
    ({"temporal_mode": "latent", "code_hash_size": 8, "code_base_resolution": 4,
      "code_n_levels": 2, "code_per_level_scale": 2.0, "code_features_per_level": 2,
      "t1d_hash_size": 8, "t1d_base_resolution": 4, "t1d_n_levels": 2,
      "t1d_per_level_scale": 2.0, "t1d_features_per_level": 2}, "temporal_mode"),
    ({"enable_deformation": True}, "deformation"),
])
def test_models_outside_the_engine_profile_leave_no_network(network, message):
    cube, nodata = smooth_cube(T=2, H=4, W=4)
    comp = loaded(KLVRCompressor(train_mode="native_cpu"), cube, nodata.copy(),
                  meta_for(2, 4, 4, 2))
    comp.prepare_training_data_optimized()
    with pytest.raises(ValueError, match=message):
        comp.build_klvr_model(**TINY_NETWORK, **network)
    assert comp.model is None


def _initial_weights(chunk_name=None, seed=None):
    cube, nodata = smooth_cube(T=2, H=4, W=4)
    comp = loaded(KLVRCompressor(train_mode="native_cpu"), cube, nodata.copy(),
                  meta_for(2, 4, 4, 2))
    comp.chunk_name, comp.seed = chunk_name, seed
    comp.prepare_training_data_optimized()
    comp.build_klvr_model(**TINY_NETWORK)
    return comp.model.trainer.weights()


def test_a_chunk_is_seeded_from_its_place_in_the_grid():
    places = ["t0000_y0000_x0000", "t0000_y0000_x0001", "t0000_y0001_x0000", "t0001_y0000_x0000"]
    first = [_initial_weights(name) for name in places]
    assert all(not np.array_equal(a, b) for i, a in enumerate(first) for b in first[i + 1:])
    np.testing.assert_array_equal(_initial_weights(places[1]), first[1])  # in every run
    default = _initial_weights(seed=compressor.DEFAULT_SEED)
    # a name that names no chunk, and a seed given, leave the place out
    for name, seed in [(None, None), ("cube", None), (places[1], compressor.DEFAULT_SEED)]:
        np.testing.assert_array_equal(_initial_weights(name, seed), default)
    # the seed the tiled encoder's containers have been written with
    assert compressor.chunk_seed("t0001_y0002_x0003") == 3780905971844226772


# --- the native run -------------------------------------------------------------------------


def test_native_fit_lowers_the_error_like_the_torch_run(few_steps):
    torch.manual_seed(0)  # the native run's initial weights and passes are drawn from it
    cube, nodata = smooth_cube()
    comp = native(cube, nodata)
    untrained = model_rmse(comp)
    assert comp.fit(epochs=4, batch_size=512, lr=0.01) is True
    trained = model_rmse(comp)

    peer = prepared_compressor(np.nan_to_num(cube), nodata=nodata)
    peer.build_klvr_model(**TINY_NETWORK)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # batches this small only wait on a loaded machine's other threads
    try:
        peer.fit(epochs=4, batch_size=512, lr=0.01)
    finally:
        torch.set_num_threads(threads)
    reference = model_rmse(peer)
    for before, after, ref in zip(untrained, trained, reference):
        assert after < 0.2 * before
        assert after < 2.0 * ref


@pytest.mark.parametrize("lr, total", [(0.01, 37), (0.001, 5), (0.00005, 12)])
def test_the_native_rate_follows_the_torch_runs_cosine_schedule(lr, total):
    optimiser = torch.optim.Adam([torch.nn.Parameter(torch.zeros(1))], lr=lr)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimiser, T_max=total,
                                                          eta_min=_fitloop._ETA_MIN)
    for step in range(total + 1):
        assert _fitloop.cosine_rate(lr, step, total) == pytest.approx(
            optimiser.param_groups[0]["lr"], rel=1e-9, abs=1e-12)
        optimiser.step()
        schedule.step()


def steps_taken(comp, **fit_kw):
    comp.fit(**fit_kw)
    return comp.model.trainer.step


def test_the_step_budget_is_the_torch_runs(few_steps):
    comp = native()
    n_valid = int(comp.cpu_mask.sum())
    plan = _fitloop.step_budget(n_valid, 512, 4, True, 0.5)
    # Every optimiser step is one engine update, importance corrections included.
    assert steps_taken(comp, epochs=4, batch_size=512, importance_sampling=True,
                       imp_warmup_frac=0.5) == plan.optimizer_steps
    assert plan.importance_extra_steps > 0
    comp = native()
    assert steps_taken(comp, epochs=4, batch_size=512) == plan.steps


def test_early_stop_ends_the_run_before_its_budget(few_steps):
    comp = native()
    full = _fitloop.step_budget(int(comp.cpu_mask.sum()), 512, 40, False, 0.5).steps
    taken = steps_taken(comp, epochs=40, batch_size=512, lr=1e-9, early_stop=True,
                        early_stop_warmup_epochs=1, early_stop_patience=2)
    assert 0 < taken < full


def test_a_differing_hash_rate_is_noted_and_ignored(few_steps, capsys):
    comp = native()
    comp.fit(epochs=1, batch_size=512, lr=0.01, lr_hash=0.005)
    comp.fit(epochs=1, batch_size=512, lr=0.01, lr_hash=0.01)
    out = capsys.readouterr().out
    assert out.count("Native mode: using one Adam learning rate (lr_hash ignored).") == 1


def test_a_diverging_run_stops_at_its_first_non_finite_loss():
    comp = native(*smooth_cube(T=2, H=4, W=4))
    with pytest.raises(ValueError, match="the loss became non-finite"):
        comp.fit(epochs=1, batch_size=16, lr=1e38)
    assert comp.model.trainer.step < 10


def test_no_valid_pixel_trains_nothing():
    cube = np.full((2, 4, 4, 1), np.nan, np.float32)
    comp = native(cube, np.ones((2, 4, 4), bool))
    assert comp.fit(epochs=1, batch_size=64) is False
    assert comp.model.trainer.step == 0


def test_a_streamed_source_is_refused():
    comp = native(*smooth_cube(T=2, H=4, W=4))
    comp.streaming_source = object()
    with pytest.raises(NotImplementedError, match="streamed source"):
        comp.fit(epochs=1, batch_size=64)


@pytest.mark.parametrize("loss_type", ["MSE", "MSE_RRMSE", "MSE_LAI_FPAR", "S2_SR"])
def test_engine_loss_types_train(few_steps, loss_type):
    comp = native()
    assert comp.fit(epochs=1, batch_size=512, loss_type=loss_type) is True
    assert comp.model.trainer.step > 0


@pytest.mark.parametrize("loss_type", ["MSE_REL", "MSE_REL03", "MSE_REL_B3_03", "L1",
                                       "MSE_SAM"])
def test_other_loss_types_are_refused_naming_the_type(loss_type):
    comp = native(*smooth_cube(T=2, H=4, W=4))
    with pytest.raises(ValueError, match=f"loss_type '{loss_type}' cannot be trained by the "
                                         "native engine"):
        comp.fit(epochs=1, batch_size=64, loss_type=loss_type)
    assert comp.model.trainer.step == 0


@pytest.mark.parametrize("loss_type", ["MSE_RRMSE", "MSE_LAI_FPAR"])
def test_weighted_losses_equal_the_torch_losses(loss_type):
    """The engine's loss under the front's loss weights is the torch step's loss."""
    comp = native(*smooth_cube(T=3, H=8, W=8))
    trainer = comp.model.trainer
    trainer.set_loss_weights(compressor._loss_weights(comp, loss_type, 2, False))
    rows = torch.nonzero(comp.cpu_mask).reshape(-1)[:200]
    coords = torch.cat([comp.xyz_cache[rows % 64], comp.time_lut[rows // 64][:, None]], 1)
    targets = comp.cpu_values[rows].float()
    fs = _fitloop.FitState(comp)
    if loss_type == "MSE_RRMSE":
        fs.rrmse_loss_weights, _ = _fitloop.band_power_weights(comp, False)
    _fitloop.make_losses(fs, loss_type)
    preds = comp.model(coords)[0]
    expected = float(fs.compute_loss(preds, targets, 0))
    assert trainer.mse_loss(coords.numpy(), targets.numpy()) == pytest.approx(expected, rel=1e-4)


def test_lai_fpar_needs_two_outputs():
    cube = np.random.default_rng(0).uniform(0, 1, (2, 4, 4, 1)).astype(np.float32)
    comp = native(cube)
    with pytest.raises(ValueError, match="'MSE_LAI_FPAR' needs two outputs"):
        comp.fit(epochs=1, batch_size=64, loss_type="MSE_LAI_FPAR")


# --- from a cube to a container the reader decodes ----------------------------------------


# `unit` and `offset` map the cube's values (about -100 to 100) to physical ones.
@pytest.mark.parametrize("frames, block_size, train_dtype, network, unit, offset, threshold", [
    (6, (1, 1), "auto", {}, 1.0, 0.0, 0.5),
    (6, (2, 2), "float32", {}, 1.0, 0.0, 0.5),
    (1, (1, 1), "auto", {"disable_temporal": True}, 1.0, 0.0, 0.5),  # a one-frame chunk
    (6, (2, 2), "auto", {}, 1.0, 300.0, 0.01),  # far finer than float16 steps there
    # a span of 0.002: the normalisation's epsilon alone is half the threshold
    (6, (1, 1), "auto", {}, 1e-5, 0.0, 2e-6),
])
def test_native_chunk_blob_reads_back_within_the_residual_threshold(tmp_path, frames,
                                                                    block_size, train_dtype,
                                                                    network, unit, offset,
                                                                    threshold):
    from klvrkit.reader.reader import KLVRReader

    cube, nodata = smooth_cube(T=frames)
    cube = cube * np.float32(unit) + np.float32(offset)
    comp = native(cube, nodata, train_mode="native_wgpu", block_size=block_size,
                  train_dtype=train_dtype, **network)
    comp.fit(epochs=5, batch_size=512, lr=0.01, lr_hash=0.005, early_stop=True,
             importance_sampling=True)
    blob_path = tmp_path / "parts" / "t0000_y0000_x0000.klvrc"
    meta, chunk_meta, size = comp.save_chunk_blob(str(blob_path), mask_mode="dynamic",
                                                  save_residuals=True,
                                                  residual_threshold=threshold)
    blob = blob_path.read_bytes()
    assert size == len(blob)
    sections = read_chunk_bytes(blob)
    assert sections.chunk_meta.has_residuals
    assert sections.chunk_meta.model_config["train_mode"] == "native_wgpu"
    assert sections.chunk_meta.extras["quality_metrics"]["source"] == "residual"
    container = tmp_path / "one.klvr"
    comp._write_v09_container(str(container), meta, blob)

    reader = KLVRReader(mode="native_cpu")
    reader.load(str(container))
    T, H, W, _ = cube.shape
    for t in range(T):
        frame = np.asarray(reader.reconstruct_single_frame(t))
        assert np.isnan(frame[nodata[t]]).all()
        valid = ~nodata[t]
        # the track bounds the error against the input; float32 arithmetic may add a step
        slack = 2.0 * float(np.spacing(np.float32(np.nanmax(np.abs(cube)))))
        assert np.abs(frame[valid] - cube[t][valid]).max() <= threshold + slack


def test_the_tiled_encoders_chunk_calls(tmp_path, few_steps):
    """One chunk driven as the tiled encoder drives its compressor, with its default options."""
    from datetime import datetime, timedelta

    cube, nodata = smooth_cube(T=3, H=12, W=12)
    start = datetime(2021, 3, 1)
    comp = KLVRCompressor(train_dtype="auto", train_mode="native_wgpu", global_start_date=start,
                          global_end_date=start + timedelta(days=2))
    assert comp.train_backend == "native"
    comp.volume, comp.nodata_mask_vol = cube, nodata
    comp.trans_matrix = None
    comp.meta_info = dict(meta_for(3, 12, 12, 2), data_scale=1.0)
    comp.prepare_training_data_optimized(use_log=False, norm_mode=3, force_zero_training=False,
                                         block_size=(1, 1))
    comp.build_klvr_model(block_size=(1, 1), **TINY_NETWORK)
    comp.fit(epochs=2, lr=0.01, lr_hash=0.01, batch_size=524288, loss_type="MSE",
             force_zero_training=False, early_stop=True, early_stop_patience=8,
             early_stop_min_delta_rel=0.005, early_stop_warmup_epochs=20,
             early_stop_ema_alpha=0.3, importance_sampling=False, imp_warmup_frac=0.4,
             imp_alpha=0.5, imp_refresh_epochs=3)
    blob_path = tmp_path / "t0000_y0000_x0000.klvrc"
    comp.save_chunk_blob(filename=str(blob_path), quantization_bit=16, mask_mode="static",
                         save_residuals=True, residual_threshold=0.5, residual_dtype="int16")
    cm = read_chunk_bytes(blob_path.read_bytes()).chunk_meta
    assert cm.train_time_range.n_frames == 3
    assert all(band["max"] <= 0.5 for band in cm.extras["quality_metrics"]["bands"])
