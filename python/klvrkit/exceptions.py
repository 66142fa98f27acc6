"""The package's own error classes; every one of them is a `KLVRError`."""

__all__ = ["KLVRError", "DecompressionError", "CoordinateError", "ContainerChangedError"]


class KLVRError(Exception):
    """Root of the errors klvrkit raises itself."""


class DecompressionError(KLVRError):
    """A stored payload could not be decoded."""


class CoordinateError(KLVRError):
    """A coordinate lies outside what the data covers or cannot be converted."""


class ContainerChangedError(KLVRError, OSError):
    """A file being rewritten was replaced or changed by another writer meanwhile; the rewrite
    is given up and the other writer's file left in place."""
