"""free_ports.py: fixed ports stay out of the kernel's ephemeral range."""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import free_ports  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize(
    "ephemeral, lowest, highest",
    [
        ((32768, 60999), 20000, 32767),  # Linux's default: below it
        ((49152, 65535), 20000, 49151),  # the IANA range
        ((1024, 40000), 40001, 65535),  # no room below: above it
    ],
)
def test_candidates_avoid_the_ephemeral_range(ephemeral, lowest, highest):
    pool = free_ports.candidates(ephemeral)
    assert (pool.start, pool.stop - 1) == (lowest, highest)


def test_no_room_outside_the_range_is_an_error():
    with pytest.raises(SystemExit, match="no room for fixed ports"):
        free_ports.candidates((1024, 65000))


@pytest.mark.parametrize("text", ["", "garbage", "40000 30000", "1 2 3", "0 70000"])
def test_an_unreadable_range_file_means_the_default(tmp_path, text):
    f = tmp_path / "range"
    f.write_text(text)
    assert free_ports.local_range(str(f)) == (32768, 60999)
    assert free_ports.local_range(str(tmp_path / "missing")) == (32768, 60999)


def test_picked_ports_are_distinct_free_and_outside_this_machines_range():
    taken = [str(p) for p in free_ports.candidates(free_ports.local_range())[:200]]
    out = subprocess.run(
        [sys.executable, os.path.join(HERE, "free_ports.py"), "20", *taken],
        check=True, capture_output=True, text=True,
    ).stdout.strip()
    ports = [int(p) for p in out.split(";")]
    assert len(ports) == len(set(ports)) == 20
    lo, hi = free_ports.local_range()
    assert all(not lo <= p <= hi for p in ports)
    assert not set(ports) & {int(p) for p in taken}
