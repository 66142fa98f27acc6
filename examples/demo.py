"""The main job on synthetic data: write a small container and read it back."""

import sys

print("klvrkit demo: the container component is not built yet; nothing to run.")
sys.exit(0)
