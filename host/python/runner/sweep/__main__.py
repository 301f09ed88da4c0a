"""``python -m runner.sweep``: the command line (runner.sweep.cli)."""

import sys

from runner.sweep.cli import main

# Under the guard, as a script that calls a sweep must be: a call outside one would
# have the local cluster's workers forked (runner.sweep.places._unguarded_script).
if __name__ == "__main__":
    sys.exit(main())
