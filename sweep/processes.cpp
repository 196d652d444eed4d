/*
 * Runs the benchmarks in a series of separate processes and shows their results as those of one
 * run. Each child reports through RowsReporter into a rows file of its own; RunProcessSeries
 * starts the children one after another, reads each file back with ReadProcessFile and deletes it.
 * RegisterProcessRows then registers benchmarks that measure nothing and replay the stored
 * figures. The writer and the reader share one line format, so a change to the fields or the
 * escaping has to be made on both sides. Context has to be added before the reporter's
 * ReportContext runs, which writes what is recorded by then.
 */
#include "processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "platform.h"

namespace {

using Run = benchmark::BenchmarkReporter::Run;

// Key and value pairs in the order they were added; a key added twice stays twice. Built at the
// first call, so it can be used from static initialisation too.
std::vector<std::pair<std::string, std::string>>& Recorded() {
  static std::vector<std::pair<std::string, std::string>> context;
  return context;
}

// A field of a process's file: tabs, line ends and backslashes escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Undoes Escaped in one pass. A doubled backslash followed by the letter t gives one backslash and
// a t: the first backslash uses up the second, so the t is not taken for a tab, as it could be
// with one replacement after another. A lone backslash at the end is kept.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return out;
}

// Splits first and unescapes after, so a tab inside a value cannot divide it. Empty fields are
// kept, which holds the later ones at their positions, and there is at least one field even for an
// empty line, so fields[0] exists.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    fields.push_back(Unescaped(line.substr(at, tab - at)));
  fields.push_back(Unescaped(line.substr(at)));
  return fields;
}

// 17 significant digits bring back the same double through strtod: 0.1 is written as
// 0.10000000000000001.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Lines of the form
//   context KEY VALUE
//   row NAME iteration|aggregate AGGREGATE ITERATIONS SECONDS_PER_ITERATION
//       ERROR(0|1) MESSAGE LABEL [COUNTER=VALUE ...]
//   end
// each field separated by a tab, every line ended by a line feed.  "end"
// comes last, once the process reported every benchmark: a file without
// it was cut short (a full disk, a kill), and its last line may be cut too.
class RowsReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override {
    for (const auto& [key, value] : Recorded())
      GetOutputStream() << "context\t" << Escaped(key) << '\t' << Escaped(value) << '\n';
    return true;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    std::ostream& out = GetOutputStream();
    for (const Run& run : runs) {
      // The library gives the time summed over the iterations: 0.5 s in 1000 iterations is written
      // as 0.0005. A run with no iterations gets 0 instead of a division by zero.
      const double seconds =
          run.iterations > 0 ? run.real_accumulated_time / static_cast<double>(run.iterations) : 0;
      out << "row\t" << Escaped(run.run_name.str()) << '\t'
          << (run.run_type == Run::RT_Aggregate ? "aggregate" : "iteration") << '\t'
          << Escaped(run.aggregate_name) << '\t' << run.iterations << '\t' << Number(seconds)
          << '\t' << (run.error_occurred ? 1 : 0) << '\t' << Escaped(run.error_message) << '\t'
          << Escaped(run.report_label);
      for (const auto& [name, counter] : run.counters)
        out << '\t' << Escaped(name) << '=' << Number(counter.value);
      out << '\n';
    }
    // Flushed at each report, so that a process killed later leaves the rows it had finished.
    out.flush();
  }

  // (A stream that failed earlier writes nothing more: no "end" then.)
  void Finalize() override { GetOutputStream() << "end\n" << std::flush; }
};

}  // namespace

// Kept twice: the library's copy goes to its own reporters, the one here to the rows file.
void AddContext(const std::string& key, const std::string& value) {
  Recorded().emplace_back(key, value);
  benchmark::AddCustomContext(key, value);
}

std::unique_ptr<benchmark::BenchmarkReporter> ProcessRowsReporter() {
  return std::make_unique<RowsReporter>();
}

