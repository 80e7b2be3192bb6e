"""Exporters: one per format, each a render(result) -> str, found by name.

Each export is rendered and written on its own (files.write_all), whole
or not at all, so one that fails leaves no file of its own and costs no
other."""

from . import json_export, markdown, svg

EXPORTERS = {"json": json_export.render, "markdown": markdown.render, "svg": svg.render}
