// Separate processes of one run.  A process draws things that its own
// repetitions never sample again: where its code and stack land, the pages
// its buffers got.  So with --processes=N copysweep runs its plan in N fresh
// processes of itself, one after the other, each writing its rows to a file
// of its own; then it reports every benchmark once more through Google
// Benchmark, as N repetitions, one per process, whose _mean and _median
// rows (and their intervals, Student's t on the logarithms of the
// processes' figures) are over the processes.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

// One line of the run's context, recorded (for a process's file) and handed
// to Google Benchmark.
void AddContext(const std::string& key, const std::string& value);

// The reporter with which a process of a run writes its context and rows
// to its file (--benchmark_out), for the run that started it to read.
std::unique_ptr<benchmark::BenchmarkReporter> ProcessRowsReporter();

// One row of a process's file: what Google Benchmark reported of a run.
struct ProcessRow {
  std::string name;  // run_name, e.g. memcpy/size:2048/dst:0/src:0/manual_time
  bool aggregate = false;
  std::string aggregateName;
  int64_t iterations = 0;
  double secondsPerIteration = 0;
  bool error = false;
  std::string errorMessage, label;
  std::vector<std::pair<std::string, double>> counters;
};

struct ProcessFile {
  std::vector<std::pair<std::string, std::string>> context;
  std::vector<ProcessRow> rows;
  bool complete = false;  // it ends in "end" and no signal ended its process: it ran every benchmark
  int process = 0;        // which process of the run wrote it, from 1
};

// A process's file as ProcessRowsReporter wrote it, its whole lines (a last
// line cut short is left out); false with `error` when it cannot be read or
// holds a line of another form.
bool ReadProcessFile(const std::string& path, ProcessFile& file, std::string& error);

// The figure of one benchmark in one process: its _mean row where it ran
// repetitions, else its one row; null when the process has none.
const ProcessRow* ProcessFigure(const ProcessFile& file, const std::string& name);

// Runs `count` processes of this program (argv as it was given, less
// --processes and the output flags, plus --as-process and a file of its own
// in `folder`), one after another, their standard output discarded.  A
// process that ends in 1 (a wrong copy, lost output) leaves the others to
// run; one that ends in 2 (no benchmark matched) or on a signal ends the
// series.  SIGTERM, SIGHUP, and a SIGINT sent by kill, are passed on to the process
// under way (a terminal's SIGINT reaches it already).  Returns the files of
// the processes that wrote any (that of a process a signal ended not
// complete), the worst exit status (0, 1, 2, or 128 + the signal), and in
// `signal` the signal that ended the series, or 0.
struct ProcessSeries {
  std::vector<ProcessFile> files;
  int status = 0;
  int signal = 0;
  int endedIn = 0;  // the process (from 1) under way when a signal ended it, or 0
};
ProcessSeries RunProcessSeries(const std::vector<std::string>& argv, int count,
                               const std::string& folder);

// Every benchmark of the processes' files registered with Google Benchmark
// (run with --benchmark_repetitions=count and a minimum time that one
// iteration passes): the k-th repetition reports the k-th process's figure
// (its counters, label or error, and its time per iteration), and a counter
// `process` (from 0) and `process_iterations` beside them; a repetition
// whose process did not run the benchmark is an error naming it.
void RegisterProcessRows(const std::vector<ProcessFile>& files, int count);
