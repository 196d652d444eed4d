#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform.h"
#include "processes.h"
#include "statistic.h"
#include "verdicts.h"

namespace {

using Run = benchmark::BenchmarkReporter::Run;

// The benchmark whose row holds the run's verdicts.
const char* const EndBenchmark = "calibration/end";

// The signal that asked the run to end, or 0.
volatile std::sig_atomic_t Interrupt = 0;

extern "C" void OnInterrupt(int signal) { Interrupt = signal; }

// SIGINT, SIGTERM and SIGHUP (a closed terminal) set Interrupt, once: the
// handler resets itself, so that a second signal ends the process at once.
// A signal that the parent ignored stays ignored.  Interrupted writes are
// restarted, so that a signal never reads as lost output.  A closed pipe
// on standard output is lost output (EPIPE), not the end of the process
// before its file is complete.
void CatchInterrupts() { PlatformCatchInterrupts(OnInterrupt); }


// The bytes one call of a row copies: its bytes_per_call counter (the mean
// of a replay), else the size in its name (size:N); -1 if it has neither.
double BytesPerCall(const Run& run) {
  const auto counter = run.counters.find("bytes_per_call");
  if (counter != run.counters.end()) return counter->second.value;
  const std::string name = run.run_name.str();
  for (size_t at = 0; at < name.size();) {
    size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(at, 5, "size:") == 0) return std::strtod(name.c_str() + at + 5, nullptr);
    at = slash + 1;
  }
  return -1;
}

void SetCounter(Run& row, const char* name, double value) {
  const auto counter = row.counters.find(name);
  if (counter != row.counters.end()) counter->second.value = value;
}

double Counter(const Run& run, const char* name) {
  const auto counter = run.counters.find(name);
  return counter == run.counters.end() ? -1 : counter->second.value;
}

double Cycles(const Run& run) { return Counter(run, "cycles"); }

// A row of --threads: its bytes_per_second becomes the threads' own rates
// added up (threads_bytes_per_second, thread_counters.cpp), the aggregate
// that a reference timing every thread over one window reads; Google
// Benchmark's figure, all bytes over the threads' mean time, stays as
// mean_time_bytes_per_second.  An aggregate row takes both as Google
// Benchmark's statistic of the repetitions' figures.  Returns whether the
// row is one.
bool UseThreadsRate(Run& row) {
  const auto rates = row.counters.find("threads_bytes_per_second");
  const auto google = row.counters.find("bytes_per_second");
  if (rates == row.counters.end() || google == row.counters.end()) return false;
  row.counters["mean_time_bytes_per_second"] = google->second;
  google->second.value = rates->second.value;
  row.counters.erase(rates);
  return true;
}

