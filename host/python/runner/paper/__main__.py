"""``python -m runner.paper``: the command line (runner.paper.cli)."""

import sys

from runner.paper.cli import main

if __name__ == "__main__":
    sys.exit(main())
