"""The defaults that both the command line and the analysis use, each once and with no import,
so that --help can show them without loading a statistics library."""

DEFAULT_THRESHOLD = 0.02  # a ratio within 1 ± 2% is the same: docs/comparing.md says why
SHOWN_STEPS = 20  # steps a history judges unless told: the most recent (each is a random-effects fit)