// True also for a file that was cut short: the caller tells it by file.complete being false. After
// a malformed line the result is false, and file still holds the rows before it.
bool ReadProcessFile(const std::string& path, ProcessFile& file, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  file = {};
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    // A line without its line feed is the last, cut where the writing
    // stopped: left out, so that no row is read with fields missing.
    if (in.eof()) break;
    if (file.complete) {
      error = path + ":" + std::to_string(number) + ": a line after the end";
      return false;
    }
    if (line == "end") {
      file.complete = true;
      continue;
    }
    const std::vector<std::string> fields = Fields(line);
    if (fields[0] == "context" && fields.size() == 3) {
      file.context.emplace_back(fields[1], fields[2]);
      continue;
    }
    // Nine fields are fixed, "row" included; counters, if any, start at index 9. A context line
    // with the wrong number of fields is refused here too.
    if (fields[0] != "row" || fields.size() < 9) {
      error = path + ":" + std::to_string(number) + ": not a line of a process's rows";
      return false;
    }
    ProcessRow row;
    row.name = fields[1];
    row.aggregate = fields[2] == "aggregate";
    row.aggregateName = fields[3];
    row.iterations = std::strtoll(fields[4].c_str(), nullptr, 10);
    row.secondsPerIteration = std::strtod(fields[5].c_str(), nullptr);
    row.error = fields[6] == "1";
    row.errorMessage = fields[7];
    row.label = fields[8];
    for (size_t i = 9; i < fields.size(); ++i) {
      // Split at the last equals sign, since a counter's name may hold one and a number does not:
      // "a=b=2" is counter "a=b" with value 2.
      const size_t equals = fields[i].rfind('=');
      if (equals == std::string::npos) continue;
      row.counters.emplace_back(fields[i].substr(0, equals),
                                std::strtod(fields[i].c_str() + equals + 1, nullptr));
    }
    file.rows.push_back(row);
  }
  return true;
}

// The result points into file.rows, so it holds only while the file lives and its rows are
// unchanged; null when nothing matches. Among several plain rows of the name the first is kept.
const ProcessRow* ProcessFigure(const ProcessFile& file, const std::string& name) {
  const ProcessRow* only = nullptr;
  for (const ProcessRow& row : file.rows) {
    if (row.aggregate && row.aggregateName == "mean" && row.name == name + "_mean") return &row;
    if (!row.aggregate && row.name == name && only == nullptr) only = &row;
  }
  return only;
}

ProcessSeries RunProcessSeries(const std::vector<std::string>& argv, int count,
                               const std::string& folder) {
  ProcessSeries series;
  // Paired with PlatformSeriesEnd below; the loop is left by break, not return, so that the
  // control handler is taken off again.
  PlatformSeriesBegin();
  for (int i = 0; i < count; ++i) {
    const std::string out = folder + "/process-" + std::to_string(i) + ".rows";
    std::vector<std::string> args = {argv[0]};
    for (size_t a = 1; a < argv.size(); ++a) {
      const std::string& arg = argv[a];
      // The child gets its own output option below. Only the form with an equals sign is matched,
      // and "--benchmark_out=" does not cover the format option, which is therefore listed as
      // well.
      if (arg.rfind("--processes=", 0) == 0 || arg.rfind("--benchmark_out=", 0) == 0 ||
          arg.rfind("--benchmark_out_format=", 0) == 0 || arg.rfind("--benchmark_format=", 0) == 0)
        continue;
      args.push_back(arg);
    }
    // Counted from 1 here but from 0 in the file's name: the second of three gets "2/3" and writes
    // process-1.rows.
    args.push_back("--as-process=" + std::to_string(i + 1) + "/" + std::to_string(count));
    args.push_back("--benchmark_out=" + out);
    std::string why;
    const int status = PlatformSeriesRun(args, why);
    if (status == -2) {  // the series was asked to end, after process i
      // Processes 1 to i have run, so this is 0 if the first never did. The signal is filled in
      // after the loop.
      series.endedIn = i;
      break;
    }
    if (status == -1) {
      std::fprintf(stderr, "copysweep: cannot start process %d of %d: %s\n", i + 1, count,
                   why.c_str());
      series.status = 1;
      break;
    }
    ProcessFile file;
    std::string error;
    // A file cut short still counts if it has a row; a process that exits with 0 but leaves no
    // usable row makes the series fail, and the next one still runs.
    const bool wrote = ReadProcessFile(out, file, error) && !file.rows.empty();
    if (wrote) {
      file.process = i + 1;
      series.files.push_back(std::move(file));
    } else if (status == 0) {
      std::fprintf(stderr, "copysweep: process %d of %d: %s\n", i + 1, count,
                   error.empty() ? "wrote no rows" : error.c_str());
      series.status = 1;
    }
    std::remove(out.c_str());
    if (status == 0) continue;
    // 128 plus a signal's number: 130 is SIGINT, 2. The file is marked only if this process added
    // one, as back() would otherwise be an earlier process's.
    if (status > 128) {
      series.signal = status - 128;
      series.status = status;
      // Part done, though its file ends in "end" (it reported what it finished).
      if (wrote) series.files.back().complete = false;
      series.endedIn = i + 1;
      break;
    }
    // These two statuses stop the series; other failures only leave it at status 1 and let the
    // next process run.
    if (status == 2 || status == 127) {
      series.status = status == 2 ? 2 : 1;
      break;
    }
    series.status = std::max(series.status, 1);
  }
  // Catches a request that no child's status showed, such as a Ctrl-C during a process that still
  // exited with 0. It replaces an earlier failure status.
  const int ended = PlatformSeriesEnded();
  if (ended != 0 && series.signal == 0) {
    series.signal = ended;
    series.status = 128 + ended;
  }
  PlatformSeriesEnd();
  return series;
}

