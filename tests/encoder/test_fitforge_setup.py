"""Encoder module set-up, training-mode resolution and compressor construction."""

import inspect
import json
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
import torch

from childenv import child_env
from fitforge_cases import CpuCompressor, resolve_on_cpu
from klvrkit.encoder import fitforge
from klvrkit.encoder.fitforge import KLVRCompressor
from klvrkit.encoder.loaders import KLVRDatasetLoader

NAMESPACE = [
    "os", "torch", "np", "tqdm", "json", "struct", "gc", "nn", "Loomfield", "Plainloom",
    "KLVRDatasetLoader", "fast_compress", "fast_decompress", "normalize_time", "_Path",
    "_has_tinycudann", "_resolve_train_mode", "KLVRCompressor",
]

OPERATIONS = [
    ("__init__", "(self, train_dtype='auto', global_start_date=None, global_end_date=None, "
                 "train_mode='tcnn_cuda')"),
    ("_resolve_mode", "(train_mode)"),
    ("load_dataset_folder", "(self, folder_path, mode='standard', tile_name=None, "
                            "expected_bands=1, scale_factor=0.1, valid_range=None, "
                            "p99_removal=False, year_range=None)"),
    ("load_dataset_zarr", "(self, zarr_path, variable=None, scale_factor=None, valid_range=None)"),
    ("load_dataset_zarr_streaming", "(self, zarr_path, variable=None, scale_factor=None, "
                                    "valid_range=None)"),
    ("prepare_training_data_optimized", "(self, use_log=False, norm_mode=3, "
                                        "force_zero_training=False, block_size=(1, 1))"),
    ("_apply_block_reshape", "(self, block_size)"),
    ("build_klvr_model", "(self, xy_hash_size, xy_base_resolution, xy_n_levels, "
                         "xy_per_level_scale, xy_features_per_level, t_hash_size, "
                         "t_base_resolution, t_n_levels, t_per_level_scale, t_features_per_level, "
                         "spatial_scale, decoder_hidden, n_hidden_layers, enable_deformation=False, "
                         "ref_t_for_deformation=-1.0, disable_temporal=False, block_size=(1, 1), "
                         "temporal_mode='hash3d', code_hash_size=None, code_base_resolution=None, "
                         "code_n_levels=None, code_per_level_scale=None, "
                         "code_features_per_level=None, t1d_hash_size=None, "
                         "t1d_base_resolution=None, t1d_n_levels=None, t1d_per_level_scale=None, "
                         "t1d_features_per_level=None)"),
    ("_make_network", "(self, **settings)"),
    ("_importance_weights", "(self, valid_pos_gpu, values, xyz, time_lut, spatial_size, batch, "
                            "alpha)"),
    ("_trainable_params", "(module)"),
    ("_split_optimizer_params", "(self)"),
    ("fit", "(self, epochs=100, batch_size=524288, lr=0.01, lr_hash=None, loss_type='MSE', "
            "force_zero_training=False, early_stop=False, early_stop_patience=8, "
            "early_stop_min_delta_rel=0.005, early_stop_warmup_epochs=20, "
            "early_stop_ema_alpha=0.3, importance_sampling=False, imp_warmup_frac=0.5, "
            "imp_alpha=1.0, imp_refresh_epochs=3)"),
    ("_run_fit", "(self, opts)"),
    ("compute_residuals", "(self, threshold=0.005, batch_size=1048576, quantize='int8')"),
    ("_finalize_metrics", "(self, m_sse, m_sae, m_max, m_n, n_bands, source)"),
    ("compute_quality_metrics", "(self, n_frames=24, batch_size=1048576)"),
    ("save_klvr", "(self, filename, quantization_bit=16, mask_mode='static', "
                  "save_residuals=False, residual_threshold=0.005, residual_dtype='int16')"),
    ("save_chunk_blob", "(self, filename, quantization_bit=16, mask_mode='static', "
                        "save_residuals=False, residual_threshold=0.005, residual_dtype='int16')"),
    ("_build_v09_artifacts", "(self, *, quantization_bit, mask_mode, save_residuals=False, "
                             "residual_threshold=0.005, residual_dtype='int16')"),
    ("_build_weights_bytes", "(self, quantization_bit)"),
    ("_build_mask_bytes", "(self, mask_mode, N, H, W)"),
    ("_build_residual_bytes", "(self, T_, H_, W_, C_, *, residual_threshold, residual_dtype)"),
    ("_build_outer_meta", "(self, pixel_shape)"),
    ("_build_chunk_meta", "(self, quant_info_dict, *, has_residuals, residual_info_dict)"),
    ("_write_v09_container", "(self, filename, meta_obj, chunk_blob)"),
]


