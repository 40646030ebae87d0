"""The module entry: the entries it registers, their order, and the
translation of native failures into Python exceptions."""
import importlib
import os
import subprocess
import sys
import textwrap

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


LIBRARY_MESSAGES = textwrap.dedent("""
    import sys
    import numpy as np
    import _native_s_ as m

    vault = m.Vault()
    vault.open(sys.argv[1], create_if_missing=True, read_only=False)
    vault.create_dataset("x", np.dtype("uint8"), ())
    vault.close()
    data = open(sys.argv[1], "rb").read()
    # A header whose signature is not UTF-8: protobuf refuses it and logs why.
    open(sys.argv[1], "wb").write(data.replace(b"D7 Photons Data", b"\\xff" * 15, 1))
    try:
        vault.open(sys.argv[1], backend="seven")
    except RuntimeError as error:
        print(error)
    # A configuration the solver refuses, with a log line of its own.
    options = m.GradientSolverOptions()
    options.max_num_iterations = -1
    report = m.opt_solve_gradient(options, lambda x: (float(x @ x), 2 * x), np.ones(2))
    print("Invalid configuration" in report)
""")


def test_the_libraries_beneath_print_nothing(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", LIBRARY_MESSAGES, str(tmp_path / "bad.d7")],
                            env=env, capture_output=True, text=True)
    assert (result.returncode, result.stdout, result.stderr) == (0, "Cannot parse entry\nTrue\n", "")
