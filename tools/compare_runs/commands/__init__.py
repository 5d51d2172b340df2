"""The commands, a module each: run (a matrix of runs), reports (saved runs compared), noise (what a
machine's noise is made of) and check (one report against the reference). Each takes its typed
request (options.py) and returns the exit status; comparing holds what run and reports share."""