# --- module set-up ---------------------------------------------------------------------------


def test_namespace_holds_exactly_the_bindings_in_order():
    names = [k for k in vars(fitforge) if not k.startswith("__")]
    assert names == NAMESPACE
    assert fitforge.nn is torch.nn and fitforge.KLVRDatasetLoader is KLVRDatasetLoader
    assert not hasattr(fitforge, "__all__")


def test_docstrings():
    assert fitforge.__doc__.startswith(
        "KLVR Compressor - Main compression engine for geospatial time-series data."
    )
    assert "KLVRCompressor" in fitforge.__doc__
    assert inspect.getdoc(KLVRCompressor).splitlines() == [
        "Main compressor for geospatial time-series data.",
        "Handles data loading, model training, and model saving.",
        "Supports multiple data modes: standard, HiGLASS, HiGLASS LAI/FPAR.",
    ]


def test_class_members_are_the_operations_in_order():
    members = [k for k in vars(KLVRCompressor) if k not in (
        "__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")]
    assert members == [name for name, _ in OPERATIONS]
    assert KLVRCompressor.__bases__ == (object,)
    assert isinstance(vars(KLVRCompressor)["_trainable_params"], staticmethod)
    # gradient recording off: the operation is wrapped once, at class creation
    assert hasattr(vars(KLVRCompressor)["_importance_weights"], "__wrapped__")


@pytest.mark.parametrize("name, signature", OPERATIONS, ids=[n for n, _ in OPERATIONS])
def test_operation_parameters_and_defaults(name, signature):
    assert str(inspect.signature(getattr(KLVRCompressor, name))) == signature


def test_mode_resolution_signature():
    assert str(inspect.signature(fitforge._resolve_train_mode)) == "(train_mode='tcnn_cuda')"
    assert str(inspect.signature(fitforge._has_tinycudann)) == "()"


IMPORT_SCRIPT = textwrap.dedent("""
    import importlib, json, os, sys
    os.environ["KMP_DUPLICATE_LIB_OK"] = "FALSE"
    import klvrkit.encoder.fitforge
    out = {"clean": ["ok", os.environ["KMP_DUPLICATE_LIB_OK"]],
           "lazy": [m for m in ("rasterio", "xarray", "psutil", "tinycudann", "zarr")
                    if m in sys.modules]}
    for blocked in ("tinycudann", "torch", "numpy", "tqdm", "klvrkit.encoder.loaders"):
        os.environ["KMP_DUPLICATE_LIB_OK"] = "FALSE"
        saved = sys.modules.get(blocked)
        sys.modules[blocked] = None
        sys.modules.pop("klvrkit.encoder.fitforge", None)
        try:
            importlib.import_module("klvrkit.encoder.fitforge")
            outcome = "ok"
        except ImportError:
            outcome = "ImportError"
        finally:
            if saved is None:
                sys.modules.pop(blocked, None)
            else:
                sys.modules[blocked] = saved
        out[blocked] = [outcome, os.environ["KMP_DUPLICATE_LIB_OK"]]
    print(json.dumps(out))
""")


def test_import_sets_the_environment_and_fails_only_on_required_modules():
    run = subprocess.run([sys.executable, "-c", IMPORT_SCRIPT], capture_output=True, text=True,
                         env=child_env(), timeout=120)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.strip().splitlines()[-1])
    assert out.pop("lazy") == []
    assert out == {
        "clean": ["ok", "TRUE"],
        "tinycudann": ["ok", "TRUE"],
        "torch": ["ImportError", "TRUE"],
        "numpy": ["ImportError", "TRUE"],
        "tqdm": ["ImportError", "TRUE"],
        "klvrkit.encoder.loaders": ["ImportError", "TRUE"],
    }


