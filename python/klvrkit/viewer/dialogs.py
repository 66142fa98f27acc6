"""What the viewer's dialogs show, without a display: the value formatting of the model
information view (`human_bytes`, `fmt`, `cell`, `has_pre`), the summary, band rows and notes
gathered from an open container (`gather_model_info`), and the labels, records and texts of the
WebGPU adapter, CUDA device, chunk cache and display settings dialogs."""

from __future__ import annotations

import json
import os
from collections.abc import Mapping, Sized

__all__ = [
    "EM_DASH", "human_bytes", "fmt", "cell", "has_pre", "gather_model_info",
    "device_dialog", "device_buttons", "finish_device_choice", "adapter_label", "adapter_row", "preselect_adapter", "adapter_table_height",
    "cuda_device_record", "cuda_device_label", "cache_prompt_text", "band_values",
    "starting_bands", "composite_bands", "n_valid_text",
]

EM_DASH = "\u2014"
_UNITS = ("B", "KB", "MB", "GB", "TB")
_MIB = 1048576
_GIB = 1073741824
METRICS_SIDECAR = "metrics.json"
NO_METRICS_NOTE = "No per-band quality metrics (metrics.json) stored in this file."
COLUMNS_NOTE = ("Columns: 'post' = decoded accuracy (after residual track); "
                "'pre' = model-only (before residuals).")
READ_FAILED_NOTE = "Could not read container metadata: "


# ---- value formatting ----------------------------------------------------------------------

def human_bytes(n) -> str:
    """A byte count as a short size text: "1023 B", "1.5 KB", ... up to "TB" (steps of 1024)."""
    value = float(n)
    for unit in _UNITS:
        if value < 1024 or unit == _UNITS[-1]:
            break
        value /= 1024
    if unit == "B":
        return f"{int(value)} B"
    return f"{value:.1f} {unit}"


def fmt(v, nd: int = 4) -> str:
    """An accuracy value in fixed-point with `nd` decimals; "—" for None; a value that is no
    number as its own text."""
    if v is None:
        return EM_DASH
    try:
        x = float(v)
    except (TypeError, ValueError):
        return v if isinstance(v, str) else str(v)
    return f"{x:.{nd}f}"


def cell(b, key: str, nd: int = 4) -> str:
    """One metric cell: the post-residual value, then the pre-residual one in parentheses when
    the row carries it."""
    text = fmt(b.get(key), nd)
    pre = b.get("_pre")
    if pre and pre.get(key) is not None:
        return f"{text} ({fmt(pre[key], nd)})"
    return text


def has_pre(band_rows) -> bool:
    """Whether any band row carries values from before residual correction."""
    return any(bool(b.get("_pre")) for b in band_rows)


def n_valid_text(value) -> str:
    """The "N valid" cell: digit-grouped integer (cut toward zero), "—" when missing."""
    if value is None:
        return EM_DASH
    return f"{int(value):,}"


# ---- model information ---------------------------------------------------------------------

def _present(value) -> bool:
    """Not None and, for sized values (texts, lists, mappings), not empty."""
    if value is None:
        return False
    return not (isinstance(value, Sized) and len(value) == 0)


def _mapping_list(value, what: str) -> list:
    if not isinstance(value, list) or not all(isinstance(b, Mapping) for b in value):
        raise ValueError(f"{METRICS_SIDECAR}: {what} must be a list of objects, got "
                         f"{json.dumps(value)[:80]}")
    return value


def _read_metrics(container, band_rows: list, notes: list) -> None:
    """Fill `band_rows` (in place) and `notes` from the container's metrics sidecar."""
    if not container.has_sidecar(METRICS_SIDECAR):
        notes.append(NO_METRICS_NOTE)
        return
    doc = json.loads(container.read_sidecar(METRICS_SIDECAR).decode("utf-8"))
    if not isinstance(doc, dict):
        raise ValueError(f"{METRICS_SIDECAR}: the top level must be an object, got "
                         f"{type(doc).__name__}")
    band_rows.extend(_mapping_list(doc.get("bands", []), '"bands"'))
    pre_section = doc.get("pre_residual")
    pre_list = []
    if _present(pre_section):
        if not isinstance(pre_section, Mapping):
            raise ValueError(f'{METRICS_SIDECAR}: "pre_residual" must be an object, got '
                             f"{type(pre_section).__name__}")
        if "bands" in pre_section:
            pre_list = _mapping_list(pre_section["bands"], '"pre_residual" "bands"')
    by_band = {}
    for entry in pre_list:
        by_band[entry.get("band")] = entry
    for row in band_rows:
        entry = by_band.get(row.get("band"))
        if entry:
            row["_pre"] = entry
    if pre_list:
        notes.append(COLUMNS_NOTE)
    unit = doc.get("unit")
    if _present(unit):
        note = f"Metrics unit: {unit}"
        source = doc.get("source")
        if _present(source):
            note += f" (source: {source})"
        notes.append(note)


