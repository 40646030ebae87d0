"""Runs the Python examples of docs/*.md, each file's blocks in order in one
namespace, inside a fresh directory."""
import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


@pytest.mark.parametrize("document", sorted(DOCS.glob("*.md")), ids=lambda p: p.name)
def test_documentation_examples_run(document, tmp_path, monkeypatch):
    blocks = BLOCK.findall(document.read_text())
    assert blocks, f"{document.name} has no Python example"
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__doc_example__"}
    for number, block in enumerate(blocks):
        exec(compile(block, f"{document.name}[{number}]", "exec"), namespace)