// An aggregate row's figures from its own: Google Benchmark takes the
// statistic of every counter on its own, so that a _median row's bytes per
// cycle would be the median of the repetitions' rates, not the rate of its
// cycles, and its ratio the median of their ratios, not its cycles over its
// baseline_cycles.  `repetitions` are the rows the aggregate was taken
// over, if known: a _mean or _median row's intervals are over them
// (statistic.h), and where their ratios fall into two levels the row's label
// says so.  Spreads of interval bounds mean nothing: the _stddev and _cv
// rows have none.  `threads`: a row of --threads (UseThreadsRate).
// `processes`: the repetitions are the processes of a series.
void FixAggregate(Run& row, const std::vector<Run>& repetitions, bool threads, bool processes) {
  if (row.run_type != Run::RT_Aggregate || row.error_occurred) return;
  const std::string& statistic = row.aggregate_name;
  if (statistic != "mean" && statistic != "median") {
    for (const char* name : {"cycles_low", "cycles_high", "ratio_low", "ratio_high",
                             "ratio_predict_low", "ratio_predict_high"})
      row.counters.erase(name);
    return;
  }
  const double bytes = BytesPerCall(row);
  const double cycles = Cycles(row);
  if (bytes >= 0 && cycles >= 0)
    SetCounter(row, "bytes_per_cycle", cycles > 0 ? bytes / cycles : 0.0);
  // A row of threads keeps the statistic of its summed rates (UseThreadsRate).
  if (bytes >= 0 && !threads) {
    // The row's real time is per iteration, and an iteration is one call.
    const double seconds = row.iterations > 0
                               ? row.real_accumulated_time / static_cast<double>(row.iterations)
                               : 0.0;
    SetCounter(row, "bytes_per_second", seconds > 0 ? bytes / seconds : 0.0);
  }
  const double baseline = Counter(row, "baseline_cycles");
  if (cycles < 0 || baseline < 0) return;
  const double ratio = baseline > 0 ? cycles / baseline : 0.0;
  SetCounter(row, "ratio_to_baseline", ratio);
  std::vector<double> cyclesOf, ratios;
  for (const Run& run : repetitions) {
    if (run.error_occurred || Cycles(run) < 0) continue;
    cyclesOf.push_back(Cycles(run));
    ratios.push_back(Counter(run, "ratio_to_baseline"));
  }
  // Each interval's width from the repetitions, about the row's own figure.
  const auto around = [&](const char* low, const char* high, double value,
                          const std::vector<double>& values) {
    const Estimate spread = OverRepetitions(values);
    const double factor = spread.value > 0 ? spread.high / spread.value : 1.0;
    SetCounter(row, low, value / factor);
    SetCounter(row, high, value * factor);
  };
  around("cycles_low", "cycles_high", cycles, cyclesOf);
  around("ratio_low", "ratio_high", ratio, ratios);
  // Where another run of the same command may put this row's ratio.
  const Estimate next = PredictionOverRepetitions(ratios);
  if (next.value > 0) {
    const double factor = next.high / next.value;
    row.counters["ratio_predict_low"] = ratio / factor;
    row.counters["ratio_predict_high"] = ratio * factor;
  }
  const Modes modes = FindModes(ratios);
  if (modes.found)
    row.report_label = "ratio in " + ModesText(modes, 3, processes ? "processes" : "repetitions") +
                       (processes ? ": run more processes (--processes)"
                                  : ": repeat with more repetitions and "
                                    "--benchmark_enable_random_interleaving");
}

// Whether Google Benchmark reports aggregates of these repetitions next: it
// takes them over two or more successful repetitions.
bool AggregatesFollow(const std::vector<Run>& runs) {
  size_t successful = 0;
  for (const Run& run : runs) {
    if (run.run_type == Run::RT_Aggregate) return false;
    if (!run.error_occurred) ++successful;
  }
  return successful >= 2 && runs.front().statistics != nullptr &&
         !runs.front().statistics->empty();
}

// The progress line on a terminal's stderr.
class Progress {
 public:
  Progress(const Options& options, size_t benchmarks)
      : shown_(!options.quiet && PlatformErrorIsTerminal()),
        process_(ProcessLabel(options)),
        total_(benchmarks * (options.interleaved ? options.repetitions : 1)),
        start_(std::chrono::steady_clock::now()) {}

  // Before anything else is written to the terminal: the line goes.
  void Clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

  // After each report: one more done, the line drawn again.
  void Done() {
    ++done_;
    if (!shown_) return;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (elapsed < FirstSeconds || done_ >= total_) return;
    const double left = elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_);
    std::fprintf(stderr,
                 "\r\033[Kcopysweep: %s%zu of %zu benchmarks done, %.0f s so far, about %.0f s left",
                 process_.c_str(), done_, total_, elapsed, left);
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  static constexpr double FirstSeconds = 2;  // shown once a run has lasted this long
  bool shown_, drawn_ = false;
  std::string process_;  // "process I of N: " in a process of a run, else ""
  size_t done_ = 0, total_;
  std::chrono::steady_clock::time_point start_;
};

class Session;

// One of Google Benchmark's reporters, fed through the session.
class Reporter : public benchmark::BenchmarkReporter {
 public:
  Reporter(Session& session, benchmark::BenchmarkReporter* inner, bool file, bool last,
           std::string lineAfterContext = "")
      : inner_(inner), file_(file), session_(session), last_(last),
        lineAfterContext_(std::move(lineAfterContext)) {}

  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // Finalizes the inner reporter once and flushes its stream.
  void FinalizeOnce();
  // Flushes the inner reporter's stream; false (and the reason in
  // `problem_`) if anything written to it was lost.  `earlier`: the
  // system's error of the writes before, if any.
  bool Flush(int earlier = 0);

  benchmark::BenchmarkReporter* inner_;
  std::string problem_;  // why the output was lost, or ""
  bool file_;            // the file's reporter, else the console's