def _itemsize(dtype) -> int:
    if not dtype:
        return 1
    try:
        import numpy as np

        return int(np.dtype(dtype).itemsize)
    except Exception:  # any text NumPy does not know counts one byte per value
        return 1


def gather_model_info(reader, loaded_path):
    """(summary, band_rows, notes) of the container at `loaded_path` read through `reader`:
    label/value rows, the per-band rows of its metrics sidecar (with "_pre" where the
    pre-residual section has the band) and advisory notes. Only the container's metadata and
    sidecar are read."""
    meta = reader.dataset_meta
    if not meta:
        meta = {}
    shape = meta.get("shape")
    if not shape:
        shape = [0, 0, 0, 0]
    T, H, W, C = (list(shape) + [0, 0, 0, 0])[:4]
    summary, notes, band_rows = [], [], []
    path = loaded_path or ""
    summary.append(("File", os.path.basename(path)))
    exists = bool(path) and os.path.exists(path)
    file_size = None
    if exists:
        file_size = os.path.getsize(path)
        summary.append(("File size", human_bytes(file_size)))
    summary.append(("Dimensions (T\u00d7H\u00d7W\u00d7C)",
                    " \u00d7 ".join(str(d) for d in (T, H, W, C))))
    crs = meta.get("crs")
    if _present(crs):
        summary.append(("CRS", str(crs)))
    dtype = None
    if exists:
        try:
            from klvrkit.format.container import Container

            with Container.open(path) as container:
                dtype = getattr(container.meta, "dtype", None)
                _read_metrics(container, band_rows, notes)
        except Exception as exc:  # the container's own failures become a note
            notes.append(READ_FAILED_NOTE + str(exc))
    if file_size and all(d != 0 for d in (T, H, W, C)):
        raw = int(T) * int(H) * int(W) * int(C) * _itemsize(dtype)
        if raw > 0:
            summary.append(("Raw cube size",
                            f"{human_bytes(raw)} ({dtype if dtype else 'uint8?'})"))
            summary.append(("Compression ratio", f"{raw / file_size:.1f} : 1"))
    quant = getattr(reader, "quant_mode", None)
    summary.append(("Weight quantization", quant if _present(quant) else "(per-chunk)"))
    if getattr(reader, "has_residuals", False):
        info = getattr(reader, "residual_info", None) or {}
        text = f"yes (dtype={info.get('dtype', '?')}"
        scale = info.get("scale")
        if scale is not None:
            text += f", scale={scale}"
        summary.append(("Residual correction", text + ")"))
    else:
        summary.append(("Residual correction", "no"))
    scale_factor = meta.get("scale_factor")
    if scale_factor is not None:
        summary.append(("Scale factor", str(scale_factor)))
    return summary, band_rows, notes


# ---- WebGPU adapters -----------------------------------------------------------------------

def _text(record, key) -> str:
    value = record.get(key)
    return "" if value is None else str(value)


def adapter_label(record) -> str:
    """"[index] backend: name (device_type)", with " [preferred]" for a preferred adapter."""
    label = (f"[{int(record['index'])}] {_text(record, 'backend')}: {_text(record, 'name')} "
             f"({_text(record, 'device_type')})")
    return label + " [preferred]" if record.get("preferred") else label


def adapter_row(record) -> tuple:
    """The adapter table's cells: index as stored, backend, type, storage buffers, name."""
    name = _text(record, "name") + (" [preferred]" if record.get("preferred") else "")
    return (record["index"], _text(record, "backend"), _text(record, "device_type"),
            _text(record, "max_storage_buffers_per_shader_stage"), name)


