"""Training speed of the native CPU trainer against Plainloom trained with torch.optim.Adam on
the CPU (all threads), in one process: samples per second (fastest step of several) of the engine's train_step (host
arrays) and train_step_from_pool (resident pool), PyTorch's step, their ratios, and the peak
memory growth of each (measured in fresh child processes) against the engine's budget of the
weights four times over (weights, gradients, two Adam moments) plus the batch buffers; the pool
step's share of this machine's float32 compute-bound limit (compute_limit.py) for the MLP's three
products per sample, the median of rounds that each sit between two readings of the limit, and
the phases of a profiled pool step. It reports; it does not assert.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time

import numpy as np

import compute_limit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

# The decoder benchmark's representative model.
MODEL = dict(
    n_output_dims=6, xy_hash_size=19, xy_base_resolution=16, xy_n_levels=16,
    xy_per_level_scale=1.5, xy_features_per_level=2, t_hash_size=17, t_base_resolution=8,
    t_n_levels=8, t_per_level_scale=1.5, t_features_per_level=2, spatial_scale=1.0,
    decoder_hidden=64, n_hidden_layers=2)
BATCHES = (65536, 262144)
# Pool-step rounds per batch size, each between two readings of the limit.
ROUNDS = 5
# A cube of frames x rows x cols pixels the batches are drawn from.
FRAMES, ROWS, COLS = 64, 512, 512
LR = 1e-3


def batch(rng, n):
    """Pixel-centre coordinates of random samples of the cube, and smooth targets."""
    index = rng.integers(0, FRAMES * ROWS * COLS, n).astype(np.uint32)
    frame, pixel = np.divmod(index, ROWS * COLS)
    row, col = np.divmod(pixel, COLS)
    coords = np.stack([(col + 0.5) / COLS, (row + 0.5) / ROWS, frame / (FRAMES - 1)], 1).astype(np.float32)
    targets = np.repeat(0.5 + 0.3 * np.sin(6 * coords[:, :1]) * coords[:, 2:3], 6, 1).astype(np.float32)
    return index, coords, targets


def engine_trainer():
    from klvrkit.encoder.learnbridge import NativeTrainer

    trainer = NativeTrainer(MODEL)
    trainer.initialize_weights(0)
    return trainer


def pool_data(rng):
    """A quarter of the cube's samples: their indices and targets."""
    index, _, targets = batch(rng, FRAMES * ROWS * COLS // 4)
    return index, targets


def add_pool(trainer, data):
    """A resident pool of `data` (float16 targets)."""
    times = np.linspace(0.0, 1.0, FRAMES, dtype=np.float32)
    trainer.append_indexed_training_pool(data[0], data[1], times, ROWS * COLS, COLS, "float16")


def torch_setup(n, rng):
    import torch

    from klvrkit.models.Plainloom import Plainloom

    torch.set_num_threads(os.cpu_count())
    torch.manual_seed(0)
    model = Plainloom(**MODEL)
    optimiser = torch.optim.Adam(model.parameters(), lr=LR)
    _, coords, targets = batch(rng, n)
    x, y = torch.from_numpy(coords), torch.from_numpy(targets)

    def step():
        optimiser.zero_grad(set_to_none=True)
        loss = torch.nn.functional.mse_loss(model(x)[0], y)
        loss.backward()
        optimiser.step()
        return float(loss)

    return step


def timed(step, repeats):
    """Seconds of the fastest of `repeats` steps: other load on the machine only slows steps."""
    step()  # warm-up: first-touch allocation, thread start-up
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        step()
        best = min(best, time.perf_counter() - start)
    return best


def run_case(kind, n, repeats):
    rng = np.random.default_rng(1)
    if kind == "torch":
        return timed(torch_setup(n, rng), repeats)
    trainer = engine_trainer()
    _, coords, targets = batch(rng, n)
    return timed(lambda: trainer.train_step(coords, targets, LR), repeats)


def pool_rounds(n, probe, rounds, repeats):
    """Seconds of the fastest pool step of each round, and the limit read around every round."""
    trainer = engine_trainer()
    add_pool(trainer, pool_data(np.random.default_rng(1)))
    trainer.train_step_from_pool(n, LR)  # warm-up: first-touch allocation, thread start-up
    seconds, readings = [], [probe.measure()]
    for _ in range(rounds):
        seconds.append(timed(lambda: trainer.train_step_from_pool(n, LR), repeats))
        readings.append(probe.measure())
    return seconds, readings


def child_peak(kind, n):
    """Peak RSS growth (bytes) of one case in a fresh process, from just before its trainer is built."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", kind, str(n)],
                         capture_output=True, text=True, check=True)
    return int(out.stdout.strip().splitlines()[-1])


def child(kind, n):
    import torch  # noqa: F401  (loaded before the baseline, as in the parent)

    from klvrkit.encoder import learnbridge  # noqa: F401

    rng = np.random.default_rng(1)
    _, coords, targets = batch(rng, n)
    data = pool_data(rng) if kind == "engine_pool" else None
    # The high-water mark is reset here: ru_maxrss would carry the parent's peak across exec.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = _status_kib("VmRSS")
    if kind == "torch":
        step = torch_setup(n, rng)
    else:
        trainer = engine_trainer()
        if kind == "engine_pool":
            add_pool(trainer, data)
            del data
            step = lambda: trainer.train_step_from_pool(n, LR)  # noqa: E731
        else:
            step = lambda: trainer.train_step(coords, targets, LR)  # noqa: E731
    for _ in range(2):
        step()
    print((_status_kib("VmHWM") - base) * 1024)


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def mlp_flops_per_sample() -> float:
    """FLOPs of the MLP's products per trained sample: the forward, the input gradient and the
    weight gradient each take one multiply-add per stored weight of a layer's used rows."""
    from klvrkit.models.Plainloom import Plainloom

    macs = sum(layer.in_features * layer.out_features
               for layer in Plainloom(**MODEL).decoder if hasattr(layer, "in_features"))
    return 3 * 2 * macs


def profile_pool(n, repeats):
    """Phases (ms) of the fastest of `repeats` profiled pool steps."""
    rng = np.random.default_rng(1)
    trainer = engine_trainer()
    add_pool(trainer, pool_data(rng))
    trainer.profile_train_step_from_pool(n, LR)
    runs = [trainer.profile_train_step_from_pool(n, LR) for _ in range(repeats)]
    return min(runs, key=lambda p: p["host_total_ms"])


def main():
    import torch

    probe = compute_limit.Probe()
    trainer = engine_trainer()
    weights_bytes = trainer.weight_count * 4
    print(f"model: {trainer.weight_count} weights ({weights_bytes / 2**20:.1f} MiB), "
          f"{os.cpu_count()} CPUs, torch {torch.__version__} with {os.cpu_count()} threads")
    print(f"{'batch':>8} {'engine step':>14} {'engine pool':>14} {'PyTorch':>12} "
          f"{'step/torch':>11} {'pool/torch':>11}")
    pool = {}
    for n in BATCHES:
        torch_s = run_case("torch", n, 3)
        step_s = run_case("engine_step", n, 8)
        pool[n] = pool_rounds(n, probe, ROUNDS, 3)
        pool_s = min(pool[n][0])
        print(f"{n:>8} {n / step_s / 1e6:>10.2f} M/s {n / pool_s / 1e6:>10.2f} M/s "
              f"{n / torch_s / 1e6:>8.3f} M/s {torch_s / step_s:>10.1f}x {torch_s / pool_s:>10.1f}x")
    probe.close()
    phases = profile_pool(BATCHES[0], 6)
    flops = mlp_flops_per_sample()
    readings = [r for n in BATCHES for r in pool[n][1]]
    print(f"{compute_limit.describe_readings(readings)}; the MLP's three products take "
          f"{flops:.0f} FLOP per sample")
    for n, (seconds, around) in pool.items():
        paired = compute_limit.paired_shares([n / s * flops for s in seconds], around)
        print(f"{n:>8} engine pool {n / min(seconds) / 1e6:6.2f} M samples/s (fastest round; rounds "
              f"{n / max(seconds) / 1e6:.2f}-{n / min(seconds) / 1e6:.2f})  {compute_limit.describe_paired(paired)}")
    print(f"phases of a profiled pool step at batch {BATCHES[0]} (ms; Adam runs after the pass and the "
          "batch is drawn in the step here; otherwise both overlap the grid scatter, the draws being "
          "the next step's):")
    print("  " + "  ".join(f"{k.removesuffix('_ms')} {v:.2f}" for k, v in phases.items() if k != "loss"))
    pool_bytes = FRAMES * ROWS * COLS // 4 * (4 + 6 * 2)
    four = 4 * weights_bytes
    print(f"peak memory growth over two steps, fresh process (4 x weights = {four / 2**20:.1f} MiB; "
          f"the pool case also holds its {pool_bytes / 2**20:.0f} MiB pool):")
    for n in BATCHES:
        step_peak = child_peak("engine_step", n)
        pool_peak = child_peak("engine_pool", n) - pool_bytes
        torch_peak = child_peak("torch", n)
        print(f"{n:>8} engine step {step_peak / 2**20:7.1f} MiB ({(step_peak - four) / n:5.0f} B/sample over 4 x "
              f"weights)  engine pool {pool_peak / 2**20:7.1f} MiB ({(pool_peak - four) / n:5.0f} B/sample)  "
              f"PyTorch {torch_peak / 2**20:8.1f} MiB  (PyTorch/engine {torch_peak / step_peak:.1f}x)")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
