// copysweep's reporters: Google Benchmark's console and file reporters,
// with aggregates whose rates belong to their own time, and an exit status
// that says what went wrong.
#pragma once

#include <string>
#include <vector>

#include "options.h"

// A signal as a line that says a run or a process ended on it names it:
// "SIGINT", "SIGKILL", "SIGSEGV", ... ("signal N" for one without a name).
std::string SignalName(int signal);

// The file Google Benchmark writes for --benchmark_out: beside it, a
// temporary one that takes its place once whole (so that a full disk, a
// kill or lost output leaves the previous file or a complete one); a
// process of a run writes its rows file in place, for the run to read what
// it finished.  "" without --benchmark_out.
std::string OutputPath(const Options& options);

// "process I of N: " in a process of a run of several (--as-process), else
// "": what its progress and calibration lines begin with.
std::string ProcessLabel(const Options& options);

// --benchmark_filter as the user gave it ("" for none), and Google
// Benchmark's filter made to keep the calibration's benchmarks, which a
// run's verdicts need (a filter that leaves out everything else keeps them
// too): a positive filter X becomes (X)|^calibration/, a negative one
// keeps them where it does not match them.  Call once, after
// benchmark::Initialize.
const std::string& UserFilter();
void KeepCalibration();

// The console: compact (the default: per size band each routine's ratio
// with its interval and its ticks, at the end) unless the command line
// (`given`) or the environment chose Google Benchmark's with
// --benchmark_format or --benchmark_counters_tabular.
void ChooseConsole(const std::vector<std::string>& given);

// Whether standard output is open; else one line in `error`.  Checked before
// anything is opened, since a file opened with it closed would take its place.
bool StandardOutputOpen(std::string& error);

// Runs the benchmarks registered with Google Benchmark through copysweep's
// reporters and returns the exit status, with one line on stderr for each
// reason that is not 0:
//   1    a benchmark had an error (a wrong copy), or the results could not
//        be written to stdout or to --benchmark_out;
//   2    no benchmark matched --benchmark_filter;
//   129, 130, 143  SIGHUP, SIGINT or SIGTERM: the run ends after the
//        benchmark under way,
//        with every output complete (the file a valid JSON file of what
//        finished).  A second signal ends it at once.
// Before they are reported, the _mean and _median rows get the
// bytes_per_cycle and bytes_per_second of their own cycles and time, the
// ratio of their own cycles to their baseline_cycles, intervals over the
// repetitions, and a label where the repetitions' ratios fall into two
// modes (statistic.h).
// `line` is shown on the console right after the run's context.  While
// stderr is a terminal (and without --quiet), a run that has lasted a few
// seconds keeps one line there, rewritten in place: the benchmarks done
// of the `benchmarks` registered, the time so far and an estimate of what
// remains.
// `verdicts`: a run of processes' verdicts over them (verdicts.h), the
// label of calibration/end's aggregate rows; without it, the run's are its
// calibration/end row's own.  Either way the run's verdicts are said on
// stderr at the end, once.
int RunBenchmarks(const Options& options, const std::string& line, size_t benchmarks,
                  const std::string& verdicts = "");
