"""The pairing experiment's own analysis, apart from compare-runs: tools/pairing-experiment runs its
blocks, and `tools/pairing-experiment tables FOLDER ...` sets them side by side (analysis.py, the
figures; tables.py, its two tables)."""
