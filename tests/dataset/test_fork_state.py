"""A child forked while another thread changes an object sees it whole: the object as it was
before the change or after it, loaded anew from its file where the change was under way, and
refused with an error that says so where there is no file to load it from.

Each case runs in a process of its own (this file run as a script): one thread changes the
object in a loop while the main thread forks `FORKS` children; each child uses the object once
and writes through a pipe what it got, compared with what the parent got from the object whole.
A child that does not end within `GUARD` seconds ends itself, so that a hang shows as "hang"
and never holds up the suite.

Where another thread holds a reader at the fork, the child loads it anew only from the file
that was loaded: one changed since (rewritten, replaced, moved or deleted) refuses. And a
child forked at any step of a collection's refresh (a member whose file was replaced, added
again) pairs each member record with its own file's answers."""

from __future__ import annotations

import collections
import os
import pickle
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

FORKS = 20
GUARD = 30
REFUSAL = "was in use by another thread when the process forked"
CHANGED = ", and its file '{}' has changed since"


def _same(a, b) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape
                and np.array_equal(a, b, equal_nan=True))
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return a == b


def _outcome(use, answers) -> str:
    """What a child's use of the object came to: "ok" (one of `answers`), "refused" (the
    refusal of an object in use at the fork), "changed" (that refusal since its file changed),
    "wrong" or the error's type and text."""
    try:
        got = use()
    except RuntimeError as e:
        if REFUSAL in str(e):
            return "changed" if "has changed since" in str(e) else "refused"
        return f"RuntimeError: {e}"
    except Exception as e:  # noqa: BLE001 - reported to the parent
        return f"{type(e).__name__}: {e}"
    return "ok" if any(_same(got, want) for want in answers) else "wrong"


def fork_children(use, answers, n=FORKS) -> list[str]:
    """The outcome of `use()` in each of `n` children forked one after another."""
    seen = []
    for _ in range(n):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            signal.alarm(GUARD)
            try:
                os.write(w, _outcome(use, answers).encode()[:4000])
            finally:
                os._exit(0)
        os.close(w)
        with os.fdopen(r, "rb") as pipe:
            said = pipe.read().decode()
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            said = "hang" if os.WTERMSIG(status) == signal.SIGALRM else f"signal {status}"
        seen.append(said or f"status {status}")
    return seen


def looping(change) -> None:
    """`change()` again and again on a daemon thread, from now on."""
    started = threading.Event()

    def run():
        started.set()
        while True:
            change()

    threading.Thread(target=run, daemon=True).start()
    started.wait()
    time.sleep(0.05)


def held_for_good(enter) -> None:
    """A daemon thread inside the `with` block of `enter()` from now on."""
    inside = threading.Event()

    def run():
        with enter():
            inside.set()
            threading.Event().wait()

    threading.Thread(target=run, daemon=True).start()
    inside.wait()


def _rewritten(path, other):
    data = open(path, "rb").read()
    st = os.stat(path)
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


def _replaced(path, other):
    os.replace(shutil.copy(other, path + ".new"), path)


# what happens to the file of a held reader before the fork
FILE_CHANGES = {
    "kept": lambda path, other: None,
    "rewritten": _rewritten,
    "replaced": _replaced,
    "moved": lambda path, other: os.rename(path, path + ".moved"),
    "deleted": lambda path, other: os.remove(path),
}


# ---- the cases: each builds its object, starts its change and returns (use, answers) -------

def reader_loads(path):
    """A reader that a thread loads from its container again and again."""
    from klvrkit.reader.reader import KLVRReader

    reader = KLVRReader("native_cpu")
    reader.load(path)

    def use():
        return reader.reconstruct_pixel_series(3, 2)

    want = use()
    looping(lambda: reader.load(path))
    return use, [want]


