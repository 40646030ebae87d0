"""nimbrel: fast time-resolved single-photon data for Python.

Everything of the native module `_native_s_` is available here, with a few
conveniences on top: `Vault` works as a context manager and hands out
`Dataset` views that slice and iterate in chunks, and
`nimbrel.dask_array.from_vault` presents a dataset as a lazily read dask
array.
"""
from _native_s_ import *  # noqa: F401,F403  (the native API, unchanged)
import _native_s_ as native

from .vault import BACKENDS, Dataset, Vault, open_vault

__all__ = [name for name in dir(native) if not name.startswith("_")]
__all__ += ["BACKENDS", "Dataset", "Vault", "native", "open_vault"]
