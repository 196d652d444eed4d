#include "loaded.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sha256.h"

namespace {

std::string Option(const RoutineSpec& spec) {
  std::string text = "--routine=" + spec.path + ":" + spec.symbol;
  if (spec.overlapping) text += ":memmove";
  if (spec.name != spec.symbol) text += "=" + spec.name;
  return text;
}

}  // namespace

bool LoadRoutines(const std::vector<RoutineSpec>& specs, const std::vector<SweepRoutine>& builtins,
                  std::vector<LoadedRoutine>& loaded, std::string& error) {
  for (const RoutineSpec& spec : specs) {
    const std::string option = "copysweep: " + Option(spec) + ": ";
    for (const SweepRoutine& builtin : builtins) {
      if (spec.name == builtin.name) {
        error = option + "the name " + spec.name + " is a built-in routine's (give another: =NAME)";
        return false;
      }
    }
    for (const LoadedRoutine& other : loaded) {
      if (spec.name == other.spec.name) {
        error = option + "the name " + spec.name + " is taken by " + Option(other.spec) +
                " (give another: =NAME)";
        return false;
      }
    }
    if (access(spec.path.c_str(), R_OK) != 0) {
      const int why = errno;
      // PATH:SYMBOL:FLAG with a flag that is not :memmove reads as a path
      // with a colon in it: name the flag when the path before it is there.
      const size_t colon = spec.path.rfind(':');
      if (colon != std::string::npos && colon > 0 && colon + 1 < spec.path.size() &&
          access(spec.path.substr(0, colon).c_str(), R_OK) == 0) {
        error = option + "unknown flag :" + spec.symbol + " (the one flag is :memmove)";
        return false;
      }
      error = option + "cannot open " + spec.path + ": " + std::strerror(why);
      return false;
    }
    // A path without a slash would be looked for along the library path.
    const std::string path = spec.path.find('/') == std::string::npos ? "./" + spec.path : spec.path;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      error = option + "cannot load " + spec.path + ": " + (why ? why : "dlopen failed");
      return false;
    }
    dlerror();
    void* fn = dlsym(handle, spec.symbol.c_str());
    if (fn == nullptr) {
      error = option + "no symbol " + spec.symbol + " in " + spec.path;
      return false;
    }
    loaded.push_back({spec, FileSha256(spec.path), fn, {}});
  }
  return true;
}