# --- tiny-cuda-nn probe and training mode ------------------------------------------------------


class _Finder:
    """Import hook for "tinycudann": a module, or the given error when it loads."""

    def __init__(self, error=None):
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name != "tinycudann":
            return None
        import importlib.util

        return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        if self.error is not None:
            raise self.error
        return types.ModuleType("tinycudann")

    def exec_module(self, module):
        pass


@pytest.fixture
def tcnn_hook(monkeypatch):
    saved = sys.modules.pop("tinycudann", None)

    def install(error=None):
        monkeypatch.setattr(sys, "meta_path", [_Finder(error)] + sys.meta_path)

    yield install
    sys.modules.pop("tinycudann", None)
    if saved is not None:
        sys.modules["tinycudann"] = saved


@pytest.mark.parametrize("error, present", [
    (None, True),
    (ImportError("no module"), False),
    (OSError("libcuda.so.1: cannot open shared object file"), False),
    (RuntimeError("CUDA driver version is insufficient"), False),
])
def test_tinycudann_probe(tcnn_hook, error, present):
    tcnn_hook(error)
    assert fitforge._has_tinycudann() is present


def test_tinycudann_probe_lets_interrupts_through(tcnn_hook):
    tcnn_hook(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        fitforge._has_tinycudann()


def test_tinycudann_probe_is_not_memoised(tcnn_hook, monkeypatch):
    tcnn_hook(ImportError("no module"))
    assert fitforge._has_tinycudann() is False
    monkeypatch.setattr(sys, "meta_path", [_Finder()] + sys.meta_path[1:])
    assert fitforge._has_tinycudann() is True


@pytest.fixture
def platform(monkeypatch):
    def set_(tcnn, cuda):
        monkeypatch.setattr(fitforge, "_has_tinycudann", lambda: tcnn)
        monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)

    return set_


@pytest.mark.parametrize("mode", [None, "", False, 0, "tcnn", "TCNN", "tcnn_cuda", "TCNN_Cuda"])
def test_accepted_modes_resolve_to_tcnn_cuda(platform, mode):
    platform(True, True)
    assert fitforge._resolve_train_mode(mode) == "tcnn_cuda"
    assert fitforge._resolve_train_mode() == "tcnn_cuda"


@pytest.mark.parametrize("mode", [" tcnn_cuda", "tcnn_cuda ", "native_wgpu", "tcnn_cpu", True, 1])
def test_other_modes_are_refused(platform, mode):
    platform(True, True)
    with pytest.raises(ValueError) as exc:
        fitforge._resolve_train_mode(mode)
    assert str(exc.value) == "fitforge only supports train_mode='tcnn_cuda'"


@pytest.mark.parametrize("tcnn, cuda, exc, message", [
    (False, False, ImportError,
     "train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as 'tinycudann'. "
     "Build/install tiny-cuda-nn for your CUDA/PyTorch environment first."),
    (False, True, ImportError, None),
    (True, False, RuntimeError, "train_mode='tcnn_cuda' requires torch.cuda.is_available()."),
])
def test_missing_library_then_device(platform, capsys, tcnn, cuda, exc, message):
    platform(tcnn, cuda)
    for call in (lambda: fitforge._resolve_train_mode("tcnn"), lambda: KLVRCompressor()):
        with pytest.raises(exc) as info:
            call()
        if message:
            assert str(info.value) == message
    assert capsys.readouterr().out == ""


def test_constructor_on_this_machine_refuses_before_printing(capsys):
    # no tiny-cuda-nn here: the library error comes first, whatever CUDA says
    with pytest.raises(ImportError, match="tinycudann"):
        KLVRCompressor()
    with pytest.raises(ValueError, match="tcnn_cuda"):
        KLVRCompressor(train_mode="native_cpu")
    assert capsys.readouterr().out == ""


