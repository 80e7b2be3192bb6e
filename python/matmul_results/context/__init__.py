"""What else happened on a run's CPUs while it ran: read from /proc and /sys
just before and just after the program (read.py), parsed from their text
(parse.py) and set against each other (figures.py)."""
