// Routines of the user's own, loaded from shared objects (--routine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "sweep.h"

struct LoadedRoutine {
  RoutineSpec spec;
  std::string sha256;  // of the file, as loaded
  void* fn = nullptr;
  std::string checked;  // what its checks found: "N checked cases passed", or its failure
};

// dlopen and dlsym for each spec, in order, before anything is timed.  A
// missing or unloadable file, a missing symbol, or a name that a built-in
// routine or an earlier --routine already has: false, with one line in
// `error` naming the option and what is wrong.
bool LoadRoutines(const std::vector<RoutineSpec>& specs, const std::vector<SweepRoutine>& builtins,
                  std::vector<LoadedRoutine>& loaded, std::string& error);