# --- construction ----------------------------------------------------------------------------


@pytest.mark.parametrize("train_dtype, stored, amp_on_cuda, np_type, torch_type, nbytes, line", [
    ("auto", "float16", True, np.float16, torch.float16, 2, "Using Float16 (Mixed Precision) Mode."),
    ("float16", "float16", True, np.float16, torch.float16, 2,
     "Using Float16 (Mixed Precision) Mode."),
    ("float32", "float32", False, np.float32, torch.float32, 4,
     "Using Float32 (High Precision) Mode."),
    ("Float32", "Float32", True, np.float16, torch.float16, 2,
     "Using Float16 (Mixed Precision) Mode."),
    ("float64", "float64", True, np.float16, torch.float16, 2,
     "Using Float16 (Mixed Precision) Mode."),
    (None, None, True, np.float16, torch.float16, 2, "Using Float16 (Mixed Precision) Mode."),
])
def test_data_type_settings(platform, capsys, train_dtype, stored, amp_on_cuda, np_type,
                            torch_type, nbytes, line):
    platform(True, True)
    comp = KLVRCompressor(train_dtype)
    assert (comp.train_dtype_str, comp.use_amp, comp.dtype_np, comp.dtype_torch,
            comp.bytes_per_pixel) == (stored, amp_on_cuda, np_type, torch_type, nbytes)
    assert capsys.readouterr().out == f"{line}\nTraining mode: tcnn_cuda\n"
    assert comp.loader.dtype == np.dtype(np_type)
    # mixed precision follows the device: the CPU seam trains float16 without it
    assert CpuCompressor(train_dtype).use_amp is False


def test_state_after_construction(platform):
    platform(True, True)
    start, end = object(), "2021-01-01"
    comp = KLVRCompressor(global_start_date=start, global_end_date=end)
    assert (comp.train_mode, comp.train_backend, comp.device) == ("tcnn_cuda", "tcnn", "cuda")
    assert comp.global_start_date is start and comp.global_end_date is end
    assert comp.meta_info == {}
    for name in ("model", "time_lut", "xyz_cache", "cpu_values", "cpu_mask", "streaming_source"):
        assert getattr(comp, name) is None, name
    for name in ("volume", "nodata_mask_vol", "trans_matrix", "channel_ranges", "config",
                 "_block_mmap_path", "_quality_metrics_base", "_streaming_pool_data"):
        assert not hasattr(comp, name), name
    other = KLVRCompressor()
    assert other.meta_info is not comp.meta_info and other.loader is not comp.loader
    assert isinstance(comp.loader, KLVRDatasetLoader)


def test_arguments_by_position_and_keyword(platform):
    platform(True, True)
    comp = KLVRCompressor("float32", 1, 2, "TCNN")
    assert (comp.global_start_date, comp.global_end_date, comp.train_mode) == (1, 2, "tcnn_cuda")
    with pytest.raises(TypeError):
        KLVRCompressor("float32", 1, 2, "tcnn", 5)
    with pytest.raises(TypeError):
        KLVRCompressor(device="cpu")


def test_loader_failure_propagates_after_the_lines(platform, monkeypatch, capsys):
    platform(True, True)

    def broken(dtype):
        raise OSError("loader cannot start")

    monkeypatch.setattr(fitforge, "KLVRDatasetLoader", broken)
    with pytest.raises(OSError, match="loader cannot start"):
        KLVRCompressor()
    assert capsys.readouterr().out.endswith("Training mode: tcnn_cuda\n")


def test_cpu_seam_keeps_the_real_mode_checks():
    comp = CpuCompressor(train_mode="TCNN")
    assert (comp.train_mode, comp.train_backend, comp.device) == ("tcnn_cpu", "tcnn", "cpu")
    with pytest.raises(ValueError, match="only supports"):
        CpuCompressor(train_mode="native_wgpu")
    assert resolve_on_cpu(None) == "tcnn_cpu"
    # the seam is scoped to its constructor
    with pytest.raises(ImportError):
        KLVRCompressor()