// The registered functions keep pointers into files, so files has to stay alive and unchanged
// until the benchmarks have run.
void RegisterProcessRows(const std::vector<ProcessFile>& files, int count) {
  // Every benchmark's name once, in the order the processes ran them.
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const ProcessFile& file : files)
    for (const ProcessRow& row : file.rows)
      if (!row.aggregate && seen.insert(row.name).second) names.push_back(row.name);
  for (const std::string& name : names) {
    std::vector<const ProcessRow*> figures;
    for (const ProcessFile& file : files) figures.push_back(ProcessFigure(file, name));
    // UseManualTime adds this suffix to the name itself, so it is taken off first:
    // "copy/64/manual_time" is registered as "copy/64" and shown under its old name.
    const std::string suffix = "/manual_time";
    const bool manual = name.size() > suffix.size() &&
                        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    const std::string base = manual ? name.substr(0, name.size() - suffix.size()) : name;
    // Google Benchmark calls the function once for each repetition, one
    // per process, in order.
    auto next = std::make_shared<size_t>(0);
    // The counter is shared through a pointer, so copies of the function go on from the same place
    // and each call takes the next figure.
    benchmark::RegisterBenchmark(base.c_str(), [figures, next, count](benchmark::State& state) {
      const size_t process = (*next)++;
      const ProcessRow* row = process < figures.size() ? figures[process] : nullptr;
      if (row == nullptr) {
        const std::string why = "process " + std::to_string(process + 1) + " of " +
                                std::to_string(count) + " ended before this benchmark";
        // The repetition is reported as an error with this text; the loop after it runs no
        // iterations.
        state.SkipWithError(why.c_str());
        for (auto _ : state) {
        }
        return;
      }
      if (row->error) {
        state.SkipWithError(row->errorMessage.c_str());
        for (auto _ : state) {
        }
        return;
      }
      // At least the least time that ends Google Benchmark's first trial.
      for (auto _ : state) state.SetIterationTime(std::max(row->secondsPerIteration, 1e-9));
      // Set as plain values: a rate was already worked out in the child and must not be divided by
      // time again.
      for (const auto& [counter, value] : row->counters) state.counters[counter] = value;
      state.counters["process"] = static_cast<double>(process);
      // The child's own iteration count, which the replay's count does not show.
      state.counters["process_iterations"] = static_cast<double>(row->iterations);
      if (!row->label.empty()) state.SetLabel(row->label.c_str());
    })->UseManualTime();
  }
}