 private:
  Session& session_;
  bool last_;
  bool finalized_ = false;
  std::string lineAfterContext_;  // the console's line after the context
};

// What the run has reported: the failed benchmarks, the repetitions of the
// latest one, and whether it ends early.
class Session {
 public:
  Session(const Options& options, size_t benchmarks, const std::string& verdicts)
      : options_(options), progress_(options, benchmarks), verdicts_(verdicts),
        overProcesses_(!verdicts.empty()) {}

  std::vector<Run> Prepare(const std::vector<Run>& runs) {
    std::vector<Run> rows = runs;
    for (const Run& run : runs) {
      if (run.error_occurred && failedNames_.insert(run.benchmark_name()).second)
        failed_.push_back(run.benchmark_name());
      reported_.insert(run.run_name.str());
    }
    if (!runs.empty() && runs.front().run_type != Run::RT_Aggregate) repetitions_ = runs;
    const bool processes = options_.processes > 1 && options_.asProcess == 0;
    for (Run& row : rows) {
      FixAggregate(row, repetitions_, UseThreadsRate(row), processes);
      if (row.run_name.function_name != EndBenchmark) continue;
      // The run's verdicts: its own end row's, or over its processes.
      if (overProcesses_ && row.run_type == Run::RT_Aggregate) row.report_label = verdicts_;
      if (!overProcesses_ && verdicts_.empty()) verdicts_ = row.report_label;
    }
    return rows;
  }

  // After the last reporter has the runs: ends the run if it was
  // interrupted or an output was lost, once the benchmark is complete.
  // With random interleaving every benchmark has run before the first is
  // reported, so the report goes on to the end.
  void AfterLast(const std::vector<Run>& runs) {
    if (Interrupt == 0 && !OutputLost()) return;
    if (options_.interleaved || AggregatesFollow(runs)) return;
    for (Reporter* reporter : reporters_) reporter->FinalizeOnce();
    std::fflush(nullptr);
    const int status = Conclude(reported_.size());
    // Google Benchmark's stream of the file closed first, as it closes it
    // at the end of a whole run: Windows renames no open file.
    if (!temporary_.empty())
      if (auto* stream = dynamic_cast<std::ofstream*>(&reporters_.back()->inner_->GetOutputStream()))
        stream->close();
    std::_Exit(Commit(status));
  }

  // Whether an output that the run still needs was lost.  The rows of a
  // run of processes are measured already: their report goes on to the
  // end of the file when only the console's output is lost.
  bool OutputLost() const {
    for (const Reporter* reporter : reporters_)
      if (!reporter->problem_.empty() && (reporter->file_ || !ReplaysRows())) return true;
    return false;
  }

  bool ReplaysRows() const {
    return options_.processes > 1 && options_.asProcess == 0;
  }

  // The file moved into place, whole, or the previous one left; the
  // status, 1 where the file could not be put in place.
  // `whole`: the file holds a run (some benchmark matched).
  int Commit(int status, bool whole = true) {
    if (temporary_.empty()) return status;
    const Reporter* file = reporters_.back();
    std::error_code error;
    if (whole && file->problem_.empty()) {
      std::filesystem::rename(temporary_, target_, error);
      if (!error) return status;
      std::fprintf(stderr, "copysweep: cannot write --benchmark_out=%s: %s; the file is left as "
                   "it was\n", options_.benchmarkOut.c_str(), error.message().c_str());
      status = status == 0 ? 1 : status;
    }
    std::filesystem::remove(temporary_, error);
    return status;
  }

