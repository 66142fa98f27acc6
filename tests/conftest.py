"""Shared pytest set-up: the package is imported from python/ (see pyproject)."""
