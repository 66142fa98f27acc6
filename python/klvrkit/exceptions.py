"""The package's own error classes; every one of them is a `KLVRError`."""

__all__ = ["KLVRError", "DecompressionError", "CoordinateError", "ContainerChangedError",
           "FieldError", "MissingFieldError", "FieldTypeError"]


class KLVRError(Exception):
    """Root of the errors klvrkit raises itself."""


class DecompressionError(KLVRError):
    """A stored payload could not be decoded."""


class CoordinateError(KLVRError):
    """A coordinate lies outside what the data covers or cannot be converted."""


class ContainerChangedError(KLVRError, OSError):
    """A file being rewritten was replaced or changed by another writer meanwhile; the rewrite
    is given up and the other writer's file left in place."""


class FieldError(KLVRError, ValueError):
    """A field of a stored record that is missing or holds a value that cannot be read as its
    kind; the message names the field."""


class MissingFieldError(FieldError, KeyError):
    """A required field of a stored record is missing; a `KeyError` as well."""

    def __str__(self) -> str:
        # the message itself, not quoted as `KeyError` shows a key
        return Exception.__str__(self)


class FieldTypeError(FieldError, TypeError):
    """A stored value of a kind its field cannot be converted from (null where a number
    belongs, say); a `TypeError` as well."""
