"""Child side of the process tests of the dataset's locks: what runs here exits, forks, takes
signals or may be killed. ``lock_child.py NAME [CONTAINER]`` runs one scenario and prints what
it saw, one ``key value`` pair a line; the parent test judges it, and a kill shows as the exit
status."""

from __future__ import annotations

import ctypes
import json
import os
import signal
import sys
import threading
import time
import traceback

import numpy as np

HOLD = 10.0  # how long a holder keeps a lock, far past any wait the parent allows
FORKS = 20  # children of the fork scenario
INTERRUPTS = 1000  # interrupts of the interrupt scenario


def say(key, value) -> None:
    os.write(1, f"{key} {value}\n".encode())


def open_dataset(path, **kwargs):
    from klvrkit.dataset.dataset import KLVRDataset

    return KLVRDataset(path, mode="native_cpu", **kwargs)


def holding(lock, *, seconds=HOLD, release=None):
    """A daemon thread holding `lock` until `release` is set or `seconds` pass; returns once
    it holds it."""
    inside = threading.Event()
    release = release or threading.Event()

    def hold():
        with lock:
            inside.set()
            release.wait(seconds)

    threading.Thread(target=hold, daemon=True).start()
    inside.wait(10)


def every_series(ds) -> np.ndarray:
    return np.stack([ds.series((r, c)) for r in range(ds.height) for c in range(ds.width)])


def hammering(ds, n=8, counts=None):
    """n daemon threads reading `ds` back to back, each at its own pixel; `counts[k]` counts
    thread k's reads."""
    tr = ds._meta.transform
    counts = [0] * n if counts is None else counts

    def work(k):
        r, c = k % ds.height, k % ds.width
        point = np.array([[tr.c + tr.a * (c + 0.5), tr.f + tr.e * (r + 0.5)]])
        while True:
            ds.series((r, c))
            ds.query(points=point, time=k % ds.n_timestamps)
            counts[k] += 1

    for k in range(n):
        threading.Thread(target=work, args=(k,), daemon=True).start()
    time.sleep(0.3)
    return counts


# ---- exit ------------------------------------------------------------------------------

