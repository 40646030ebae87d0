"""The demo runs end to end on a small acquisition and writes its images."""
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_produces_images_and_summary(tmp_path):
    result = subprocess.run(
        [sys.executable, str(DEMO), "--photons", "200000", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "fitted decay" in result.stdout and "timings:" in result.stdout
    for name in ("intensity.png", "lifetime.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The fitted lifetimes come back close to the simulated ones.
    rows = [line.split() for line in result.stdout.splitlines() if line.startswith("  ")]
    fitted = {row[0]: (float(row[1]), float(row[3])) for row in rows if len(row) == 4}
    assert set(fitted) == {"background", "cell", "membrane"}
    for simulated, estimate in fitted.values():
        assert abs(estimate - simulated) < 0.1 * simulated