def dataset_reads(path):
    """A dataset keeping one chunk reader that threads read at other pixels, so that chunk
    readers load and go all the time."""
    from klvrkit.dataset.dataset import KLVRDataset

    ds = KLVRDataset(path, mode="native_cpu", max_cached_readers=1)

    def use():
        return np.stack([ds.series((r, c)) for r in range(0, ds.height, 3)
                         for c in range(0, ds.width, 3)])

    want = use()
    for k in range(3):
        looping(lambda k=k: ds.series((k * 5 % ds.height, k * 7 % ds.width)))
    return use, [want]


def collection_members(path, folder):
    """A collection whose one member a thread adds and removes again and again: a child sees
    it with that member or without, its axes with its members. Building a roster lets other
    threads run, so that forks land in the middle of a change of the membership as well as in
    the file reads around it."""
    from klvrkit.dataset import collection as col
    from klvrkit.dataset.collection import KLVRCollection
    from klvrkit.dataset.dataset import KLVRDataset

    build = col._Roster.of.__func__

    def slow(cls, *args, **kwargs):
        time.sleep(0.001)
        return build(cls, *args, **kwargs)

    col._Roster.of = classmethod(slow)

    member = shutil.copy(path, os.path.join(folder, "member.klvr"))
    with KLVRDataset(member, mode="native_cpu") as ds:
        tr = ds._meta.transform
    points = np.array([[tr.c + tr.a * (c + 0.5), tr.f + tr.e * (r + 0.5)]
                       for r, c in [(1, 1), (5, 7), (10, 3)]])
    c = KLVRCollection(mode="native_cpu", cache_limit=1 << 30, workers=1)

    def use():
        return ([m["id"] for m in c.members], c.crs, c.resolution, c.band_names, c.timestamps,
                c.query(points=points))

    without = use()
    c.add(member)
    with_member = use()
    c.remove(member)
    looping(lambda: (c.add(member), c.remove(member)))
    return use, [without, with_member]


class _SlowStores(dict):
    """A map whose every store lets other threads run after it, so that forks land between
    the stores of one change."""

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        time.sleep(0.001)


def registry_entries(path):
    """The HTTP registry: one thread loads and unloads an entry again and again, another
    reloads the reader of a served one through `use_reader`. Its readers' map lets other
    threads run after each store, so that forks land between the maps' writes of a load."""
    from klvrkit.server.services.readerhub import CubeService

    hub = CubeService()
    served = hub.load(path, mode="native_cpu")
    hub._readers = _SlowStores(hub._readers)

    def use():
        answer = hub.pixel_series_json(served, 3, 2), hub.get_metadata(served)
        return answer + (hub.unload_all(), hub.loaded_count)

    def reload():
        with hub.use_reader(served) as reader:
            reader.load(path)

    want = hub.pixel_series_json(served, 3, 2), hub.get_metadata(served)
    looping(lambda: hub.unload(hub.load(path, mode="native_cpu")))
    looping(reload)
    # the child unloads what it sees: the served entry and, while it is registered, the other
    return use, [want + (1, 0), want + (2, 0)]


def reader_from_bytes(path, load_again=False):
    """A reader that a thread loads from a chunk blob again and again: it has no file to be
    loaded anew from, so a child forked during a load refuses it, until the child loads it
    itself (with `load_again`)."""
    from klvrkit.format.blobcodec import read_chunk_bytes
    from klvrkit.format.container import Container
    from klvrkit.reader.reader import KLVRReader, _build_legacy_dataset_meta

    with Container.open(path) as cont:
        first = cont.manifest.chunks[0]
        blob = cont.read_chunk(first.file)
        meta = _build_legacy_dataset_meta(
            outer_meta=cont.meta, chunk_meta=read_chunk_bytes(blob).chunk_meta,
            chunk_entry=first, overlap=cont.manifest.overlap, t_overlap=0)
    reader = KLVRReader("native_cpu")
    reader.load_chunk_bytes(blob, dict(meta))

    def use():
        return reader.reconstruct_pixel_series(3, 2)

    def refused_then_loaded():
        try:
            use()
        except RuntimeError as e:
            assert REFUSAL in str(e), e
        reader.load_chunk_bytes(blob, dict(meta))
        return use()

    want = use()
    looping(lambda: reader.load_chunk_bytes(blob, dict(meta)))
    return refused_then_loaded if load_again else use, [want]


