"""The README's Python snippets, taken from the README itself: a newcomer pastes them first, so each
must run as written, and again in the same directory, since the README promises that a second run
continues the first. The reader opens the store the writer made, so they run in the README's order."""
import pathlib
import select
import subprocess
import sys
import textwrap

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_snippets(markdown):
    """The indented code blocks of a Markdown text that import the module, dedented."""
    blocks, block, previous = [], None, ""
    for line in markdown.splitlines() + [""]:
        if block is None:
            # An indented line right after a paragraph's line continues the paragraph.
            if line.startswith("    ") and not previous.strip():
                block = [line]
        elif line.startswith("    ") or not line.strip():
            block.append(line)
        else:
            blocks.append(textwrap.dedent("\n".join(block)).strip() + "\n")
            block = None
        previous = line
    if block is not None:
        blocks.append(textwrap.dedent("\n".join(block)).strip() + "\n")
    return [b for b in blocks if "import quelvane" in b]


SNIPPETS = python_snippets(README.read_text())
WRITER_CONFIG = "quelvane.StoreConfig(read_only=False)"
READER_CONFIG = "quelvane.StoreConfig(read_only=True)"


def snippet_opening_with(config):
    found = [s for s in SNIPPETS if f'quelvane.Store.open("example-data", {config})' in s]
    assert len(found) == 1, (config, SNIPPETS)
    return found[0]


def run_snippet(snippet, cwd):
    return subprocess.run([sys.executable, "-c", snippet], cwd=cwd, capture_output=True, text=True, timeout=60)


def test_the_writer_comes_before_the_reader():
    assert SNIPPETS.index(snippet_opening_with(WRITER_CONFIG)) < SNIPPETS.index(snippet_opening_with(READER_CONFIG))


def test_the_snippets_run_in_order_twice(tmp_path):
    reader = snippet_opening_with(READER_CONFIG)
    seen_by_reader = []
    for run in (1, 2):
        for snippet in SNIPPETS:
            proc = run_snippet(snippet, tmp_path)
            assert (proc.returncode, proc.stderr) == (0, ""), (run, snippet, proc.stderr[-2000:])
            if snippet == reader:
                seen_by_reader.append(int(proc.stdout.split()[0]))
    # The reader prints the latest timestamp: each writer run goes past what the one before left.
    assert seen_by_reader[0] < seen_by_reader[1], seen_by_reader


# Runs the snippet given as its argument with Store.open stopped after each open until a line
# arrives on stdin, so that another program can run while the snippet holds its store open.
HOLDING = textwrap.dedent("""
    import sys, types
    import quelvane as real

    class Store:
        @staticmethod
        def open(*args, **kwargs):
            store = real.Store.open(*args, **kwargs)
            print("opened", flush=True)
            sys.stdin.readline()
            return store

    proxy = types.ModuleType("quelvane")
    proxy.__getattr__ = lambda name: getattr(real, name)
    proxy.Store = Store
    sys.modules["quelvane"] = proxy
    exec(sys.argv[1], {"__name__": "__main__"})
""")


@pytest.mark.parametrize("held, writer_error", [
    (READER_CONFIG, ""),
    (WRITER_CONFIG, "QvanInvalidDataError: invalid data: store is already locked for writing"),
], ids=["the reader holds it", "another writer holds it"])
def test_the_writer_runs_while_a_snippet_holds_the_store(tmp_path, held, writer_error):
    writer = snippet_opening_with(WRITER_CONFIG)
    assert run_snippet(writer, tmp_path).returncode == 0  # the store the reader opens
    holder = subprocess.Popen([sys.executable, "-c", HOLDING, snippet_opening_with(held)], cwd=tmp_path,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert select.select([holder.stdout], [], [], 60)[0], "the held snippet never opened its store"
        assert holder.stdout.readline() == "opened\n", holder.stderr.read()
        proc = run_snippet(writer, tmp_path)
        if writer_error:
            assert proc.returncode != 0 and writer_error in proc.stderr, proc.stderr[-2000:]
        else:
            assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr[-2000:]
        _, holder_stderr = holder.communicate("\n", timeout=60)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    assert (holder.returncode, holder_stderr) == (0, ""), holder_stderr[-2000:]
