"""A composition's C source, and its shared object built by the compiler the
project was built with.

The source is C a user can adopt as it is: each W-byte move is a constant
size __builtin_memcpy into a local of W bytes (an integer or a vector),
which the compiler lowers to one load and one store of that width; rep
movsb is inline assembly, the non-temporal stores and sfence the
compiler's intrinsics.  C rather than assembly: the compiler allocates the
registers and schedules the moves, the one file builds with GCC and Clang,
and a user reads and changes it as C.
"""

import os
import subprocess

from language import OPEN

TARGETS = {"avx2": "avx2", "avx512f": "avx512f"}


def _move(width):
    """The helper that moves `width` bytes from s to d."""
    if width <= 8:
        local = "uint%d_t" % (8 * width)
    else:
        local = "v%d" % width
    return ("MOVE void move%d(unsigned char *d, const unsigned char *s) {\n"
            "  %s t;\n"
            "  __builtin_memcpy(&t, s, %d);\n"
            "  __builtin_memcpy(d, &t, %d);\n"
            "}\n" % (width, local, width, width))


def _loop(strategy):
    """A loop of W-byte moves, K a round, its last move ending at the end."""
    w, k = strategy.width, strategy.rounds
    lines = ["MOVE void copy_%s(unsigned char *d, const unsigned char *s, size_t n) {" %
             strategy.text()]
    if strategy.aligned:
        lines += ["  /* The first move, then from the first W-aligned destination byte. */",
                  "  move%d(d, s);" % w,
                  "  size_t i = %d - ((uintptr_t)d & %d);" % (w, w - 1)]
    else:
        lines += ["  size_t i = 0;"]
    if k > 1:
        lines += ["  /* At this point bytes before i are copied and n >= %d. */" % w,
                  "  for (; n - i > %d; i += %d) {" % (k * w, k * w)]
        lines += ["    move%d(d + i + %d, s + i + %d);" % (w, j * w, j * w) for j in range(k)]
        lines += ["    __asm__(\"\" : \"+r\"(i)); /* a loop of moves, not a call of memcpy */",
                  "  }"]
    lines += ["  /* At this point bytes before i are copied and n >= %d. */" % w,
              "  for (; n - i > %d; i += %d) {" % (w, w),
              "    move%d(d + i, s + i);" % w,
              "    __asm__(\"\" : \"+r\"(i));",
              "  }",
              "  move%d(d + n - %d, s + n - %d);" % (w, w, w),
              "}"]
    return "\n".join(lines) + "\n"


def _nt(width):
    vector = {16: "__m128i", 32: "__m256i", 64: "__m512i"}[width]
    bits = {16: "", 32: "256", 64: "512"}[width]
    load = "_mm%s_loadu_si%s" % (bits, {16: "128", 32: "256", 64: "512"}[width])
    store = "_mm%s_stream_si%s" % (bits, {16: "128", 32: "256", 64: "512"}[width])
    return ("MOVE void copy_nt%d(unsigned char *d, const unsigned char *s, size_t n) {\n"
            "  /* The first move, then non-temporal stores from the first aligned byte. */\n"
            "  move%d(d, s);\n"
            "  size_t i = %d - ((uintptr_t)d & %d);\n"
            "  /* At this point d + i is aligned, bytes before it copied, n >= %d. */\n"
            "  for (; n - i >= %d; i += %d)\n"
            "    %s((%s *)(d + i), %s((const %s *)(s + i)));\n"
            "  _mm_sfence(); /* the weakly ordered stores done before the last move */\n"
            "  move%d(d + n - %d, s + n - %d);\n"
            "}\n" % (width, width, width, width - 1, width, width, width, store, vector, load,
                     vector, width, width, width))


def _body(strategy):
    """The statements that copy a range's sizes."""
    kind, w = strategy.kind, strategy.width
    if kind == "none":
        return "/* nothing to copy */"
    if kind == "b":
        return "move%d(d, s);" % w
    if kind == "ov":
        return "move%d(d, s); move%d(d + n - %d, s + n - %d);" % (w, w, w, w)
    return "copy_%s(d, s, n);" % strategy.text()


def _condition(low, high, dispatch):
    if dispatch == "asc":
        return "n == 0" if high == 0 else "n <= %d" % high
    return "n >= %d" % low


