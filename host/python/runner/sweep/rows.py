"""The metric and the rows, the sweep's second stage: a statistic as a number to rank by,
the results table of a search (one row per run, best first) and ``across``, each
combination's median and worst over several instruments.

Rules: the rows hold the parameters under their names, every statistic under its key,
then ``error``; rows without a value of the metric come last, ties keep their order.
"""

import math

from runner.data import InputError


def _score(value):
    """A statistic as a number to rank by (durations in seconds); NaN when it has none."""
    import pandas as pd

    if value is None:
        return math.nan
    if isinstance(value, pd.Timedelta):
        return math.nan if pd.isna(value) else value.total_seconds()
    try:
        value = float(value)
    except (TypeError, ValueError):
        return math.nan
    return value if math.isfinite(value) else math.nan


def _check_metric(metric):
    from runner.stats import KEYS

    if metric not in KEYS:
        raise InputError(f"unknown statistic {metric!r}; the statistics are {', '.join(KEYS)}")


def _frame(names, fixed, done, metric, maximize, instruments=None):
    """The results table: one row per (combination, outcome) of `done`, best first;
    with `instruments` (one for each of `done`) an `instrument` column first."""
    import numpy as np
    import pandas as pd

    from runner.stats import KEYS

    rows = []
    for i, (combo, outcome) in enumerate(done):
        row = {} if instruments is None else {"instrument": instruments[i]}
        row.update(zip(names, combo))
        row.update(fixed)
        stats = outcome["stats"] or {}
        row.update({key: stats.get(key) for key in KEYS})
        row["error"] = outcome["error"]
        rows.append(row)
    columns = ([] if instruments is None else ["instrument"]) + list(names) + \
        [n for n in fixed if n not in names] + list(KEYS) + ["error"]
    frame = pd.DataFrame(rows, columns=columns)
    for key in KEYS:
        given = [row[key] for row in rows if row[key] is not None]
        if given and all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in given):
            frame[key] = frame[key].astype("Int64")  # counts stay integers beside the error rows
        elif not given:  # a statistic no run produced stays a float column
            frame[key] = frame[key].astype("float64")
    if len(frame):
        score = np.array([_score(v) for v in frame[metric]])
        key = -score if maximize else score
        order = np.argsort(np.where(np.isnan(key), np.inf, key), kind="stable")
        frame = frame.iloc[order].reset_index(drop=True)
    return frame


def across(rows, maximize="net_money", minimize=None):
    """Each combination of a sweep's rows over several instruments (an `instrument`
    column) across those instruments -> pandas.DataFrame, one row per combination: its
    parameters, `instruments` (the runs with a value of the metric), `failed` (the runs
    with an error), `median_METRIC`, `worst_METRIC` (the lowest when maximizing, the
    highest when minimizing; durations in seconds) and `worst_instrument`. Best median
    first, then best worst; combinations without a value last."""
    import numpy as np
    import pandas as pd

    metric, best_high = (minimize, False) if minimize else (maximize, True)
    _check_metric(metric)
    if "instrument" not in rows.columns:
        raise InputError("the rows have no instrument column: they are a sweep over one instrument")
    params = list(rows.columns[1:rows.columns.get_loc("orders")])
    score = np.array([_score(v) for v in rows[metric]], dtype=np.float64)
    runs = pd.DataFrame({"instrument": rows["instrument"].to_numpy(), "score": score,
                         "failed": rows["error"].notna().to_numpy()})
    for name in params:
        runs[name] = rows[name].to_numpy()
    # the worst run of each combination first, those without a value last
    runs = runs.iloc[np.argsort(np.where(np.isnan(score), np.inf, -score if not best_high else score),
                                kind="stable")]
    groups = runs.groupby(params, sort=False, dropna=False)
    table = groups.agg(instruments=("score", "count"), failed=("failed", "sum"),
                       median=("score", "median"), worst=("score", "min" if best_high else "max"),
                       worst_instrument=("instrument", "first")).reset_index()
    table.loc[table["instruments"] == 0, "worst_instrument"] = None
    table = table.rename(columns={"median": f"median_{metric}", "worst": f"worst_{metric}"})
    sign = -1.0 if best_high else 1.0
    keys = [np.where(np.isnan(v), np.inf, sign * v) for v in (table[f"median_{metric}"].to_numpy(),
                                                               table[f"worst_{metric}"].to_numpy())]
    return table.iloc[np.lexsort(keys[::-1])].reset_index(drop=True)
