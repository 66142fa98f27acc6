"""The package's own error classes; every one of them is a `KLVRError`."""

__all__ = ["KLVRError", "DecompressionError", "CoordinateError", "ContainerChangedError",
           "FieldError", "MissingFieldError", "FieldTypeError", "FieldOverflowError"]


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
    """A required field of a stored record is missing: a `KeyError` carrying the key (its
    `args` are the key alone), whose text names the field."""

    def __init__(self, key, text: str | None = None) -> None:
        super().__init__(key)
        self.text = text

    def __str__(self) -> str:
        return KeyError.__str__(self) if self.text is None else self.text


class FieldTypeError(FieldError, TypeError):
    """A stored value of a kind its field cannot be converted from (null where a number
    belongs, say); a `TypeError` as well."""


class FieldOverflowError(FieldError, OverflowError):
    """A stored number too large for its field's kind (an infinite count, say); an
    `OverflowError` as well."""
