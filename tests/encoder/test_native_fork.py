"""The engine's trainer and decoder in a child forked while a thread trains: the trainer the
thread was in refuses, as its weights may be half-updated, and an idle decoder answers; no child
hangs. The scenario runs as this file's main, in a process of its own."""

import json
import os
import signal
import subprocess
import sys
import threading
import traceback

import numpy as np

CHILDREN = 20
CONFIG = json.dumps(dict(
    type="Loomfield", norm_mode=3, n_output_dims=3, xy_hash_size=12, xy_base_resolution=8,
    xy_n_levels=6, xy_per_level_scale=1.5, xy_features_per_level=2, t_hash_size=10,
    t_base_resolution=4, t_n_levels=3, t_per_level_scale=1.5, t_features_per_level=2,
    spatial_scale=1.0, decoder_hidden=32, n_hidden_layers=2))
REFUSAL = ("NativeTrainer was in use by another thread when the process forked; its weights may "
           "be half-updated")


OUTCOMES = ("refused", "answered")  # what a child may see, by its exit status


def forked(child) -> str:
    """child() in a forked child: the outcome it returns, "hang" or how else it ended."""
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)  # a hung child ends itself
        try:
            os._exit(OUTCOMES.index(child()))
        except BaseException:  # noqa: BLE001 - the exit status tells the parent
            traceback.print_exc()
            os._exit(len(OUTCOMES))
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM:
        return "hang"
    code = os.waitstatus_to_exitcode(status)
    return OUTCOMES[code] if 0 <= code < len(OUTCOMES) else f"status {code}"


def scenario(children: int) -> None:
    from klvrkit import _native

    rng = np.random.default_rng(5)
    trainer = _native.NativeTrainer(CONFIG)
    trainer.initialize_weights(1)
    decoder = _native.NativeDecoder(CONFIG)
    decoder.load_weights(trainer.weights())
    points = rng.random((8, 3), dtype=np.float32)
    want = decoder.forward(points)
    batch, targets = rng.random((2, 20000, 3), dtype=np.float32)

    def child():
        np.testing.assert_array_equal(decoder.forward(points), want)
        try:
            got = trainer.forward(points)
        except RuntimeError as e:
            assert str(e) == REFUSAL, e
            return "refused"
        check = _native.NativeDecoder(CONFIG)
        check.load_weights(trainer.weights())
        np.testing.assert_allclose(got, check.forward(points), rtol=1e-5, atol=1e-6)
        return "answered"

    stop = threading.Event()

    def train():
        while not stop.is_set():
            trainer.train_step(batch, targets, 1e-3)

    thread = threading.Thread(target=train)
    thread.start()
    seen = []
    try:
        while len(seen) < children and (not seen or seen[-1] in OUTCOMES):
            seen.append(forked(child))
    finally:
        stop.set()
        thread.join()
    print(" ".join(seen))


def test_a_child_forked_while_a_thread_trains_refuses_that_trainer_only():
    from childenv import child_env  # the tests' folder is no path of the scenario's process

    run = subprocess.run([sys.executable, __file__, str(CHILDREN)], env=child_env(),
                         capture_output=True, text=True, timeout=300)
    seen = run.stdout.split()
    assert run.returncode == 0 and len(seen) == CHILDREN, (run.stdout, run.stderr[-2000:])
    assert set(seen) <= set(OUTCOMES) and "refused" in seen, seen


if __name__ == "__main__":
    scenario(int(sys.argv[1]))
