"""copysweep's plots, by job: results (a run read from its JSON file),
figures (every PNG) and report (index.html).  plot.py is the command."""
