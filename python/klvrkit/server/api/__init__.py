"""The HTTP application's interface, by version."""
