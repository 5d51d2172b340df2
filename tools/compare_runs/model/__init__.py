"""What flows through the tool, a module a concept: the JSON codec (codec); a report's figures
(report); configurations, runs and their records (runs); the plan of a matrix and the machine's
context (plan); the runs collected for a comparison and its results, with the findings (results).
Each is built in one place; each goes to JSON and comes back through the codec."""