  // The exit status, with one line on stderr for each reason.
  int Conclude(size_t matched) {
    progress_.Clear();
    if (matched == 0) {
      std::string line = libraryErrors_.str();
      if (line.find("Failed to match") != std::string::npos || line.empty()) {
        std::fprintf(stderr, "copysweep: no benchmark matches --benchmark_filter=%s\n",
                     UserFilter().c_str());
      } else {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        std::fprintf(stderr, "copysweep: --benchmark_filter=%s: %s\n", UserFilter().c_str(),
                     line.c_str());
      }
      return 2;
    }
    std::fputs(libraryErrors_.str().c_str(), stderr);
    // A process of a run leaves its verdicts to the run, which says them
    // over every process.
    if (options_.asProcess == 0)
      for (const Verdict& verdict : ParseVerdictLabel(verdicts_))
        std::fprintf(stderr, "copysweep: %s: %s\n", verdict.kind.c_str(), verdict.text.c_str());
    int status = 0;
    for (const Reporter* reporter : reporters_) {
      if (reporter->problem_.empty()) continue;
      std::fprintf(stderr, "copysweep: %s\n", reporter->problem_.c_str());
      status = 1;
    }
    // A process of a run leaves the failures to the run, which reports them.
    if (!failed_.empty()) {
      status = 1;
      if (options_.asProcess == 0) {
        std::string names;
        for (size_t i = 0; i < failed_.size() && i < 3; ++i)
          names += (i ? ", " : "") + failed_[i];
        if (failed_.size() > 3) names += ", ... (" + std::to_string(failed_.size()) + " in all)";
        std::fprintf(stderr, "copysweep: %zu benchmark%s failed: %s\n", failed_.size(),
                     failed_.size() == 1 ? "" : "s", names.c_str());
      }
    }
    if (Interrupt != 0) {
      // A process of a run: its rows go back to the run, which says where.
      const std::string file = options_.benchmarkOut.empty() || options_.asProcess > 0
                                   ? ""
                                   : "; " + options_.benchmarkOut + " holds them";
      std::fprintf(stderr, "copysweep: %s: ended after %zu benchmarks%s\n",
                   SignalName(Interrupt).c_str(), reported_.size(), file.c_str());
      status = 128 + Interrupt;
    }
    return status;
  }

  const Options& options_;
  Progress progress_;
  std::vector<Reporter*> reporters_;
  // What Google Benchmark writes to the display reporter's error stream:
  // only why no benchmark was found, which copysweep says in its own words.
  std::ostringstream libraryErrors_;
  // Where the file is written before it takes --benchmark_out's place;
  // "" when the file is written in place (a process's rows) or there is none.
  std::string temporary_, target_;

 private:
  std::string verdicts_;
  bool overProcesses_;
  std::vector<std::string> failed_;
  std::set<std::string> failedNames_;
  std::set<std::string> reported_;
  std::vector<Run> repetitions_;
};

bool Reporter::ReportContext(const Context& context) {
  // Google Benchmark opens --benchmark_out itself and hands its stream to
  // the file reporter, this one: the inner reporter writes to it.
  if (file_) {
    inner_->SetOutputStream(&GetOutputStream());
    inner_->SetErrorStream(&GetErrorStream());
  }
  const bool go = inner_->ReportContext(context);
  // The line goes to the terminal's stderr as the run begins, right after
  // the context (this reporter's own error stream keeps what Google
  // Benchmark says of a filter, which is written out at the end).
  if (!lineAfterContext_.empty()) std::cerr << lineAfterContext_ << std::endl;
  Flush();
  return go;
}

void Reporter::ReportRuns(const std::vector<Run>& runs) {
  if (!file_) session_.progress_.Clear();
  // The display of a run of processes shows a benchmark's aggregates over
  // them, not its row of each (which the file keeps); the rows still pass
  // through Prepare, whose aggregates' intervals are over them.
  const bool rowsHidden = !file_ && session_.options_.processes > 1 &&
                          session_.options_.asProcess == 0 && AggregatesFollow(runs);
  const std::vector<Run> rows = session_.Prepare(runs);
  errno = 0;
  if (!rowsHidden && problem_.empty()) inner_->ReportRuns(rows);
  Flush(errno);
  if (!file_) session_.progress_.Done();
  if (last_) session_.AfterLast(runs);
}

void Reporter::Finalize() { FinalizeOnce(); }

void Reporter::FinalizeOnce() {
  if (finalized_) return;
  finalized_ = true;
  inner_->Finalize();
  Flush();
}

bool Reporter::Flush(int earlier) {
  if (!problem_.empty()) return false;
  std::ostream& out = inner_->GetOutputStream();
  errno = 0;
  out.flush();
  bool lost = !out;
  if (&out == &std::cout) lost = std::fflush(stdout) != 0 || std::ferror(stdout) || lost;
  if (!lost) return true;
  // The write that failed may have been one of the rows', before the flush.
  const int why = errno != 0 ? errno : earlier;
  const char* reason = why != 0 ? std::strerror(why) : "write failed";
  const Options& options = session_.options_;
  if (!file_)
    problem_ = "cannot write the results to stdout: ";
  else if (options.asProcess > 0)
    problem_ = "cannot write this process's rows to its file " + options.benchmarkOut +
               " (under TMPDIR): ";
  else
    problem_ = "cannot write --benchmark_out=" + options.benchmarkOut + ": ";
  problem_ += reason;
  if (file_ && options.asProcess == 0) problem_ += "; the file is left as it was";
  return false;
}

