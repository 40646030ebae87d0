"""The module entry: the entries it registers, their order, and the
translation of native failures into Python exceptions."""
import importlib
import os
import sys

import pytest

import _native_s_

PROBE_DIR = os.environ.get("NIMBREL_PROBE_DIR")


def test_imports_on_this_interpreter():
    assert sys.version.startswith("3.13")
    assert _native_s_.__doc__ is None


@pytest.fixture()
def probes(monkeypatch):
    if not PROBE_DIR or not os.path.isdir(PROBE_DIR):
        pytest.skip("probe modules are built with the native tests")
    monkeypatch.syspath_prepend(PROBE_DIR)
    yield
    for name in list(sys.modules):
        if name.startswith("_entry_probe"):
            del sys.modules[name]


def test_registration_steps_run_in_order(probes):
    probe = importlib.import_module("_entry_probe_ok")
    assert probe.order == ["first", "second"]


def test_python_error_in_a_step_fails_the_import_with_its_cause(probes):
    with pytest.raises(ImportError, match="^initialization failed$") as info:
        importlib.import_module("_entry_probe_fail_python")
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == "raised by a registration step"
    assert "_entry_probe_fail_python" not in sys.modules


def test_native_error_in_a_step_fails_the_import_with_its_message(probes):
    with pytest.raises(ImportError, match="^native failure in a registration step$"):
        importlib.import_module("_entry_probe_fail_native")


@pytest.mark.parametrize(
    "kind, exception, text",
    [
        ("runtime_error", RuntimeError, "runtime message"),
        ("invalid_argument", ValueError, "invalid message"),
        ("domain_error", ValueError, "domain message"),
        ("out_of_range", IndexError, "range message"),
        ("overflow_error", OverflowError, "overflow message"),
        ("bad_alloc", MemoryError, None),
        ("unknown", RuntimeError, "Caught an unknown exception!"),
    ],
)
def test_native_exceptions_translate(probes, kind, exception, text):
    probe = importlib.import_module("_entry_probe_ok")
    with pytest.raises(exception) as info:
        probe.throw(kind)
    if text is not None:
        assert str(info.value) == text