def every_read(path):
    """(name, read(k)) of every kind of read and load, each kind on objects of its own that
    load chunks all the time: a dataset keeping one chunk reader, a reader loaded afresh, a
    collection keeping no model."""
    from klvrkit.dataset.collection import KLVRCollection
    from klvrkit.models import layout
    from klvrkit.reader.preparation import prepare_chunk
    from klvrkit.reader.reader import KLVRReader
    from klvrkit.viewer.tilefacade import MultiChunkReaderShim

    def dataset():
        return open_dataset(path, max_cached_readers=1)

    frame, window, series, points, prefetch, facade = (dataset() for _ in range(6))
    n_t, h, w = frame.n_timestamps, frame.height, frame.width
    tr = frame._meta.transform
    xy = np.array([[tr.c + tr.a * (c + 0.5), tr.f + tr.e * (r + 0.5)]
                   for r, c in [(1, 1), (h - 2, w - 2), (h // 2, w // 2)]])
    shim = MultiChunkReaderShim(facade)
    blob = frame._container.read_chunk(frame.manifest.chunks[0].file)
    collection = KLVRCollection(mode="native_cpu", cache_limit=1, workers=1)
    collection.add(path)

    def loaded():
        reader = KLVRReader("native_cpu")
        reader.load(path)
        return reader

    def reader_queries(k):
        reader = loaded()
        reader.reconstruct_window(k % n_t, 0, 0, 4, 4)
        reader.reconstruct_pixel_series(1, 1)
        reader.reconstruct_points([1, 2], [2, 1], t_idx=k % n_t)
        reader.reconstruct_point_series([1, 2], [2, 1])

    configs = [dict(frame._container.peek_chunk_meta(e.file).model_config)
               for e in frame.manifest.chunks]

    def layouts(k):
        # the layouts a chunk load asks the core for, also on their own: a small part of a load
        layout.describe(configs[k % len(configs)])
        layout.profile_problems(configs[k % len(configs)])
        layout.grid_layout(2, 4, 2, 10, 8, 2.0)
        layout.mlp_layout(12, 16, 2, 1)

    def mask_residual_reads(k):
        reader = loaded()
        reader.get_mask(k % n_t)
        reader.get_mask_points(k % n_t, [0, 1], [1, 0])
        reader.get_point_mask_series([0, 1], [1, 0])
        reader.get_residual(k % n_t)
        reader._residual_backend.get_pixel_series_many([0, 1], [1, 0])
        reader._residual_backend.get_points(k % n_t, [0, 1], [1, 0])

    return [
        ("frame", lambda k: frame.read(k % n_t)),
        ("window", lambda k: window.read(k % n_t, window=(1, 2, h - 3, w - 4))),
        ("series", lambda k: series.series((k % h, k % w))),
        ("points", lambda k: points.query(points=xy, time=k % n_t)),
        ("prefetch", lambda k: (prefetch.prefetch(bbox=collection.bounds, time=k % n_t),
                                prefetch.prefetch(points=xy[k % 3:k % 3 + 1], time=0))),
        ("prepare", lambda k: prepare_chunk(blob, 1 << 30, quantized=bool(k % 2))),
        ("facade", lambda k: shim.reconstruct_window(t_idx=k % n_t, height=h, width=w)),
        ("reader", reader_queries),
        ("mask_residual", mask_residual_reads),
        ("collection", lambda k: collection.query(points=xy, time=k % n_t)),
        ("layout", layouts),
    ]


def exit_dataset(path):
    """Daemon threads inside every kind of read and load when the main thread ends, which it
    does once each kind has read twice; says how many reads each kind made and what a read
    raised."""
    reads = every_read(path)
    counts, errors = [0] * len(reads), []
    twice = [threading.Event() for _ in reads]

    def work(k, read):
        while True:
            try:
                read(counts[k])
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(f"{reads[k][0]}: {e!r}")
            counts[k] += 1
            if counts[k] == 2:
                twice[k].set()

    for k, (_, read) in enumerate(reads):
        threading.Thread(target=work, args=(k, read), daemon=True).start()
    for done in twice:
        done.wait()
    say("reads", " ".join(f"{name}={n}" for (name, _), n in zip(reads, counts)))
    say("errors", errors[:1] or "none")
    say("exiting", 1)


# ---- fork ------------------------------------------------------------------------------

def forked(child, timeout=10.0) -> str:
    """Runs `child()` in a forked child; its exit: "ok", "hang" or "status N"."""
    pid = os.fork()
    if pid == 0:
        signal.alarm(int(timeout))  # a hung child ends itself
        try:
            child()
            os._exit(0)
        except BaseException:  # noqa: BLE001 - the exit status tells the parent
            traceback.print_exc()
            os._exit(3)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM:
        return "hang"
    return "ok" if os.waitstatus_to_exitcode(status) == 0 else f"status {status}"


def fork_held(path):
    """A fork while one thread holds the dataset's lock for good and another waits for it:
    the child reads."""
    ds = open_dataset(path)
    want = every_series(ds)
    holding(ds._lock)
    threading.Thread(target=lambda: ds.series((0, 0)), daemon=True).start()
    time.sleep(0.05)
    say("child", forked(lambda: np.testing.assert_array_equal(every_series(ds), want)))


def fork_dataset(path):
    """Forks while threads read a dataset that keeps one chunk reader, so that they load
    chunks all the time; each child reads every pixel's series once. A child forked while the
    engine's worker threads work or settle hangs in its first parallel loop, one child in a
    hundred or so, hence many children."""
    ds = open_dataset(path, max_cached_readers=1)
    want = every_series(ds)
    hammering(ds)

    def child():
        np.testing.assert_array_equal(every_series(ds), want)

    say("children", " ".join(forked(child) for _ in range(FORKS)))


def fork_loading(_):
    """A fork while a thread loads a chunk reader that never finishes loading: the child
    leases the same reader and gets a load of its own."""
    from klvrkit.dataset.cache import ChunkReaderPool

    pool, started, never = ChunkReaderPool(None), threading.Event(), threading.Event()

    def stuck():
        started.set()
        never.wait()
        return "parent's"

    def lease():
        pool.lease("s", ("a",), stuck, lambda reader: None)

    threading.Thread(target=lease, daemon=True).start()
    started.wait(10)

    def child():
        reader = pool.lease("s", ("a",), lambda: "child's", lambda reader: reader)
        assert reader == "child's", reader

    say("child", forked(child))


def fork_residuals(path):
    """Forks while a thread reads residual frames from a standalone reader, back to back; each
    child reads every residual frame itself."""
    from klvrkit.reader.reader import KLVRReader

    reader = KLVRReader("native_cpu")
    reader.load(path)
    frames = range(reader.dataset_meta["shape"][0])
    want = [reader.get_residual(t) for t in frames]

    def work():
        while True:
            for t in frames:
                reader.get_residual(t)

    threading.Thread(target=work, daemon=True).start()
    time.sleep(0.05)

    def child():
        for t in frames:
            np.testing.assert_array_equal(reader.get_residual(t), want[t])

    say("children", " ".join(forked(child, timeout=3) for _ in range(FORKS)))


def _registry_entry(path):
    from klvrkit.server.services.readerhub import CubeService

    hub = CubeService()
    file_id = hub.load(path, mode="native_cpu")
    return hub._readers[file_id]._lock, lambda: hub.pixel_series(file_id, 0, 0)


def _registry(_):
    from klvrkit.server.services.readerhub import CubeService

    hub = CubeService()
    return hub._lock, lambda: hub.loaded_count


def _collection(_):
    from klvrkit.dataset.collection import KLVRCollection

    c = KLVRCollection(mode="native_cpu")
    return c._lock, lambda: c.members


def _wgpu_pool(_):
    from klvrkit.reader.inferbridge import NativeWgpuDecoderPool

    pool = NativeWgpuDecoderPool(max_slots=1)
    slots = pool._slots
    slots.append(object())  # a slot the holder may be half-way through

    def emptied():
        # the pool's own list, emptied where it is
        assert pool._slots is slots and slots == [], pool._slots
        pool.new_owner()

    return pool._lock, emptied


def _rate_limiter(_):
    from klvrkit.server.api.v1.dependencies import RateLimiter

    limiter = RateLimiter(5, 60)

    def answers():
        admitted = limiter.is_allowed("key", "127.0.0.1")
        assert admitted == (True, {"limit": 5, "remaining": 4, "retry_after": 0}), admitted

    return limiter._lock, answers


# name -> what makes, from the container's path, (a lock of that kind, a call that takes it
# and passes)
NAMED_LOCKS = {"collection": _collection, "registry": _registry,
               "registry_entry": _registry_entry, "wgpu_pool": _wgpu_pool,
               "rate_limiter": _rate_limiter}


def fork_named_locks(path):
    """For each of `NAMED_LOCKS`: a fork while a thread holds the lock; the child makes the
    call that takes it."""
    for name, make in NAMED_LOCKS.items():
        lock, call = make(path)
        release = threading.Event()
        holding(lock, release=release)
        say(name, forked(call, timeout=3))
        release.set()


# ---- fork beside engine work -----------------------------------------------------------

ENGINE_FORKS = 50  # children of the engine fork scenario
ENGINE_CONFIG = json.dumps({
    "type": "Loomfield", "norm_mode": 3, "n_output_dims": 3, "n_bands": 3, "block_size": [1, 1],
    "xy_hash_size": 10, "xy_base_resolution": 8, "xy_n_levels": 5, "xy_per_level_scale": 1.6,
    "xy_features_per_level": 2, "t_hash_size": 9, "t_base_resolution": 4, "t_n_levels": 3,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "spatial_scale": 0.75,
    "decoder_hidden": 32, "n_hidden_layers": 2})


def engine_decoder(seed=1):
    """A decoder of the engine model with the weights a trainer starts from with `seed`."""
    from klvrkit import _native

    trainer = _native.NativeTrainer(ENGINE_CONFIG)
    trainer.initialize_weights(seed)
    decoder = _native.NativeDecoder(ENGINE_CONFIG)
    decoder.load_weights(trainer.weights())
    return decoder


def decoding(n=4):
    """n daemon threads decoding small batches back to back, each with a decoder of its own:
    engine work of no dataset or reader, which nothing of the package waits for at a fork, whose
    loops start and end all the time."""
    batch = np.random.default_rng(9).random((4096, 3), dtype=np.float32)

    def work():
        decoder = engine_decoder()
        while True:
            decoder.forward(batch)

    for _ in range(n):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(0.2)


def one_thread() -> None:
    assert len(os.listdir("/proc/self/task")) == 1, "the child started threads"


def fork_engine(_):
    """Forks while threads decode; each child decodes a batch of many tiles, then imports the
    payload kernels, which the parent never did, and runs one, on its one thread. A child that
    enters the thread pool it inherited hangs there or starts threads of its own, about one in
    ten, hence many children; they stop at the first that fails."""
    rng = np.random.default_rng(3)
    decoder = engine_decoder()
    coords = rng.random((4096, 3), dtype=np.float32)
    want = decoder.forward(coords)
    frame = rng.random((256, 256, 3), dtype=np.float32)
    frame[::7, ::5, 1] = np.nan
    decoding()
    assert "klvrkit._codec" not in sys.modules

    def child():
        np.testing.assert_array_equal(decoder.forward(coords), want)
        from klvrkit import _codec

        np.testing.assert_array_equal(_codec.nonfinite_pixels(frame), np.isnan(frame).any(axis=2))
        one_thread()

    seen = []
    while len(seen) < ENGINE_FORKS and (not seen or seen[-1] == "ok"):
        seen.append(forked(child))
    say("children", " ".join(seen))


def engine_values():
    """What the decoder, the trainer and the payload kernels give for fixed inputs, by name."""
    from klvrkit import _codec, _native

    rng = np.random.default_rng(4)
    coords = rng.random((70000, 3), dtype=np.float32)  # many tiles, and ordered by cell
    decoder = engine_decoder(seed=2)
    out = {"forward": decoder.forward(coords[:5000]), "forward_ordered": decoder.forward(coords),
           "window": decoder.forward_window(3, 2, 300.0, 250.0, 300, 60000, 0.5)}
    trainer = _native.NativeTrainer(ENGINE_CONFIG)
    trainer.initialize_weights(5)
    targets = rng.random((coords.shape[0], 3), dtype=np.float32)
    for k in range(3):
        trainer.train_step(coords[k * 9000:(k + 1) * 9000], targets[k * 9000:(k + 1) * 9000], 1e-2)
    out["train_step"] = trainer.weights()
    frames, height, width = 4, 60, 70
    valid = rng.random(frames * height * width) > 0.3
    trainer.append_masked_training_pool(rng.random((valid.size, 3), dtype=np.float32), valid,
                                        np.linspace(0, 1, frames, dtype=np.float32),
                                        height * width, width)
    for importance in (False, False, True, True):
        if importance:
            trainer.refresh_training_pool_cdf()
        trainer.train_step_from_pool(4096, 1e-2, importance)
    out["pool_steps"] = trainer.weights()
    out["mask"] = np.frombuffer(_codec.mask_encode(valid, frames, height, width), np.uint8)
    shape = (frames, height, width, 3)
    indices = rng.permutation(int(np.prod(shape)))[:20000].astype(np.int64)
    residual = _codec.residual_encode(indices, rng.normal(0, 1, indices.size).astype(np.float32),
                                      *shape)
    out["residual"] = np.frombuffer(residual["section"], np.uint8)
    weights = rng.normal(0, 1, 300000).astype(np.float32)
    out["weights"] = np.frombuffer(_codec.weights_encode([weights], 8)[0], np.uint8)
    return out


def fork_engine_values(_):
    """A child forked while a thread decodes computes what the parent computed, serially:
    the same values, and on its one thread."""
    want = engine_values()
    decoding(1)

    def child():
        got = engine_values()
        for name, value in want.items():
            np.testing.assert_array_equal(got[name], value, err_msg=name)
        one_thread()

    say("child", forked(child, timeout=30.0))


# ---- signals ---------------------------------------------------------------------------

def signal_raises(path):
    """The main thread waits for the dataset's lock, held by a thread, with a thread queued
    behind it; SIGINT arrives."""
    ds = open_dataset(path)
    release, behind = threading.Event(), threading.Event()
    holding(ds._lock, release=release)

    def queue_behind():
        time.sleep(0.1)  # after the main thread
        ds.series((0, 0))
        behind.set()

    threading.Thread(target=queue_behind, daemon=True).start()
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started ignoring it
    sent = []
    threading.Timer(0.3, lambda: (sent.append(time.monotonic()),
                                  os.kill(os.getpid(), signal.SIGINT))).start()
    try:
        ds.series((0, 0))
        say("entered", 1)
    except KeyboardInterrupt:
        say("interrupt_s", f"{time.monotonic() - sent[0]:.2f}")
    release.set()
    say("behind_in", int(behind.wait(5)))
    ds.series((0, 0))
    say("again", 1)


def signal_handled(path):
    """A handler that does not raise runs while the main thread waits for the dataset's lock,
    and the wait goes on."""
    ds = open_dataset(path)
    release, ran = threading.Event(), []
    holding(ds._lock, release=release)
    signal.signal(signal.SIGUSR1, lambda *a: ran.append(time.monotonic()))
    sent = []
    threading.Timer(0.3, lambda: (sent.append(time.monotonic()),
                                  os.kill(os.getpid(), signal.SIGUSR1))).start()

    def let_go():
        while not ran and time.monotonic() - t0 < HOLD:
            time.sleep(0.01)
        say("handler_s", f"{ran[0] - sent[0]:.2f}" if ran else "never")
        release.set()

    t0 = time.monotonic()
    threading.Thread(target=let_go, daemon=True).start()
    ds.series((0, 0))
    say("entered", 1)


def signal_reads(path):
    """A SIGALRM handler that reads the dataset, a few milliseconds after its last read ended,
    while the main thread and other threads read it, until it has read 50 times: its reads
    are those of a quiet dataset, and each other thread goes on meanwhile."""
    ds = open_dataset(path)
    want = every_series(ds)
    handled, wrong = [0], []

    def handler(*_):
        k = handled[0] % (ds.height * ds.width)
        if not np.array_equal(ds.series(divmod(k, ds.width)), want[k], equal_nan=True):
            wrong.append(k)
        handled[0] += 1
        if handled[0] < 50:
            signal.setitimer(signal.ITIMER_REAL, 0.003)

    counts = hammering(ds, n=4)
    before = list(counts)
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.003)
    deadline, own = time.monotonic() + 60, 0
    while handled[0] < 50 and time.monotonic() < deadline:
        np.testing.assert_array_equal(every_series(ds), want)
        own += 1
    say("handled", handled[0])
    say("wrong", len(wrong))
    say("own", own)
    say("others_went_on", int(all(c > b for c, b in zip(counts, before))))


def interrupted_reads(path):
    """A timer that raises KeyboardInterrupt into the main thread's reads of a dataset keeping
    one chunk reader, so that most interrupts land in a load or a lease, `INTERRUPTS` times:
    afterwards no reader is leased or loading, and another thread reads every pixel."""
    ds = open_dataset(path, max_cached_readers=1)
    want = every_series(ds)
    pixels = [(r, c) for r in range(ds.height) for c in range(ds.width)]
    armed, landed = [False], [0]

    def interrupt(*_):
        if armed[0]:  # only inside a read, one interrupt at a time
            armed[0] = False
            landed[0] += 1
            raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, interrupt)
    rng, k = np.random.default_rng(7), 0
    while landed[0] < INTERRUPTS:
        try:
            armed[0] = True
            # at any moment of a read, which takes about a millisecond here
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(1e-5, 2e-3))
            ds.series(pixels[k % len(pixels)])
            armed[0] = False
        except KeyboardInterrupt:
            pass
        k += 1
    signal.setitimer(signal.ITIMER_REAL, 0)
    say("interrupts", landed[0])
    say("entries", ds._pool.info()["entries"])
    # an entry leased or loading names its thread; an interrupted lease leaves none named
    say("held", sum(e.holder is not None for e in list(ds._pool._entries.values())))
    got = []
    other = threading.Thread(target=lambda: got.append(every_series(ds)), daemon=True)
    other.start()
    other.join(HOLD)
    say("other_read", "ok" if got and np.array_equal(got[0], want, equal_nan=True) else
        "wrong" if got else "hang")


# ---- affinity --------------------------------------------------------------------------

def _forbid_affinity_changes() -> None:
    """From now on this thread is killed, with its process, if it changes any thread's CPU
    affinity (a seccomp filter on sched_setaffinity)."""
    libc = ctypes.CDLL(None, use_errno=True)

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Filter))]

    ld_nr, jeq, ret = 0x20, 0x15, 0x06
    sched_setaffinity, kill_process, allow = 203, 0x80000000, 0x7FFF0000
    code = (Filter * 4)(Filter(ld_nr, 0, 0, 0), Filter(jeq, 0, 1, sched_setaffinity),
                        Filter(ret, 0, 0, kill_process), Filter(ret, 0, 0, allow))
    program = Program(len(code), code)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0
            or libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(program), 0, 0)):
        raise OSError(ctypes.get_errno(), "seccomp filter refused")