// The console a person reads: at the end, per mode and size band (and the
// replayed distributions, and each working set or thread count apart),
// each routine's geometric mean over the band's benchmarks of its ratio to
// the baseline, of its interval's ends and of its ticks per call; a
// benchmark's row is its _mean where it has one (a run of processes,
// repetitions), else its own.  The run's context and every counter are
// the file's (--benchmark_out); Google Benchmark's console, every row with
// every counter, is --benchmark_format=console.
class CompactReporter : public benchmark::BenchmarkReporter {
 public:
  explicit CompactReporter(std::string baseline) : baseline_(std::move(baseline)) {}

  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      // A benchmark's error and its label (a warning of its own, a
      // recording that lost calls, two levels among the processes) are
      // said under the table, each text once.
      if (name.rfind("calibration/", 0) != 0) {
        if (run.error_occurred) Remember(errors_, name, run.error_message);
        else if (!run.report_label.empty()) Remember(labels_, name, run.report_label);
      }
      if (run.error_occurred) continue;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type == Run::RT_Aggregate && !mean) continue;
      if (name.rfind("calibration/", 0) == 0 || Counter(run, "ratio_to_baseline") < 0) continue;
      auto found = rows_.find(name);
      if (found != rows_.end() && found->second.mean && !mean) continue;
      if (found == rows_.end()) order_.push_back(name);
      rows_[name] = {mean, Counter(run, "cycles"), Counter(run, "ratio_to_baseline"),
                     Counter(run, "ratio_low"), Counter(run, "ratio_high")};
    }
  }

  void Finalize() override {
    // group heading -> routine -> the logarithms' sums and the count
    struct Sums {
      double ticks = 0, ratio = 0, low = 0, high = 0;
      size_t count = 0;
    };
    std::vector<std::string> routines;
    // In order of mode, band and where: Place's key.
    std::map<std::string, std::map<std::string, Sums>> table;
    for (const std::string& name : order_) {
      const Row& row = rows_[name];
      if (row.ticks <= 0 || row.ratio <= 0 || row.low <= 0 || row.high <= 0) continue;
      const auto [routine, group] = Place(name);
      if (std::find(routines.begin(), routines.end(), routine) == routines.end())
        routines.push_back(routine);
      Sums& sums = table[group][routine];
      sums.ticks += std::log(row.ticks);
      sums.ratio += std::log(row.ratio);
      sums.low += std::log(row.low);
      sums.high += std::log(row.high);
      ++sums.count;
    }
    std::ostream& out = GetOutputStream();
    if (table.empty()) {
      Say(out, errors_, "failed");
      Say(out, labels_, "says");
      return;
    }
    size_t width = 7;
    for (const std::string& routine : routines) width = std::max(width, routine.size());
    out << "Each routine's time per call over the baseline's (lower is faster), with its 95% "
           "interval,\nand its TSC ticks per call: geometric means over each band's "
           "benchmarks.\n";
    for (const auto& [key, group] : table) {
      out << "\n" << key.substr(key.find('|') + 1) << "\n";
      for (const std::string& routine : routines) {
        const auto found = group.find(routine);
        if (found == group.end()) continue;
        const Sums& sums = found->second;
        const double n = static_cast<double>(sums.count);
        char line[256];
        std::snprintf(line, sizeof line, "  %-*s %7.3f (%.3f to %.3f) %10.1f ticks%s\n",
                      static_cast<int>(width), routine.c_str(), std::exp(sums.ratio / n),
                      std::exp(sums.low / n), std::exp(sums.high / n), std::exp(sums.ticks / n),
                      routine == baseline_ ? "  (the baseline)" : "");
        out << line;
      }
    }
    out << "\n";
    Say(out, errors_, "failed");
    Say(out, labels_, "says");
    out << "(" << rows_.size() << " benchmarks; every row with every counter: "
        << "--benchmark_out, or --benchmark_format=console)\n";
  }

 private:
  struct Row {
    bool mean = false;
    double ticks = 0, ratio = 0, low = 0, high = 0;
  };
  // Texts in the order first met, each with the benchmarks that gave it
  // (the first of them named).
  struct Said {
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::string, std::set<std::string>>> first;
  };
  static constexpr size_t SaidLines = 12;

  static void Remember(Said& said, const std::string& name, const std::string& text) {
    auto [at, added] = said.first.try_emplace(text, name, std::set<std::string>{});
    if (added) said.order.push_back(text);
    at->second.second.insert(name);
  }

  static void Say(std::ostream& out, const Said& said, const char* verb) {
    for (size_t i = 0; i < said.order.size() && i < SaidLines; ++i) {
      const auto& [name, names] = said.first.at(said.order[i]);
      const size_t others = names.size() - 1;
      out << name
          << (others > 0 ? " (and " + std::to_string(others) + " more benchmark" +
                               (others > 1 ? "s)" : ")")
                         : "")
          << " " << verb << ": " << said.order[i] << "\n";
    }
    if (said.order.size() > SaidLines)
      out << "(" << said.order.size() - SaidLines << " more texts of rows that " << verb
          << ": in the file, --benchmark_out)\n";
    if (!said.order.empty()) out << "\n";
  }

  // A benchmark's routine and its group's key: an order ("MODE BAND WHERE"
  // in digits and words) and "|" before the heading: the mode, the size
  // band (or the replayed distributions), and where it ran beside them.
  static std::pair<std::string, std::string> Place(const std::string& name) {
    std::string routine, band, where, mode = "throughput", order = "9";
    size_t at = 0;
    for (int part = 0; at <= name.size(); ++part) {
      size_t slash = name.find('/', at);
      if (slash == std::string::npos) slash = name.size();
      const std::string piece = name.substr(at, slash - at);
      at = slash + 1;
      if (part == 0) {
        routine = piece;
      } else if (piece.rfind("size:", 0) == 0) {
        const double size = std::strtod(piece.c_str() + 5, nullptr);
        order.assign(1, size <= 64 ? '0' : size <= 1024 ? '1' : size <= 65536 ? '2' : '3');
        band = size <= 64     ? "up to 64 bytes"
               : size <= 1024 ? "65 bytes to 1 KiB"
               : size <= 65536 ? "above 1 KiB to 64 KiB"
                               : "above 64 KiB";
      } else if (piece.rfind("dist:", 0) == 0) {
        order.assign(1, '4');
        band = "replayed distributions";
      } else if (piece == "latency") {
        mode = "latency";
      } else if (piece.rfind("dst:", 0) != 0 && piece.rfind("src:", 0) != 0 &&
                 piece.rfind("shift:", 0) != 0 && piece != "manual_time") {
        where += ", " + piece;
      }
    }
    std::string key = mode == "throughput" ? "0" : "1";
    key += order;
    key += where;
    key += "|";
    key += mode;
    key += ", ";
    key += band;
    key += where;
    return {routine, key};
  }

  std::string baseline_;
  Said errors_, labels_;
  std::map<std::string, Row> rows_;
  std::vector<std::string> order_;
};

