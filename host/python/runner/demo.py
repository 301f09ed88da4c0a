"""A first look at barcore: build a run context and show what it holds."""

from runner.context import Context


def main():
    ctx = Context(None, "EURUSD", 10000.0, 0.0003, "2017-04-19", "2018-02-07", "1D", None)
    print("barcore run context")
    for name in ("instrument", "frequency", "str_name", "initial_cash", "commission_rate",
                 "start_date", "end_date", "parameters", "parameters_instance"):
        print(f"  {name:20} {getattr(ctx, name)!r}")


if __name__ == "__main__":
    main()