def preselect_adapter(adapters, labels, label_to_index, current_index, current_text) -> str:
    """The label the adapter list opens on: the current index, else the current adapter text
    (case-insensitive part of "backend: name"), else the first preferred, else the first."""
    chosen = next((lb for lb, i in label_to_index.items() if adapters[i].get("preferred")),
                  labels[0])
    if current_index is not None:
        return next((lb for lb, i in label_to_index.items() if i == current_index), chosen)
    if current_text:
        wanted = current_text.lower()
        for lb, i in label_to_index.items():
            record = adapters[i]
            if wanted in f"{_text(record, 'backend')}: {_text(record, 'name')}".lower():
                return lb
    return chosen


def adapter_table_height(n: int) -> int:
    return min(max(n, 4), 8)


def device_dialog(root, title, geometry, minsize, text, wraplength):
    """(window, frame) of a device choice: a modal window over `root` with its padded frame
    and explanatory line."""
    import tkinter as tk
    from tkinter import ttk

    dialog = tk.Toplevel(root)
    dialog.title(title)
    dialog.geometry(geometry)
    dialog.minsize(*minsize)
    dialog.transient(root)
    dialog.grab_set()
    frame = ttk.Frame(dialog, padding=12)
    frame.pack(fill=tk.BOTH, expand=True)
    ttk.Label(frame, text=text, wraplength=wraplength).pack(anchor=tk.W, pady=(0, 8))
    return dialog, frame


def device_buttons(frame, dialog, apply) -> None:
    """"Apply" at the right edge, "Cancel" left of it."""
    import tkinter as tk
    from tkinter import ttk

    buttons = ttk.Frame(frame)
    buttons.pack(fill=tk.X)
    ttk.Button(buttons, text="Apply", command=apply).pack(side=tk.RIGHT, padx=(6, 0))
    ttk.Button(buttons, text="Cancel", command=dialog.destroy).pack(side=tk.RIGHT)


def finish_device_choice(viewer, dialog, messagebox, mode, title, message) -> None:
    """The end of a device Apply: the decoder mode for the next opening, the restart or reopen
    advice when a container is open, and the window closed."""
    viewer.mode_var.set(mode)
    if viewer.is_loaded:
        messagebox.showinfo(title, message)
    dialog.destroy()


# ---- CUDA devices --------------------------------------------------------------------------

def cuda_device_record(index: int, props) -> dict:
    return {"index": index, "name": props.name, "memory_gb": props.total_memory / _GIB,
            "capability": f"{int(props.major)}.{int(props.minor)}"}


def cuda_device_label(record) -> str:
    return f"[{record['index']}] {record['name']} ({record['memory_gb']:.1f} GB)"


# ---- chunk cache ---------------------------------------------------------------------------

def cache_prompt_text(info) -> str:
    """The chunk cache prompt for the dataset's cache statistics (None: no dataset)."""
    entries, nbytes, gpu = 0, 0, ""
    if info is not None:
        entries = int(info["entries"])
        nbytes = int(info["estimated_resident_bytes"])
        pool = info.get("decoder_pool")
        if pool:
            gpu = (f"\nGPU slots: {pool['slots']}/{pool['max_slots']}; weights: "
                   f"{pool['resident_weight_bytes'] / _MIB:.1f} MiB; uploads: {pool['uploads']}"
                   f"; hits: {pool['hits']}.")
    size = f"{nbytes / _MIB:.1f} MiB" if nbytes else "0 MiB"
    return ("Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: "
            f"{entries} model(s), estimated {size}.\n{gpu}\nLower values reduce memory use; "
            "higher values make repeated pan/zoom faster.")


# ---- display settings ----------------------------------------------------------------------

def band_values(C: int) -> list[str]:
    return [f"Band {k}" for k in range(1, C + 1)] if C > 0 else ["Band 1"]


def starting_bands(C: int) -> tuple[int, int, int]:
    """Positions the R, G and B boxes open on: first, third, second with three bands or more."""
    return (0, 2, 1) if C >= 3 else (0, 0, 0)


def composite_bands(mode: str, C: int, r_idx, g_idx, b_idx, current):
    """The composite's band list after Apply: R, G, B (R alone below three bands) in "RGB"
    mode; `current` unchanged in any other mode."""
    if mode != "RGB":
        return current
    return [r_idx, g_idx, b_idx] if C >= 3 else [r_idx]
