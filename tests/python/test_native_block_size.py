"""KvStore block-size settings: the set-once size classes and the warning line of every refusal."""
import threading

import pytest



def warnings_of(capfd, method):
    """The warning lines of `method` written since the last call, as their text after the target."""
    out = capfd.readouterr().out
    lines = [l for l in out.splitlines() if f"_native: {method} failed" in l]
    assert all("warn" in l.lower() for l in lines), lines
    return [l[l.index("_native: "):] for l in lines]


def test_settings_table_with_their_warning_lines(open_store, capfd):
    store = open_store()
    capfd.readouterr()
    def field(value):  # log fields are quoted when they hold a blank
        return f'"{value}"' if " " in value else value

    def bytes_failed(size, err):
        return f"_native: set_block_size_bytes failed block_size_bytes={size} err={field(err)}"

    def classes_failed(classes, err):
        return f"_native: set_block_size_classes failed classes={field(classes)} err={field(err)}"
    # (call, argument, code, warning line or None, classes afterwards), in order on one store.
    steps = [
        ("set_block_size_bytes", 0, -1, bytes_failed(0, "fixed block size must be > 0"), []),
        ("set_block_size_classes", [0], -1, classes_failed("[0]", "fixed block size classes must all be > 0"), []),
        ("set_block_size_classes", [], -1, classes_failed("[]", "fixed block size classes must not be empty"), []),
        ("set_block_size_classes", (8192, 0), -1,
         classes_failed("[8192, 0]", "fixed block size classes must all be > 0"), []),
        ("set_block_size_bytes", 4096, 0, None, [4096]),
        ("set_block_size_bytes", 4096, 0, None, [4096]),
        ("set_block_size_classes", [4096, 4096], 0, None, [4096]),
        ("set_block_size_bytes", 8192, -1,
         bytes_failed(8192, "fixed block classes already set to [4096], cannot change to [8192]"), [4096]),
        ("set_block_size_classes", [8192, 4096], -1,
         classes_failed("[8192, 4096]",
                               "fixed block classes already set to [4096], cannot change to [4096, 8192]"), [4096]),
    ]
    for method, arg, code, line, classes in steps:
        assert getattr(store, method)(arg) == code, (method, arg)
        assert warnings_of(capfd, method) == ([line] if line else []), (method, arg)
        assert store.block_size_classes() == classes, (method, arg)


def test_classes_are_normalised_and_set_once(open_store):
    store = open_store()
    assert store.block_size_classes() == []
    assert store.set_block_size_classes([8192, 4096, 8192]) == 0
    assert store.block_size_classes() == [4096, 8192]
    assert store.set_block_size_classes(classes=[4096, 8192]) == 0
    assert store.set_block_size_bytes(block_size_bytes=8192) == -1
    assert store.block_size_classes() == [4096, 8192]


def test_store_built_with_a_block_size_has_it_as_its_classes(open_store):
    store = open_store(block_size_bytes=65536)
    assert store.block_size_classes() == [65536]
    assert store.set_block_size_bytes(65536) == 0
    assert store.set_block_size_classes([65536, 65536]) == 0


def test_concurrent_different_settings_record_exactly_one(open_store):
    for attempt in range(5):
        store = open_store()
        codes = {}
        barrier = threading.Barrier(2)

        def set_(size):
            barrier.wait()
            codes[size] = store.set_block_size_bytes(size)

        threads = [threading.Thread(target=set_, args=(s,)) for s in (4096, 8192)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert sorted(codes.values()) == [-1, 0], codes
        winner = [s for s, c in codes.items() if c == 0]
        assert store.block_size_classes() == winner
    

def test_argument_errors(open_store):
    store = open_store()
    with pytest.raises(TypeError, match="argument 'classes'"):
        store.set_block_size_classes("4096")
    with pytest.raises(TypeError, match="argument 'classes'"):
        store.set_block_size_classes([4096.0])
    with pytest.raises(OverflowError):
        store.set_block_size_bytes(-1)
    with pytest.raises(OverflowError):
        store.set_block_size_classes([2 ** 64])
    with pytest.raises(TypeError):
        store.block_size_classes(1)
    assert store.block_size_classes() == []