def reader_held(path, folder, other, change):
    """A reader that another thread holds (as a caller holds it across several queries) at
    the fork, its file changed as `change` says."""
    from klvrkit._locks import lock_of
    from klvrkit.reader.reader import KLVRReader

    member = shutil.copy(path, os.path.join(folder, "held.klvr"))
    reader = KLVRReader("native_cpu")
    reader.load(member)

    def use():
        return reader.reconstruct_pixel_series(3, 2)

    want = use()
    held_for_good(lambda: lock_of(reader))
    FILE_CHANGES[change](member, other)
    return use, [want]


def registry_held(path, folder, other, change):
    """The HTTP registry's reader of an entry inside a `use_reader` block of another thread at
    the fork, its file changed as `change` says."""
    from klvrkit.server.services.readerhub import CubeService

    member = shutil.copy(path, os.path.join(folder, "held.klvr"))
    hub = CubeService()
    served = hub.load(member, mode="native_cpu")

    def use():
        return hub.pixel_series_json(served, 3, 2)

    want = use()
    held_for_good(lambda: hub.use_reader(served))
    FILE_CHANGES[change](member, other)
    return use, [want]


def collection_refresh(path, folder, other) -> list[str]:
    """A collection whose member's file was replaced by another container, added again on a
    thread that stops at each line of the collection's code: a child forked at each stop
    answers with the member's old record and the old file's values, or the new record and the
    new file's."""
    from klvrkit.dataset import collection as col
    from klvrkit.dataset.collection import KLVRCollection
    from klvrkit.dataset.dataset import KLVRDataset

    member = shutil.copy(path, os.path.join(folder, "member.klvr"))
    with KLVRDataset(member, mode="native_cpu") as ds:
        tr = ds._meta.transform
    points = np.array([[tr.c + tr.a * (c + 0.5), tr.f + tr.e * (r + 0.5)]
                       for r, c in [(1, 1), (5, 7), (10, 3)]])

    def answer(c):
        return c.members, c.query(points=points)

    c = KLVRCollection(mode="native_cpu", workers=1)
    c.add(member)
    old = answer(c)  # its dataset stays open
    _replaced(member, other)
    with KLVRCollection(mode="native_cpu", workers=1) as fresh:
        fresh.add(member)
        new = answer(fresh)

    stopped, go, done = threading.Event(), threading.Event(), threading.Event()

    def stop(frame, event, arg):
        if frame.f_code.co_filename != col.__file__:
            return None
        if event == "line":
            stopped.set()
            go.wait()
            go.clear()
        return stop

    def refresh():
        sys.settrace(stop)
        try:
            c.add(member)
        finally:
            sys.settrace(None)
            done.set()
            stopped.set()

    threading.Thread(target=refresh, daemon=True).start()
    seen = []
    while True:
        stopped.wait()
        stopped.clear()
        if done.is_set():
            break
        seen += fork_children(lambda: answer(c), [old, new], n=1)
        go.set()
    assert _same(answer(c), new)
    seen += fork_children(lambda: answer(c), [new], n=1)
    return seen


# mask getter -> its arguments, which take in pixel (0, 0), NoData at every time
MASK_GETTERS = {"get_mask": (1,), "get_mask_decimated": (1, [0, 3, 5], [0, 2, 4]),
                "get_mask_points": (1, [0, 3, 5], [0, 2, 4]), "get_pixel_mask_series": (0, 0),
                "get_point_mask_series": ([0, 3, 5], [0, 2, 4])}