def affinity(path):
    """Hand-overs of the dataset's lock between a reader on one core and readers that run on
    another core: one allowed everywhere, one with a set of its own. Each forbids itself
    affinity changes once its set is made, and checks the set after every read."""
    ds = open_dataset(path)
    ds.series((0, 0))
    cores = sorted(os.sched_getaffinity(0))
    home, elsewhere = cores[0], cores[-1]
    rounds = 20
    turn = [threading.Semaphore(0) for _ in range(3)]
    kept, errors = [], []

    def run(k, own, start_on):
        try:
            os.sched_setaffinity(0, {start_on})
            os.sched_setaffinity(0, own)  # it stays where it runs until something moves it
            _forbid_affinity_changes()
            for _ in range(rounds):
                turn[k].acquire()
                with ds._lock:
                    turn[(k + 1) % 3].release()  # the next one queues behind this read
                    ds.series((k, k))
                kept.append(os.sched_getaffinity(0) == own)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=run, args=args) for args in [
        (0, {home}, home), (1, set(cores), elsewhere), (2, {home, elsewhere}, elsewhere)]]
    for th in threads:
        th.start()
    turn[0].release()
    for th in threads:
        th.join(30)
    say("errors", errors or "none")
    say("kept", f"{sum(kept)}/{3 * rounds}")


if __name__ == "__main__":
    # what the library prints goes to the error output, so that no buffered part of a line
    # comes between the lines `say` writes
    sys.stdout = sys.stderr
    globals()[sys.argv[1]](sys.argv[2] if len(sys.argv) > 2 else None)