// A process of a run writes its rows to its file only: the run shows them.
class SilentReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>&) override {}
};

bool& CompactConsole() {
  static bool compact = false;
  return compact;
}

// Google Benchmark's reporter for a file of this format.
std::unique_ptr<benchmark::BenchmarkReporter> FileReporter(const std::string& format) {
  if (format == "console")
    return std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (format == "csv") return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
  return std::make_unique<benchmark::JSONReporter>();
}

}  // namespace

namespace {
std::string& GivenFilter() {
  static std::string filter;
  return filter;
}
}  // namespace

const std::string& UserFilter() { return GivenFilter(); }

void ChooseConsole(const std::vector<std::string>& given) {
  bool chosen = std::getenv("BENCHMARK_FORMAT") != nullptr;
  for (const std::string& arg : given)
    chosen = chosen || arg.rfind("--benchmark_format", 0) == 0 ||
             arg.rfind("--benchmark_counters_tabular", 0) == 0;
  CompactConsole() = !chosen;
}

void KeepCalibration() {
  std::string filter = benchmark::GetBenchmarkFilter();
  GivenFilter() = filter;
  if (filter.empty() || filter == "all" || filter == "." || filter[0] == '-') return;
  benchmark::SetBenchmarkFilter("(" + filter + ")|^calibration/");
}

