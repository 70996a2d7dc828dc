"""The one percentile every benchmark of the project reports, the compiled
players' client (players.cpp) included: nearest rank. The p-th percentile of
n values is the value at rank ceil(p * n), counted from 1, in ascending
order, so it is always one of the values measured; the median is the 0.5th
(with an even count, the lower of the middle two)."""
import math


def nearest_rank(values, fraction):
    """The FRACTION (0 < FRACTION <= 1) percentile of VALUES, which need not
    be sorted; NaN when there are none."""
    ordered = sorted(values)
    if not ordered:
        return math.nan
    return ordered[min(max(math.ceil(fraction * len(ordered)), 1), len(ordered)) - 1]