def reader_masks(path, getter):
    """A reader that a thread loads from its container again and again, whose mask the child
    asks first, through `getter`."""
    from klvrkit.reader.reader import KLVRReader

    reader = KLVRReader("native_cpu")
    reader.load(path)

    def use():
        return getattr(reader, getter)(*MASK_GETTERS[getter])

    want = use()
    looping(lambda: reader.load(path))
    return use, [want]


CASES = {"reader_loads": reader_loads, "dataset_reads": dataset_reads,
         "collection_members": collection_members, "registry_entries": registry_entries,
         "reader_from_bytes": reader_from_bytes,
         "reader_from_bytes_loaded_again": lambda path: reader_from_bytes(path, True),
         **{f"reader_masks_{g}": lambda path, g=g: reader_masks(path, g) for g in MASK_GETTERS}}


HELD_CASES = {f"{kind}_held_{change}": (make, change)
              for kind, make in (("reader", reader_held), ("registry", registry_held))
              for change in FILE_CHANGES}


def run_case(name, path, folder, other) -> list[str]:
    if name == "collection_refresh":
        return collection_refresh(path, folder, other)
    if name in HELD_CASES:
        make, change = HELD_CASES[name]
        use, answers = make(path, folder, other, change)
    else:
        make = CASES[name]
        use, answers = make(path, folder) if name == "collection_members" else make(path)
    return fork_children(use, answers)


# ---- the tests ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, allowed", [
    ("reader_loads", {"ok"}),
    ("dataset_reads", {"ok"}),
    ("collection_members", {"ok"}),
    ("registry_entries", {"ok"}),
    # refused while a load is under way at the fork, else the parent's answer
    ("reader_from_bytes", {"ok", "refused"}),
    # and once the child loads it itself, it answers
    ("reader_from_bytes_loaded_again", {"ok"}),
    *[(f"reader_masks_{g}", {"ok"}) for g in MASK_GETTERS],
])
def test_a_child_sees_an_object_another_thread_changes_whole(tiled_2x2, tiled_2x2_reseeded,
                                                             tmp_path, name, allowed):
    seen = _run(name, tiled_2x2, tiled_2x2_reseeded, tmp_path)
    assert len(seen) == FORKS and set(seen) <= allowed, collections.Counter(seen)


def _run(name, container, other, folder) -> list[str]:
    from childenv import child_env

    done = subprocess.run([sys.executable, __file__, name, container.path, str(folder),
                           other.path], capture_output=True, text=True,
                          timeout=FORKS * GUARD + 60, env=child_env(*sys.path))
    assert done.returncode == 0, done.stderr[-3000:]
    return pickle.loads(bytes.fromhex(done.stdout.strip().splitlines()[-1]))


# A reader held by another thread at the fork is loaded anew in the child only from the file
# it had loaded; another file there, or none, refuses, saying why.
@pytest.mark.parametrize("kind", ["reader", "registry"])
@pytest.mark.parametrize("change", list(FILE_CHANGES))
def test_a_held_reader_is_renewed_only_from_its_own_file(tiled_2x2, tiled_2x2_reseeded,
                                                         tmp_path, kind, change):
    seen = _run(f"{kind}_held_{change}", tiled_2x2, tiled_2x2_reseeded, tmp_path)
    assert seen == ["ok" if change == "kept" else "changed"] * FORKS


def test_a_child_forked_in_a_refresh_pairs_each_record_with_its_file(
        tiled_2x2, tiled_2x2_reseeded, tmp_path):
    seen = _run("collection_refresh", tiled_2x2, tiled_2x2_reseeded, tmp_path)
    assert len(seen) > 10 and set(seen) == {"ok"}, collections.Counter(seen)


if __name__ == "__main__":
    # the library's progress lines go to the error output, the outcomes alone to the output
    out, sys.stdout = sys.stdout, sys.stderr
    outcomes = run_case(*sys.argv[1:5])
    out.write(pickle.dumps(outcomes).hex() + "\n")
