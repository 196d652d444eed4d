/*
 * Turns each requested routine into a function pointer, appended to `loaded` with its spec and the
 * file's hash. For each spec the name is checked first, then that the file can be read, and only
 * then is the symbol loaded. The first failure ends the loop, and entries appended before it stay
 * in `loaded`.
 */
#include "loaded.h"

#include "platform.h"
#include "sha256.h"

namespace {

// Writes the option back out for messages, as in --routine=./my.so:copy:memmove=mine; the name is
// left off when it equals the symbol.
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
    // Entries added by earlier turns count too, so two specs cannot share a name.
    for (const LoadedRoutine& other : loaded) {
      if (spec.name == other.spec.name) {
        error = option + "the name " + spec.name + " is taken by " + Option(other.spec) +
                " (give another: =NAME)";
        return false;
      }
    }
    std::string why;
    if (!PlatformCanRead(spec.path, why)) {
      // PATH:SYMBOL:FLAG with a flag that is not :memmove reads as a path
      // with a colon in it: name the flag when the path before it is there.
      const size_t colon = spec.path.rfind(':');
      // Keeps the first reason in `why` for the message below. With "./my.so:copy" as path and
      // "fast" as symbol, ./my.so is readable and the flag :fast is named.
      std::string ignored;
      if (colon != std::string::npos && colon > 0 && colon + 1 < spec.path.size() &&
          PlatformCanRead(spec.path.substr(0, colon), ignored)) {
        error = option + "unknown flag :" + spec.symbol + " (the one flag is :memmove)";
        return false;
      }
      error = option + "cannot open " + spec.path + ": " + why;
      return false;
    }
    void* fn = PlatformLoadSymbol(spec.path, spec.symbol, why);
    if (fn == nullptr) {
      error = option + why;
      return false;
    }
    loaded.push_back({spec, FileSha256(spec.path), fn, {}});
  }
  return true;
}
