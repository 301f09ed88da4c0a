"""Strategies for the sweep tests: steady_climb, failing (or slow) for some parameter values.

Workers of the tests' clusters import this module by name: they start with the
test process's sys.path, which holds this folder.
"""

import os
import time

import strategies.steady_climb as base

init = base.init
on_new_bar = base.on_new_bar


def on_new_bar_periodically(ctx, last_bar, ask_open, bid_open):
    k = ctx.parameters_instance["k"]
    if k == 0.7:
        raise ValueError("k=0.7 is refused by this test strategy")
    if k == 0.9:
        os._exit(3)  # the worker process dies, as in a crash of compiled code
    if k == 0.3:
        time.sleep(0.002)  # a slow run (half a second over the bundled year): worth workers
    return base.on_new_bar_periodically(ctx, last_bar, ask_open, bid_open)