std::string SignalName(int signal) {
  // The standard library's names, and those of POSIX where the system has them.
  static const std::pair<int, const char*> names[] = {
      {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGSEGV, "SIGSEGV"},
      {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
#ifndef _WIN32
      {SIGKILL, "SIGKILL"}, {SIGBUS, "SIGBUS"},   {SIGQUIT, "SIGQUIT"}, {SIGPIPE, "SIGPIPE"},
      {SIGTRAP, "SIGTRAP"}, {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
      {SIGSYS, "SIGSYS"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGSTOP, "SIGSTOP"},
      {SIGPROF, "SIGPROF"}, {SIGVTALRM, "SIGVTALRM"},
#endif
  };
  for (const auto& [number, name] : names)
    if (number == signal) return name;
  return "signal " + std::to_string(signal);
}

namespace {

// Where the file goes: `written` by Google Benchmark, then renamed to
// `target` ("" to stay where it was written).  A file that is not a
// regular one (a device such as /dev/null, a pipe) is written in place; a
// link is followed, so that the file it names is replaced, not the link.
struct OutputFile {
  std::string written, target;
};

const OutputFile& OutputOf(const Options& options) {
  static const OutputFile file = [&]() -> OutputFile {
    const std::string& given = options.benchmarkOut;
    if (given.empty() || options.asProcess > 0) return {given, ""};
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(given, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      return {given, ""};
    std::string target = given;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(given, error))) {
      const std::filesystem::path resolved = std::filesystem::weakly_canonical(given, error);
      if (!error) target = resolved.string();
    }
    return {target + ".copysweep-" + std::to_string(PlatformProcessId()) + ".tmp", target};
  }();
  return file;
}

}  // namespace

std::string OutputPath(const Options& options) { return OutputOf(options).written; }

std::string ProcessLabel(const Options& options) {
  return options.asProcess > 0 ? "process " + std::to_string(options.asProcess) + " of " +
                                     std::to_string(options.ofProcesses) + ": "
                               : "";
}

bool StandardOutputOpen(std::string& error) {
  std::string why;
  if (PlatformOutputOpen(why)) return true;
  error = "copysweep: cannot write the results to stdout: " + why;
  return false;
}

int RunBenchmarks(const Options& options, const std::string& line, size_t benchmarks,
                  const std::string& verdicts) {
  Session session(options, benchmarks, verdicts);
  // The display: in a process of a run, none; else the compact console,
  // or Google Benchmark's own where --benchmark_format chooses one.
  std::unique_ptr<benchmark::BenchmarkReporter> shown;
  if (options.asProcess > 0) {
    shown = std::make_unique<SilentReporter>();
  } else if (CompactConsole()) {
    shown = std::make_unique<CompactReporter>(options.baseline);
  }
  Reporter display(session, shown ? shown.get() : benchmark::CreateDefaultDisplayReporter(),
                   false, options.benchmarkOut.empty(), line);
  display.SetErrorStream(&session.libraryErrors_);
  session.reporters_.push_back(&display);

  std::unique_ptr<benchmark::BenchmarkReporter> fileInner;
  std::unique_ptr<Reporter> file;
  if (!options.benchmarkOut.empty()) {
    // Google Benchmark ends the process without a word that reaches stderr
    // if it cannot open the file: find out first.  It writes the file that
    // OutputPath names, which takes --benchmark_out's place once whole.
    const OutputFile& output = OutputOf(options);
    std::FILE* probe = std::fopen(output.written.c_str(), "w");
    if (probe == nullptr) {
      std::fprintf(stderr, "copysweep: cannot write --benchmark_out=%s: %s\n",
                   options.benchmarkOut.c_str(), std::strerror(errno));
      return 1;
    }
    std::fclose(probe);
    session.temporary_ = output.target.empty() ? "" : output.written;
    session.target_ = output.target;
    fileInner = options.asProcess > 0 ? ProcessRowsReporter() : FileReporter(options.benchmarkOutFormat);
    file = std::make_unique<Reporter>(session, fileInner.get(), true, true);
    session.reporters_.push_back(file.get());
  }

  CatchInterrupts();
  PlatformBufferOutput();
  const size_t matched = benchmark::RunSpecifiedBenchmarks(&display, file.get());
  display.Flush();
  session.progress_.Clear();
  return session.Commit(session.Conclude(matched), matched > 0);
}

