"""copysweep-compose: the fastest copy routine composed for a workload.

A companion program of copysweep rather than an option of it: the search
is a sequence of copysweep runs (each candidate a --routine, checked by
copysweep before it is timed, replayed with its pairs and processes), with
a compiler between them; copysweep stays the one program that times, and
its runs here are the runs a user could make by hand.  Linux only (the
compiler, shared objects and copysweep's check in a forked process).
"""

import math
import os
import sys
import time

import generate
import language
import search
import space

USAGE = """\
usage: copysweep-compose [OPTIONS] WORKLOAD[,WORKLOAD...]
       copysweep-compose --source=COMPOSITION
       copysweep-compose --check=COMPOSITION

Searches the copy routines composed of strategies per size range for the
fastest on the workload (shipped distributions by name, or files of their
format, as copysweep's --distribution; several: the geometric mean of the
ratios), each built by the C compiler and checked by copysweep before it is
timed; confirms the best in fresh processes with another replay seed beside
memcpy, RepMovsb, Avx512Loop and the fastest built-in routine; and writes
the winner's source and the evidence into the output folder.

  --out=DIR          the output folder (default compose-out)
  --budget=SECONDS   the search's time, the confirmation's included (default
                     600): a space larger than it affords is sampled
  --finalists=N      the search's best confirmed, the winner first (2 to 20;
                     default 5)
  --processes=N      the confirmation's fresh processes (2 to 100; default 4)
  --seed=N           the search's replay seed (default 1; the confirmation's
                     is N+1000)
  --dispatch=LIST    the space's dispatches: asc, desc, class (default all)
  --candidates=FILE  time these compositions (one a line) instead of the space
  --no-extras        no fixed sizes and no replay on the other distributions
  --cpus=LIST        the cores copysweep runs on (default: this program's)
  --copysweep=PATH   the copysweep to run (default: the one built beside this)
  --cc=PATH          the C compiler (default: the project's)
  --source=COMPOSITION  print a composition's C source and exit
  --check=COMPOSITION   build a composition and run copysweep's check on it

Linux only (a C compiler, shared objects, copysweep's check in a forked
process).  Exit status: 0 done; 1 a run failed, or a composition did not
build or failed the check; 2 a bad option or composition; 130 on Ctrl-C.
"""
USAGE += language.__doc__.split("\n", 2)[2].replace("\n\n", "\n", 1)

DEFAULTS = {"out": "compose-out", "budget": "600", "finalists": "5", "seed": "1", "processes": "4",
            "dispatch": ",".join(language.DISPATCHES), "candidates": "", "cpus": "",
            "copysweep": "", "cc": "", "source": "", "check": ""}
FIXED_SIZES = (1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024,
               1536, 2048, 3072, 4096)
SYMBOL = "composed_memcpy"


class Usage(Exception):
    """A bad option: one line naming it."""


def say(line):
    print("copysweep-compose: " + line, file=sys.stderr, flush=True)


def parse_args(argv):
    options = dict(DEFAULTS, extras=True, workloads="")
    for arg in argv:
        if arg in ("-h", "--help"):
            options["help"] = True
            continue
        if arg == "--no-extras":
            options["extras"] = False
            continue
        if arg.startswith("--"):
            key, equals, value = arg[2:].partition("=")
            if key not in DEFAULTS or not equals:
                raise Usage("%s: unknown option (--help lists them)" % arg
                            if key not in DEFAULTS else "%s: needs =VALUE" % arg)
            options[key] = value
            continue
        if options["workloads"]:
            raise Usage("%s: a second workload list (give one, comma-separated)" % arg)
        options["workloads"] = arg
    for key, low, high in (("budget", 10, 86400), ("finalists", 2, 20), ("seed", 0, 2 ** 63),
                            ("processes", 2, 100)):
        try:
            options[key] = int(options[key])
        except ValueError:
            options[key] = None
        if options[key] is None or not low <= options[key] <= high:
            raise Usage("--%s=%s: not a whole number from %d to %d"
                        % (key, argv_value(argv, key), low, high))
    dispatches = options["dispatch"].split(",")
    for d in dispatches:
        if d not in language.DISPATCHES:
            raise Usage("--dispatch=%s: '%s' is no dispatch (asc, desc, class)"
                        % (options["dispatch"], d))
    options["dispatch"] = dispatches
    if options["cpus"]:
        try:
            options["cpus"] = {int(c) for c in options["cpus"].split(",")}
        except ValueError:
            raise Usage("--cpus=%s: not a comma-separated list of core numbers" % options["cpus"])
    return options


def argv_value(argv, key):
    for arg in argv:
        if arg.startswith("--%s=" % key):
            return arg.split("=", 1)[1]
    return DEFAULTS[key]


