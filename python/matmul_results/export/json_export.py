"""The result as JSON: every run with its facts, the summaries, the limits,
and what its runs show wrong, as findings."""

import json

from .. import fleet
from ..model import encode


def render(result):
    data = result.to_dict()
    data["findings"] = [f.to_dict() for f in fleet.alone("this", result).flags]
    # allow_nan=False: a NaN left unencoded is our bug, not the reader's.
    return json.dumps(encode(data), indent=2, allow_nan=False) + "\n"
