"""The tool's words come from its tables: every finding has its sentence, every verdict its entry,
and the page's CSS for the verdicts is written from theirs."""

import unittest

import support  # noqa: F401  (puts the package on the path)
from compare_runs import verdicts, words
from compare_runs.model.results import Kind
from compare_runs.verdicts import Verdict


class Tables(unittest.TestCase):
    def test_every_kind_of_finding_has_its_sentence(self):
        self.assertEqual(set(words.SENTENCES), set(Kind))

    def test_every_verdict_has_its_entry_and_its_colours_on_the_page(self):
        self.assertEqual([entry.verdict for entry in verdicts.TABLE], list(Verdict))
        rules = verdicts.css_rules()
        for entry in verdicts.TABLE:
            with self.subTest(verdict=entry.verdict.value):
                self.assertIn(f"td.{entry.css_class} .verdict {{ background: ", rules)
                self.assertIn(entry.colour, rules + verdicts.css_variables())
        # Only the words that decide are findings; only those more runs can decide add a round.
        self.assertEqual({v for v in Verdict if v.decided}, {Verdict.LOWER, Verdict.HIGHER, Verdict.SAME})
        self.assertEqual({v for v in Verdict if v.wants_runs}, {Verdict.OPEN, Verdict.TOO_FEW})


if __name__ == "__main__":
    unittest.main()