def features_of(builtins):
    """The processor features copysweep runs, from the routines it offers."""
    found = []
    if "Avx2Loop" in builtins:
        found.append("avx2")
    if "Avx512Loop" in builtins:
        found.append("avx512f")
    return found


def interval_text(ratio):
    value, low, high = ratio
    if low is None or high is None:
        return "%.3f" % value
    return "%.3f [%.3f, %.3f]" % (value, low, high)


def over(ratios, distributions):
    """(geometric mean of the ratios, of the lows, of the highs)."""
    rows = [ratios[d] for d in distributions if d in ratios]
    if len(rows) != len(distributions):
        return None
    if any(r[1] is None for r in rows):
        return (search.geometric_mean([r[0] for r in rows]), None, None)
    return tuple(search.geometric_mean([r[i] for r in rows]) for i in range(3))


def verdict(ratio, other):
    if ratio is None or ratio[1] is None:
        return "no interval"
    if ratio[2] < 1:
        return "faster than %s (interval below 1)" % other
    if ratio[1] > 1:
        return "slower than %s (interval above 1)" % other
    return "not told apart from %s (interval holds 1)" % other


def draw(path, candidates, confirmed, references, winner, distributions, title):
    """The search's figure: every timed candidate's score at each rung, and
    the finalists' and references' confirmed ratios with their intervals."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sweep"))
    from plotting.figures import finish, plt, ratio_axis
    if plt is None:
        return False
    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8),
                                         gridspec_kw={"width_ratios": [3, 2]})
    ranked = sorted([c for c in candidates if c.scores], key=lambda c: c.scores[0])
    values = []
    for rung, (colour, label) in enumerate((("#999999", "rung 1 (short replays)"),
                                            ("#3b75af", "rung 2 (longer)"),
                                            ("#e08214", "rung 3 (processes)"))):
        points = [(i + 1, c.scores[rung]) for i, c in enumerate(ranked) if len(c.scores) > rung]
        if points:
            left.scatter([p[0] for p in points], [p[1] for p in points], s=12 + 6 * rung,
                         color=colour, label=label, zorder=2 + rung)
            values += [p[1] for p in points]
    left.axhline(1, color="black", linewidth=0.8)
    left.set_xlabel("candidate, by its first rung's ratio")
    left.set_ylabel("ratio to memcpy (search; lower is faster)")
    left.set_title("The search: %d timed" % len(ranked))
    ratio_axis(left, values)
    left.legend(loc="upper left", fontsize=8)
    rows = [(c.name + (" (winner)" if c is winner else ""), confirmed.get(c.name), c is winner)
            for c in candidates if c.name in confirmed]
    rows += [(name, ratio, False) for name, ratio in references]
    rows = [r for r in rows if r[1] is not None]
    shown = []
    for i, (name, ratio, is_winner) in enumerate(rows):
        value, low, high = ratio
        colour = "#d62728" if is_winner else "#3b75af" if name.startswith("c") and name[1:4].isdigit() else "#555555"
        if low is not None:
            right.errorbar([i], [value], yerr=[[value - low], [high - value]], fmt="o",
                           color=colour, capsize=3, markersize=8 if is_winner else 5)
            shown += [low, high]
        else:
            right.plot([i], [value], "o", color=colour)
        shown.append(value)
    right.axhline(1, color="black", linewidth=0.8)
    right.set_xticks(range(len(rows)), [r[0] for r in rows], rotation=40, ha="right", fontsize=8)
    right.set_ylabel("ratio to memcpy, 95% interval (confirmed)")
    right.set_title("The confirmation (fresh processes, another seed)")
    ratio_axis(right, shown)
    figure.suptitle(title)
    figure.tight_layout()
    finish(figure)
    figure.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(figure)
    return True


def read_candidates(path, features):
    compositions = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#")[0].strip()
            if not line:
                continue
            try:
                compositions.append(language.parse(line, features))
            except language.BadComposition as error:
                raise Usage("%s:%d: %s" % (path, number, error))
    if not compositions:
        raise Usage("%s: no compositions" % path)
    return compositions


def run_search(options, sweep, cc):
    out = options["out"]
    work = os.path.join(out, "candidates")
    os.makedirs(work, exist_ok=True)
    distributions = options["workloads"].split(",")
    start = time.monotonic()
    builtins = sweep.builtins(options["workloads"])
    features = features_of(builtins)
    if options["candidates"]:
        compositions = read_candidates(options["candidates"], features)
        where = "from " + options["candidates"]
    else:
        compositions = space.space(features, options["dispatch"])
        where = "in the space"
    names = search.Search.stems(distributions)
    say("%s: %d compositions %s (features: %s); building them with %s"
        % (",".join(names), len(compositions), where, ",".join(features) or "x86-64", cc))
    candidates = [search.Candidate(i, c) for i, c in enumerate(compositions)]
    broken = search.build_all(candidates, cc, work)
    if broken:
        raise search.RunFailed("%s does not build: %s" % (broken[0][0].composition.text(),
                                                            broken[0][1]))
    finder = search.Search(sweep, candidates, distributions, options["seed"],
                           options["budget"], min(options["finalists"], len(candidates)), say,
                           confirm_processes=options["processes"])
    finalists = finder.run(builtins, work)
    failed = [c for c in candidates if c.failed]
    for c in failed:
        say("%s failed copysweep's check and was not timed: %s (%s)"
            % (c.name, c.failed, c.composition.text()))
    if not finalists:
        raise search.RunFailed("no candidate was timed")
    searched = time.monotonic() - start
    best = finder.best_builtin()
    references = [r for r in search.REFERENCES if r in builtins]
    references += [best] if best not in references else []
    say("searched in %.0f s: %d of %d timed (rungs %s); confirming %d beside %s"
        % (searched, finder.timed, len(candidates), ", ".join(map(str, finder.rung_sizes)),
           len(finalists), ", ".join(references)))
    seed = options["seed"] + search.CONFIRM_SEED_OFFSET
    loaded = [(c.name, c.path) for c in finalists]
    confirm_json = os.path.join(out, "confirm.json")
    processes = options["processes"]
    confirmed, _ = sweep.time(loaded, references, distributions, seed, processes, None,
                              confirm_json)
    versus = {}
    if best != "memcpy":
        versus, _ = sweep.time(loaded, [best], distributions, seed, processes, None, os.path.join(out, "confirm-vs-%s.json" % best),
                               baseline=best)
    winner = finalists[0]
    result = {
        "names": names, "winner": winner, "finalists": finalists, "best": best,
        "confirmed": {n: over(r, names) for n, r in confirmed.items()},
        "versus": {n: over(r, names) for n, r in versus.items()},
        "confirmed_by": confirmed, "versus_by": versus, "searched": searched,
        "timed": finder.timed, "space": len(candidates), "rungs": finder.rung_sizes,
        "features": features, "seed": seed, "candidates": candidates, "processes": processes,
    }
    write_outputs(options, sweep, cc, result)
    return result


def write_outputs(options, sweep, cc, result):
    out, names, winner = options["out"], result["names"], result["winner"]
    mine = result["confirmed"].get(winner.name)
    vs = result["versus"].get(winner.name)
    best = result["best"]
    notes = ["",
             "Chosen by copysweep-compose's search on %s (%d of %d compositions timed)"
             % (",".join(names), result["timed"], result["space"]),
             "and confirmed apart from it (%d fresh processes, replay seed %d), as %s:"
             % (result["processes"], result["seed"], winner.name),
             "  time over memcpy's, 95%% interval: %s" % (interval_text(mine) if mine else "-")]
    if vs:
        notes.append("  time over %s's (the fastest built-in): %s" % (best, interval_text(vs)))
    for name in names:
        by = result["confirmed_by"].get(winner.name, {}).get(name)
        if by and len(names) > 1:
            notes.append("  on %s: %s of memcpy" % (name, interval_text(by)))
    notes.append("Figures of one machine: time it again on yours (copysweep --routine).")
    source = generate.source(winner.composition, SYMBOL, notes)
    generate.write(os.path.join(out, "winner.c"), source)
    so = os.path.join(out, "winner.so")
    why = generate.build(cc, os.path.join(out, "winner.c"), so)
    if why:
        raise search.RunFailed("winner.c does not build: " + why)
    passed, report = sweep.check(so, SYMBOL)
    generate.write(os.path.join(out, "check.txt"), report + "\n")
    if not passed:
        raise search.RunFailed("winner.so failed copysweep's check: " + report.splitlines()[0])

    lines = ["# The finalists, confirmed (%d processes, seed %d): time over memcpy's and, "
             "where there is one faster, over the fastest built-in's (%s), with 95%% intervals"
             % (result["processes"], result["seed"], best),
             "# rank\tname\tsearch's ratio by rung\tconfirmed / memcpy\tconfirmed / %s\t"
             "composition" % best]
    for rank, c in enumerate(result["finalists"], 1):
        lines.append("%d\t%s\t%s\t%s\t%s\t%s" % (
            rank, c.name, " ".join("%.3f" % s for s in c.scores),
            interval_text(result["confirmed"][c.name]) if result["confirmed"].get(c.name) else "-",
            interval_text(result["versus"][c.name]) if result["versus"].get(c.name) else "-",
            c.composition.text()))
    for name, ratio in result["confirmed"].items():
        if not any(c.name == name for c in result["finalists"]) and ratio:
            lines.append("-\t%s\t-\t%s\t-\tbuilt-in" % (name, interval_text(ratio)))
    generate.write(os.path.join(out, "candidates.tsv"), "\n".join(lines) + "\n")
    every = ["# name\tratio to memcpy by rung (search)\tcomposition"]
    for c in sorted(result["candidates"], key=lambda c: (c.scores[0] if c.scores else math.inf)):
        every.append("%s\t%s\t%s" % (c.name, " ".join("%.3f" % s for s in c.scores) or
                                     ("failed its check" if c.failed else "not timed"),
                                     c.composition.text()))
    generate.write(os.path.join(out, "search.tsv"), "\n".join(every) + "\n")
    references = [(n, r) for n, r in result["confirmed"].items()
                  if not any(c.name == n for c in result["finalists"])]
    drew = draw(os.path.join(out, "search.png"), result["candidates"], result["confirmed"],
                references, winner, names, "%s: composed copies, ratio to memcpy"
                % ",".join(names))

    summary = ["%s: %d compositions, %d timed (rungs %s) in %.0f s"
               % (",".join(names), result["space"], result["timed"],
                  ", ".join(map(str, result["rungs"])), result["searched"]),
               "winner (%s): %s" % (winner.name, winner.composition.text()),
               "  confirmed over memcpy: %s, %s" % (interval_text(mine) if mine else "-",
                                                    verdict(mine, "memcpy"))]
    if vs:
        summary.append("  confirmed over %s (the fastest built-in): %s, %s"
                       % (best, interval_text(vs), verdict(vs, best)))
    else:
        summary.append("  no built-in routine was faster than memcpy in the search")
    if options["extras"]:
        fixed_json = os.path.join(out, "fixed.json")
        ratios = sweep_sizes(sweep, so, fixed_json)
        losses = [s for s, r in ratios if r[1] is not None and r[1] > 1]
        summary.append("  at fixed sizes 1 to 4096 (offsets 0/0 and 7/8), slower than memcpy "
                       "(interval above 1) at: %s" % (", ".join(map(str, losses)) or "none"))
        cross_json = os.path.join(out, "cross.json")
        cross, _ = sweep.time([("winner", so, SYMBOL)], [], ["all"], result["seed"], 2, None,
                              cross_json)
        for name, ratio in sorted(cross.get("winner", {}).items()):
            summary.append("  replayed on %s: %s of memcpy, %s" % (name, interval_text(ratio),
                                                                   verdict(ratio, "memcpy")))
    summary.append("in %s: winner.c, check.txt, candidates.tsv, search.tsv, confirm.json%s%s"
                   % (out, ", search.png" if drew else "",
                      ", fixed.json, cross.json" if options["extras"] else ""))
    generate.write(os.path.join(out, "summary.txt"), "\n".join(summary) + "\n")
    print("\n".join(summary))


def sweep_sizes(sweep, so, out):
    """The winner at fixed sizes beside memcpy: [(size, worst ratio)]."""
    result = sweep._run(["--routine=%s:%s=winner" % (so, SYMBOL),
                         "--sizes=" + ",".join(map(str, FIXED_SIZES)), "--processes=2", "--quiet",
                         "--benchmark_filter=^winner/", "--benchmark_out=" + out,
                         "--benchmark_out_format=json"])
    if result.returncode != 0:
        raise search.RunFailed("copysweep --sizes: " + search.first_line(result.stderr))
    worst = {}
    for points in search.fixed_ratios(out).values():
        for size, ratio in points:
            if size not in worst or (ratio[1] or 0) > (worst[size][1] or 0):
                worst[size] = ratio
    return sorted(worst.items())


def main(argv, cc="cc", copysweep="copysweep"):
    try:
        options = parse_args(argv)
        if options.get("help"):
            print(USAGE, end="")
            return 0
        cc = options["cc"] or cc
        program = options["copysweep"] or copysweep
        if options["source"]:
            composition = language.parse(options["source"])
            print(generate.source(composition, SYMBOL), end="")
            return 0
        sweep = search.Copysweep(program, options["out"], options["cpus"] or None)
        if options["check"]:
            features = features_of(sweep.builtins("MemcpyGoogleA"))
            composition = language.parse(options["check"], features)
            os.makedirs(options["out"], exist_ok=True)
            path = os.path.join(options["out"], "checked.c")
            generate.write(path, generate.source(composition, SYMBOL))
            so = os.path.join(options["out"], "checked.so")
            why = generate.build(cc, path, so)
            if why:
                say("%s does not build: %s" % (path, why))
                return 1
            passed, report = sweep.check(so, SYMBOL)
            print(report)
            return 0 if passed else 1
        if not options["workloads"]:
            raise Usage("no workload (a distribution's name or file; --help)")
        run_search(options, sweep, cc)
        return 0
    except (Usage, language.BadComposition) as error:
        say(str(error))
        return 2
    except search.RunFailed as error:
        say(str(error))
        return 1
    except KeyboardInterrupt:
        say("interrupted")
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