def source(composition, symbol, notes=()):
    """The C file of a composition, its function named symbol."""
    features = composition.features()
    target = "avx512f" if "avx512f" in features else "avx2" if "avx2" in features else ""
    kinds = {s.kind for s in composition.strategies()}
    widths = set()
    for s in composition.strategies():
        if s.kind in ("b", "ov", "loop", "nt"):
            widths.add(s.width)
    out = ["/* %s: a copy routine with memcpy's contract (no overlap)," % symbol,
           " * composed by copysweep-compose:",
           " *   %s" % composition.text()]
    out += [" * " + line if line else " *" for line in notes]
    out += [" * Build: cc -O2 -c this file (x86-64, GCC or Clang)%s." %
            (", on a processor with %s" % target.upper().replace("AVX512F", "AVX-512F")
             if target else ""),
            " */",
            "#include <stddef.h>",
            "#include <stdint.h>"]
    if "nt" in kinds:
        out.append("#include <immintrin.h>")
    out += ["",
            "#define TARGET%s" % (' __attribute__((target("%s")))' % target if target else ""),
            "#define MOVE static inline __attribute__((always_inline)) TARGET",
            ""]
    for w in (16, 32, 64):
        if w in widths:
            out.append("typedef char v%d __attribute__((vector_size(%d)));" % (w, w))
    out.append("")
    for w in sorted(widths):
        out.append(_move(w))
    done = set()
    for s in composition.strategies():
        if s.text() in done:
            continue
        done.add(s.text())
        if s.kind == "loop":
            out.append(_loop(s))
        elif s.kind == "nt":
            out.append(_nt(s.width))
        elif s.kind == "rep":
            out.append("MOVE void copy_rep(unsigned char *d, const unsigned char *s, size_t n) {\n"
                       "  __asm__ volatile(\"rep movsb\" : \"+D\"(d), \"+S\"(s), \"+c\"(n) : : "
                       "\"memory\");\n}\n")
    out += ["TARGET void *%s(void *restrict dst, const void *restrict src, size_t n) {" % symbol,
            "  unsigned char *d = dst;",
            "  const unsigned char *s = src;"]
    ranges = composition.ranges
    if composition.dispatch == "class":
        top = ranges[-1][0].bit_length()
        labels = []
        for c in range(top + 1):
            labels.append(next(i for i, (low, high, _) in enumerate(ranges)
                               if low.bit_length() <= c and (high is OPEN or
                                                             c <= high.bit_length())))
        out += ["  /* The size's class (its bit length, the last class's and above as one)",
                "     picks the range: one indirect jump. */",
                "  static const void *const range[%d] = {%s};" %
                (top + 1, ", ".join("&&r%d" % i for i in labels)),
                "  size_t c = n ? 64 - (size_t)__builtin_clzll(n) : 0;",
                "  goto *range[c < %d ? c : %d];" % (top, top)]
        for i, (low, high, strategy) in enumerate(ranges):
            where = "%d+" % low if high is OPEN else "%d-%d" % (low, high)
            out.append("r%d: /* %s */" % (i, where))
            out.append("  %s" % _body(strategy))
            out.append("  return dst;")
    else:
        order = ranges if composition.dispatch == "asc" else ranges[::-1]
        for i, (low, high, strategy) in enumerate(order):
            last = i == len(order) - 1
            if last:
                lead = "  " if i == 0 else "  } else {\n    "
                out.append(lead + _body(strategy))
                if i > 0:
                    out.append("  }")
            else:
                lead = "  if" if i == 0 else "  } else if"
                out.append("%s (%s) {" % (lead, _condition(low, high, composition.dispatch)))
                out.append("    " + _body(strategy))
        out.append("  return dst;")
    out.append("}")
    return "\n".join(out) + "\n"


def build(cc, source_path, object_path):
    """Builds a shared object from a C file; returns the compiler's complaint
    or ""."""
    result = subprocess.run([cc, "-O2", "-fPIC", "-shared", "-o", object_path, source_path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return (result.stderr or result.stdout).strip().splitlines()[0] if (
            result.stderr or result.stdout).strip() else "%s exited %d" % (cc, result.returncode)
    return ""


def imports(object_path):
    """The functions a shared object calls from others (nm -u)."""
    result = subprocess.run(["nm", "-D", "--undefined-only", object_path], capture_output=True,
                            text=True, check=True)
    return [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]


def write(path, text):
    """A file written whole: a temporary beside it, renamed."""
    temporary = path + ".part"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)
