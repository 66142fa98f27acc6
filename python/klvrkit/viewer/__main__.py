"""`python3 -m klvrkit.viewer` starts the desktop viewer."""

from klvrkit.viewer.interactive import start_viewer

if __name__ == "__main__":
    start_viewer()
