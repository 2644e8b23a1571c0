"""The crash-consistency suite's verdict (crash_consistency.Totals.failures): a suite that killed
nothing, whose restarts did not settle or that checked fewer runs than asked for proved nothing
and must fail, as one that lost a stamp does. No agent is run here."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from crash_consistency import Totals  # noqa: E402

PLANNED = 10


def totals(**figures):
    """The figures of a sound suite of PLANNED runs, with `figures` changed."""
    result = Totals()
    result.runs = PLANNED
    result.kills = PLANNED
    result.stamps_made = 400
    result.keys_made = 40
    result.planted = 20
    result.requests = 700
    for name, value in figures.items():
        if not hasattr(result, name):
            raise AttributeError(name)
        setattr(result, name, value)
    return result


class VerdictTest(unittest.TestCase):
    def test_a_sound_suite_passes(self):
        self.assertEqual(totals().failures(PLANNED), [])
        # Counted apart, not faults: a kill before the first stamp, a write cut by the kill.
        self.assertEqual(totals(kills_before_first_stamp=3, cut_at_write=2).failures(PLANNED), [])

    def test_each_way_of_proving_nothing_or_losing_a_stamp_fails(self):
        rows = [
            ("killed nothing at all", {"kills": 0, "not_killed": PLANNED}, "killed a running agent"),
            ("one kill found the agent already ended", {"kills": PLANNED - 1, "not_killed": 1},
             "kills that found the agent already ended"),
            ("no run at all", {"runs": 0, "kills": 0}, "0 of the 10 runs asked for were checked"),
            ("a run not checked", {"runs": PLANNED - 1}, "9 of the 10 runs asked for"),
            ("a restart that did not settle", {"not_settled": 1}, "restarts that did not settle"),
            ("a restart that did not end cleanly", {"unclean_exits": 1},
             "did not end with status 0"),
            ("a stamp lost", {"lost": 1}, "stamps lost"),
            ("an entry removed unconfirmed", {"removed_unconfirmed": 1},
             "removed without a confirming answer"),
            ("a value not its key's time", {"wrong_value": 1}, "not their key's time"),
            ("a store that failed its check", {"integrity_failures": 1}, "integrity_check"),
            ("a store set aside", {"set_aside": 1}, "set aside"),
        ]
        for name, figures, reason in rows:
            with self.subTest(name):
                failures = totals(**figures).failures(PLANNED)
                self.assertTrue(any(reason in failure for failure in failures), failures)


if __name__ == "__main__":
    unittest.main()
