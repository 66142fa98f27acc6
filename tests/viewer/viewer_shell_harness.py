"""Stand-ins the viewer tests put in place of what would show on screen or draw: the dialog
modules the viewer binds, and `render_image_fast`; and ways to reach the widgets of its
main window (menus by label, every widget below one). The fixtures of conftest.py install them;
tests that build their own viewers import them from here."""


class DialogModule:
    """Stands in for one of the tkinter dialog modules (`filedialog`, `messagebox`,
    `simpledialog`): every function called on it is logged as (module, name, args, kwargs) in
    the shared `log` and answered with the next value queued for that name, else None."""

    def __init__(self, module, log, answers):
        self._module, self._log, self._answers = module, log, answers

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def dialog(*args, **kwargs):
            self._log.append((self._module, name, args, kwargs))
            queue = self._answers.get((self._module, name), [])
            return queue.pop(0) if queue else None

        return dialog


class Dialogs:
    """The dialog recorders of one test: `answer("filedialog", "askopenfilename", path, ...)`
    queues answers, `calls` lists every dialog shown in order, `shown(module, name)` the
    calls of one function."""

    def __init__(self):
        self.calls, self._answers = [], {}
        self.filedialog = DialogModule("filedialog", self.calls, self._answers)
        self.messagebox = DialogModule("messagebox", self.calls, self._answers)
        self.simpledialog = DialogModule("simpledialog", self.calls, self._answers)

    def answer(self, module, name, *values):
        self._answers.setdefault((module, name), []).extend(values)

    def shown(self, module, name):
        return [(args, kwargs) for m, n, args, kwargs in self.calls if (m, n) == (module, name)]


class RenderRecorder(list):
    """Stands in for `render_image_fast`: each call appends what a render reads (time shown,
    display mode, stretch and its bounds, masking switches)."""

    def __init__(self, viewer):
        super().__init__()
        self.viewer = viewer

    def __call__(self):
        v = self.viewer
        self.append({"current_dt": v.current_dt, "display_mode": v.display_mode.get(),
                     "stretch_mode": v.stretch_mode.get(), "global_vmin": v.global_vmin,
                     "global_vmax": v.global_vmax, "apply_mask": v.apply_mask.get(),
                     "has_mask": v.has_mask, "external_mask_bool": v.external_mask_bool})


# ---- the main window's widgets -----------------------------------------------------------

def submenu(menu, label):
    for i in range(menu.index("end") + 1):
        if menu.type(i) == "cascade" and menu.entrycget(i, "label") == label:
            return menu.nametowidget(menu.entrycget(i, "menu"))
    raise KeyError(label)


def entries(menu):
    # a menu bar made with default options keeps Tk's tear-off entry first
    return [(menu.type(i), None if menu.type(i) == "separator" else menu.entrycget(i, "label"))
            for i in range(menu.index("end") + 1) if menu.type(i) != "tearoff"]


def menubar(viewer):
    return viewer.root.nametowidget(viewer.root["menu"])


def menu_at(viewer, *path):
    menu = menubar(viewer)
    for label in path:
        menu = submenu(menu, label)
    return menu


def entry_index(menu, label):
    return next(i for i in range(menu.index("end") + 1)
                if menu.type(i) not in ("separator", "tearoff") and menu.entrycget(i, "label") == label)


def all_widgets(widget):
    for child in widget.winfo_children():
        yield child
        yield from all_widgets(child)


class Calls(list):
    """Records each call's (args, kwargs); returns `result`, or raises it when an exception."""

    def __init__(self, result=None):
        super().__init__()
        self.result = result

    def __call__(self, *args, **kwargs):
        self.append((args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result
