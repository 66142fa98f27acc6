"""The neural field of one chunk in its two forms: `Plainloom` (plain PyTorch) and `Loomfield`
(tiny-cuda-nn), which share their settings and the flat weight buffer layout.

Import the classes from their modules (`klvrkit.models.Plainloom`, `klvrkit.models.Loomfield`);
the package does not re-export them, so the module names stay the modules."""
