"""Output files: what each kind of path gets, umask, same file twice, an input, descriptors, paths
swapped after the check, failures that leave nothing."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import hang_guard, run_python, subprocess_prefix
from runner.outputs import OutputError, check, check_distinct, check_not_inputs, write, write_all

NEW = b'{"new": true}\n'


def put(data):
    return lambda handle: handle.write(data)


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


def kind(path):
    mode = os.lstat(path).st_mode
    for name, test in (("link", stat.S_ISLNK), ("file", stat.S_ISREG), ("chr", stat.S_ISCHR),
                       ("fifo", stat.S_ISFIFO), ("dir", stat.S_ISDIR)):
        if test(mode):
            return name
    return "other"


def leftovers(folder):
    return sorted(p.name for p in folder.rglob(".*.tmp"))


# Each case makes its path in tmp_path and returns (path to give, file that must hold NEW or
# None, the kind the given path must still be afterwards).

def regular(tmp):
    (tmp / "r.json").write_bytes(b"old")
    os.chmod(tmp / "r.json", 0o640)
    return tmp / "r.json", tmp / "r.json", "file"


def missing(tmp):
    return tmp / "new" / "deeper" / "r.json", tmp / "new" / "deeper" / "r.json", "file"


def symlink(tmp):
    (tmp / "real").mkdir()
    (tmp / "real" / "r.json").write_bytes(b"old")
    (tmp / "link.json").symlink_to(tmp / "real" / "r.json")
    return tmp / "link.json", tmp / "real" / "r.json", "link"


def symlink_chain_dangling(tmp):
    (tmp / "b.json").symlink_to(tmp / "target.json")
    (tmp / "a.json").symlink_to("b.json")
    return tmp / "a.json", tmp / "target.json", "link"


def device(tmp):
    node = tmp / "null"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # the null device, in tmp only
    except PermissionError:
        pytest.skip("mknod needs CAP_MKNOD")
    return node, None, "chr"


def device_through_symlink(tmp):
    node, _, _ = device(tmp)
    (tmp / "out.json").symlink_to(node)
    return tmp / "out.json", None, "link"


@pytest.mark.parametrize("case", [regular, missing, symlink, symlink_chain_dangling, device,
                                  device_through_symlink])
def test_output_path_table(tmp_path, umask_022, case):
    path, holder, after = case(tmp_path)
    before = os.lstat(path) if os.path.lexists(path) else None
    write(path, put(NEW))
    assert kind(path) == after
    if before is not None and after != "file":
        assert os.lstat(path).st_ino == before.st_ino  # the name still names the same thing
    if holder is not None:
        assert holder.read_bytes() == NEW and kind(holder) == "file"
    if case is regular:
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o640  # a replaced file keeps its mode
    if case in (missing, symlink_chain_dangling):
        assert stat.S_IMODE(os.stat(holder).st_mode) == 0o644
    if case in (device, device_through_symlink):
        assert os.stat(path).st_rdev == os.makedev(1, 3)
    assert leftovers(tmp_path) == []


def test_fifo_with_a_reader_gets_the_bytes(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        write(fifo, put(NEW))
        assert os.read(reader, 1000) == NEW
    finally:
        os.close(reader)
    assert kind(fifo) == "fifo"


def test_descriptor_named_through_proc_is_written_in_place(tmp_path):
    r, w = os.pipe()
    try:
        write(f"/dev/fd/{w}", put(NEW))
        assert os.read(r, 1000) == NEW
    finally:
        os.close(r)
        os.close(w)
    assert leftovers(tmp_path) == []


def fifo_without_reader(tmp):
    os.mkfifo(tmp / "pipe")
    return tmp / "pipe"


def folder(tmp):
    (tmp / "d").mkdir()
    return tmp / "d"


def under_a_file(tmp):
    (tmp / "plain").write_bytes(b"old")
    return tmp / "plain" / "r.json"


def symlink_loop(tmp):
    (tmp / "a").symlink_to("b")
    (tmp / "b").symlink_to("a")
    return tmp / "a"


@pytest.mark.parametrize("case, message", [
    (fifo_without_reader, "nothing reads from it (a FIFO without a reader)"),
    (folder, "it is a folder"),
    (under_a_file, "Not a directory"),
    (symlink_loop, "too many levels of symbolic links"),
])
def test_refused_paths(tmp_path, case, message):
    path = case(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(OutputError) as info:
        write(path, put(NEW))
    text = str(info.value)
    assert text == f"cannot write {path}: {message}" and "\n" not in text
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    if case is under_a_file:
        assert (tmp_path / "plain").read_bytes() == b"old"


def test_unwritable_folder_is_refused_and_left_alone():
    # As root every folder is writable, so the child drops to an unprivileged user first.
    top = tempfile.mkdtemp(prefix="barcore-out-")
    try:
        os.chmod(top, 0o755)
        locked = os.path.join(top, "locked")
        os.mkdir(locked, 0o555)
        os.chmod(locked, 0o555)
        target = os.path.join(locked, "sub", "r.json")
        proc = run_python(f"""
            import os, sys
            from runner.outputs import OutputError, check, write
            if os.getuid() == 0:
                os.setgroups([]); os.setgid(65534); os.setuid(65534)
            for step in (check, lambda p: write(p, lambda f: f.write(b"x"))):
                try:
                    step([{target!r}]) if step is check else step({target!r})
                except OutputError as exc:
                    print(exc)
        """)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.splitlines() == [
            f"cannot write {target}: Permission denied ({locked})",
            f"cannot write {target}: Permission denied",
        ]
        assert os.listdir(locked) == []
    finally:
        shutil.rmtree(top)


@pytest.mark.parametrize("mask, mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)])
def test_new_files_and_folders_follow_the_umask(tmp_path, mask, mode):
    old = os.umask(mask)
    try:
        write(tmp_path / "made" / "r.json", put(NEW))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "made" / "r.json").st_mode) == mode
    assert stat.S_IMODE(os.stat(tmp_path / "made").st_mode) == 0o777 & ~mask


def test_same_file_twice_is_refused_before_anything(tmp_path):
    (tmp_path / "r.json").write_bytes(b"old")
    (tmp_path / "alias.json").symlink_to("r.json")
    os.link(tmp_path / "r.json", tmp_path / "hard.json")
    same = [
        (tmp_path / "r.json", tmp_path / "r.json"),
        (tmp_path / "r.json", tmp_path / "x" / ".." / "r.json"),
        (tmp_path / "alias.json", tmp_path / "r.json"),
        (tmp_path / "hard.json", tmp_path / "r.json"),
    ]
    for a, b in same:
        with pytest.raises(OutputError, match="^--json and --chart name the same file: "):
            check_distinct({"--json": a, "--chart": b})
        with pytest.raises(OutputError, match="^two outputs name the same file: "):
            write_all([(a, put(NEW)), (b, put(NEW))])
    check_distinct({"--json": tmp_path / "r.json", "--chart": tmp_path / "c.png", "--other": None})
    assert (tmp_path / "r.json").read_bytes() == b"old"
    assert not (tmp_path / "x").exists()


def test_a_failed_write_leaves_no_file_and_no_new_folder(tmp_path):
    (tmp_path / "r.json").write_bytes(b"previous run")

    def broken(handle):
        handle.write(b"half")
        raise RuntimeError("disk gone")

    with pytest.raises(RuntimeError, match="disk gone"):
        write_all([(tmp_path / "r.json", put(NEW)), (tmp_path / "a" / "b" / "c.png", broken)])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.json"]
    assert (tmp_path / "r.json").read_bytes() == b"previous run"

    os.mkfifo(tmp_path / "pipe")  # in-place writes come after the staged files: these never land
    with pytest.raises(OutputError, match="FIFO without a reader"):
        write_all([(tmp_path / "new" / "r.json", put(NEW)), (tmp_path / "pipe", put(NEW))])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe", "r.json"]


def test_check_before_the_run_writes_nothing(tmp_path):
    (tmp_path / "d").mkdir()
    with pytest.raises(OutputError, match="it is a folder"):
        check({"--json": tmp_path / "ok" / "r.json", "--chart": tmp_path / "d"})
    check({"--json": tmp_path / "ok" / "r.json", "--chart": tmp_path / "c.png"})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d"]


# ---------------------------------------------------------------- descriptors, inputs, swaps

@pytest.mark.parametrize("flags, expected", [
    (os.O_WRONLY | os.O_APPEND, b"old" + NEW),  # >> log: added at its end
    (os.O_WRONLY, NEW + b"d!"[1:]),             # > log after a write of 'ol': where the offset stands
    (os.O_RDWR | os.O_APPEND, b"old" + NEW),
])
def test_descriptor_rows_are_written_through_the_descriptor(tmp_path, flags, expected):
    log = tmp_path / "log.txt"
    log.write_bytes(b"old")
    inode = os.stat(log).st_ino
    fd = os.open(log, flags)
    try:
        if not flags & os.O_APPEND:
            os.write(fd, b"ol")  # the offset now stands at 2
            expected = b"ol" + NEW
        for name in (f"/dev/fd/{fd}", f"/proc/self/fd/{fd}"):
            check([name])
        write(f"/dev/fd/{fd}", put(NEW))
    finally:
        os.close(fd)
    assert log.read_bytes() == expected and os.stat(log).st_ino == inode
    assert leftovers(tmp_path) == []


def test_standard_output_appended_to_a_log(tmp_path):
    log = tmp_path / "log.txt"
    log.write_bytes(b"earlier lines\n")
    (tmp_path / "out.json").symlink_to("/dev/stdout")  # a link to it too
    with open(log, "ab") as handle:
        proc = subprocess.run(subprocess_prefix() + [sys.executable, "-c", textwrap.dedent(f"""
            from runner.outputs import write
            print("report", flush=True)
            write("/dev/stdout", lambda f: f.write(b"json\\n"))
            write({str(tmp_path / "out.json")!r}, lambda f: f.write(b"again\\n"))
            print("written")
        """)], stdout=handle, stderr=subprocess.PIPE, timeout=hang_guard(120))
    assert proc.returncode == 0, proc.stderr
    assert log.read_bytes() == b"earlier lines\nreport\njson\nagain\nwritten\n"


@pytest.mark.parametrize("name, message", [
    ("/dev/fd/{closed}", "descriptor {closed} is not open"),
    ("/dev/fd/{reading}", "descriptor {reading} is open for reading only"),
    ("/proc/1/fd/1", "it names a descriptor of another process"),
])
def test_refused_descriptors(tmp_path, name, message):
    if os.getpid() == 1:
        pytest.skip("this is process 1")
    (tmp_path / "data").write_bytes(b"old")
    reading = os.open(tmp_path / "data", os.O_RDONLY)
    closed = os.open(tmp_path / "data", os.O_RDONLY)
    os.close(closed)
    try:
        path = name.format(closed=closed, reading=reading)
        for step in (lambda: check([path]), lambda: write(path, put(NEW))):
            with pytest.raises(OutputError) as info:
                step()
            assert str(info.value) == f"cannot write {path}: {message.format(closed=closed, reading=reading)}"
    finally:
        os.close(reading)
    assert (tmp_path / "data").read_bytes() == b"old"


def input_itself(tmp):
    return tmp / "bars.csv"


def input_through_a_link(tmp):
    (tmp / "out.json").symlink_to("bars.csv")
    return tmp / "out.json"


def input_through_a_hard_link(tmp):
    os.link(tmp / "bars.csv", tmp / "out.json")
    return tmp / "out.json"


def input_by_another_spelling(tmp):
    (tmp / "sub").mkdir()
    return tmp / "sub" / ".." / "bars.csv"


def input_through_a_descriptor(tmp):
    fd = os.open(tmp / "bars.csv", os.O_WRONLY | os.O_APPEND)
    return f"/dev/fd/{fd}"


@pytest.mark.parametrize("case", [input_itself, input_through_a_link, input_through_a_hard_link,
                                  input_by_another_spelling, input_through_a_descriptor])
def test_an_output_over_an_input_is_refused(tmp_path, case):
    (tmp_path / "bars.csv").write_bytes(b"the data")
    path = case(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    try:
        for step in (lambda: check({"--json": path}, inputs=[tmp_path / "bars.csv"]),
                     lambda: check_not_inputs({"--json": path}, [str(tmp_path / "bars.csv")]),
                     lambda: write_all([(path, put(NEW))], inputs=[tmp_path / "bars.csv"])):
            with pytest.raises(OutputError) as info:
                step()
            assert str(info.value).endswith(f" is the input {tmp_path / 'bars.csv'}: writing it would destroy "
                                            "the data")
    finally:
        if str(path).startswith("/dev/fd/"):
            os.close(int(str(path).rsplit("/", 1)[1]))
    assert (tmp_path / "bars.csv").read_bytes() == b"the data"
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_inputs_that_are_not_files_do_not_refuse_an_output(tmp_path):
    check_not_inputs({"--json": "/dev/stdout", "--chart": tmp_path / "c.png"}, ["-", "/dev/null", None, object()])


def _swap_after_the_check(monkeypatch, swap):
    """Runs `swap(path)` between the check of an output and its opening."""
    from runner import outputs

    real = outputs._plan

    def plan_then_swap(path):
        found = real(path)
        swap(path)
        return found

    monkeypatch.setattr(outputs, "_plan", plan_then_swap)


def to_a_file(tmp):
    def swap(path):
        os.unlink(path)
        (tmp / "pipe").write_bytes(b"precious")
    return swap, tmp / "pipe"


def to_a_link(tmp):
    def swap(path):
        os.unlink(path)
        (tmp / "pipe").symlink_to("precious")
    (tmp / "precious").write_bytes(b"precious")
    return swap, tmp / "precious"


def to_another_fifo(tmp):
    def swap(path):
        os.mkfifo(tmp / "other")
        readers.append(os.open(tmp / "other", os.O_RDONLY | os.O_NONBLOCK))
        os.replace(tmp / "other", path)
    return swap, None


readers = []


@pytest.mark.parametrize("case, message", [
    (to_a_file, "it changed after it was checked; nothing written"),
    (to_a_link, "it became a symbolic link after it was checked"),
    (to_another_fifo, "it changed after it was checked; nothing written"),
])
def test_a_fifo_swapped_after_the_check_is_refused(tmp_path, monkeypatch, case, message):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # the check sees a FIFO with a reader
    swap, holder = case(tmp_path)
    _swap_after_the_check(monkeypatch, swap)
    try:
        with pytest.raises(OutputError) as info:
            write(fifo, put(NEW))
    finally:
        for fd in [reader] + readers:
            os.close(fd)
        readers.clear()
    assert str(info.value) == f"cannot write {fifo}: {message}"
    if holder is not None:
        assert holder.read_bytes() == b"precious"


def test_a_file_swapped_for_a_fifo_before_the_rename_is_refused(tmp_path, monkeypatch):
    target = tmp_path / "r.json"
    target.write_bytes(b"old")

    def swap(path):
        os.unlink(path)
        os.mkfifo(path)

    _swap_after_the_check(monkeypatch, swap)
    with pytest.raises(OutputError, match="changed after it was checked"):
        write(target, put(NEW))
    assert kind(target) == "fifo" and leftovers(tmp_path) == []
