from types import ModuleType
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt
from typing_extensions import disjoint_base

np: ModuleType

_State = tuple[Any, ...]

@disjoint_base
class PlainGradient:
    """The slope (newest - oldest) / length of a window of the last `length` values, in
    single precision. Pickles and copies in a stored format guarded by a layout checksum."""

    def __init__(self, length: SupportsInt) -> None: ...
    def to_next(self, data: SupportsFloat | SupportsIndex) -> float | None:
        """Feeds one value; returns the slope, or None until `length` values have been fed."""
    def __reduce__(
        self,
    ) -> tuple[Any, tuple[type[PlainGradient], int, None], _State] | tuple[Any, tuple[type[PlainGradient], int, _State]]: ...
    def __setstate__(self, __pyx_state: _State | None) -> None: ...

def __pyx_unpickle_PlainGradient(
    __pyx_type: type[PlainGradient], __pyx_checksum: SupportsInt, __pyx_state: _State | None
) -> PlainGradient: ...
