"""Decode speed of the native engine against Plainloom (PyTorch, no_grad) in one run.

Prints points per second for a batch of points and a 1024 x 1024 window, their ratio, the
same single-threaded (a child process pinned to one CPU), and the engine's share of this
machine's float32 compute-bound limit for the model's MLP multiply-adds (compute_limit.py: an
unpinned BLAS product checked against float64, and the engine's peak FMA kernel). The limit is
read between the engine's rounds, and each round's share is taken against the readings on
either side of it; the share printed is the median of the rounds. It reports; it does not assert.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import compute_limit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

MODELS = {
    "representative": dict(
        n_output_dims=6, xy_hash_size=19, xy_base_resolution=16, xy_n_levels=16,
        xy_per_level_scale=1.5, xy_features_per_level=2, t_hash_size=17, t_base_resolution=8,
        t_n_levels=8, t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
        decoder_hidden=64, n_hidden_layers=2),
}
MODELS["features4_block2x2"] = dict(MODELS["representative"], xy_features_per_level=4,
                                    t_features_per_level=4, block_size=(2, 2))
N_POINTS = 262144
WINDOW = 1024
# Engine rounds per model, each between two readings of the limit (one thread: about 3 s each).
ROUNDS, ROUNDS_SINGLE = 5, 2


def build(name):
    import torch
    from klvrkit import _native
    from klvrkit.models.Plainloom import Plainloom

    torch.manual_seed(0)
    model = Plainloom(**MODELS[name]).eval()
    components, _ = model.export_weight_components()
    rng = np.random.default_rng(0)
    parts = [rng.uniform(-1, 1, c.numel()) for c in components[:-1]]
    parts.append(rng.normal(0, 0.2, components[-1].numel()))
    flat = np.concatenate(parts).astype(np.float32)
    model.load_weights_from_flat_buffer(torch.from_numpy(flat))
    config = dict(model.config_params, type="Loomfield", norm_mode=3)
    engine = _native.NativeDecoder(json.dumps(config))
    engine.load_weights(flat)
    return model, engine


def mlp_macs(model) -> int:
    """Multiply-adds per point of the decoder as stored (padded input, unpadded output)."""
    return sum(layer.in_features * layer.out_features
               for layer in model.decoder if hasattr(layer, "in_features"))


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def window_coords(n_side):
    k = np.arange(n_side * n_side)
    x = np.clip((k % n_side + 0.5) / n_side, 0, 1)
    y = np.clip((k // n_side + 0.5) / n_side, 0, 1)
    return np.stack([x, y, np.full(k.size, 0.5)], 1).astype(np.float32)


def torch_forward(model, coords, batch=N_POINTS):
    import torch
    with torch.no_grad():
        for s in range(0, len(coords), batch):
            model(torch.from_numpy(coords[s:s + batch]))


def measure(name, repeat, rounds, probe):
    """Engine rates per round (fastest of `repeat` calls each) with the limit read around every
    round, and PyTorch's rates."""
    model, engine = build(name)
    coords = np.random.default_rng(1).random((N_POINTS, 3)).astype(np.float32)
    wcoords = window_coords(WINDOW)
    engine.forward(coords[:4096])
    torch_forward(model, coords[:4096])
    points, window = [], []
    readings = [probe.measure()]
    for _ in range(rounds):
        points.append(N_POINTS / best(lambda: engine.forward(coords), repeat))
        window.append(WINDOW * WINDOW / best(
            lambda: engine.forward_window(0, 0, WINDOW, WINDOW, WINDOW, WINDOW * WINDOW, 0.5), repeat))
        readings.append(probe.measure())
    return {
        "engine_points": points,
        "engine_window": window,
        "readings": readings,
        "torch_points": N_POINTS / best(lambda: torch_forward(model, coords), max(1, repeat // 2)),
        "torch_window": WINDOW * WINDOW / best(lambda: torch_forward(model, wcoords), 1),
        "macs": mlp_macs(model),
    }


def child(args):
    import torch
    torch.set_num_threads(1 if args.single else os.cpu_count())
    # the probe is this process's child: one CPU here is one CPU there
    with compute_limit.Probe(args.single) as probe:
        result = {name: measure(name, args.repeat, args.rounds, probe) for name in MODELS}
    print(json.dumps(result))


def run(single, repeat, rounds):
    cmd = [sys.executable, __file__, "--child", "--repeat", str(repeat), "--rounds", str(rounds)]
    preexec = None
    if single:
        cmd.append("--single")
        # oneTBB sizes its pool from the process affinity mask: one CPU means one thread
        preexec = lambda: os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})  # noqa
    res = subprocess.run(cmd, check=True, capture_output=True, text=True, preexec_fn=preexec)
    return json.loads(res.stdout.strip().splitlines()[-1])


def report(title, result):
    from klvrkit import _native
    readings = [r for name in MODELS for r in result[name]["readings"]]
    print(f"== {title}: MLP kernel {_native.MLP_KERNEL}, {compute_limit.describe_readings(readings)}")
    for name in MODELS:
        r = result[name]
        for kind in ("points", "window"):
            rates, t = r[f"engine_{kind}"], r[f"torch_{kind}"]
            e = max(rates)
            paired = compute_limit.paired_shares([x * 2 * r["macs"] for x in rates], r["readings"])
            print(f"  {name:20s} {kind:6s} engine {e / 1e6:8.2f} Mpt/s  plainloom "
                  f"{t / 1e6:7.3f} Mpt/s  ratio {e / t:7.1f}x  MLP {r['macs']} MAC/pt  "
                  f"{compute_limit.describe_paired(paired)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--single", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=ROUNDS, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args)
    print(f"batch {N_POINTS} points, window {WINDOW}x{WINDOW}, {os.cpu_count()} CPUs")
    report("all threads", run(False, args.repeat, ROUNDS))
    report("one thread", run(True, max(1, args.repeat // 2), ROUNDS_SINGLE))


if __name__ == "__main__":
    main()
