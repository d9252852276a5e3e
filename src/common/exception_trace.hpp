// Stack traces for C++ exceptions. Every throw records the thrower's stack (raw addresses, cheap)
// so that error reports and logs can show where an error came from; the optional trace file of
// --trace-exception records each exception raised in the program's own code as it is thrown.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace common {

// The stack at the point where `error` was thrown, formatted one frame per line; empty when
// unknown (it was thrown before recording started, or long ago).
std::string stack_trace_of(const std::exception& error);
std::string stack_trace_of(std::exception_ptr error);

// One frame of the stack where an error was thrown.
struct TracedFrame {
  std::uintptr_t address = 0;
  std::string function;  // empty when unknown
  std::string file;      // as debug information names it; empty when unknown
  std::size_t line = 0;  // 0 when unknown
  std::string module;    // the executable or shared library that holds the code
  bool own_code = false; // code of this program (its binary, not a system header inlined into it)
};

// The frames of the stack where `error` was thrown, innermost first; empty when unknown.
std::vector<TracedFrame> stack_frames_of(std::exception_ptr error);

// The stack of the calling thread now, formatted.
std::string current_stack_trace();

// Starts writing every exception thrown from a source file under `source_root` to `file`:
// "[{unix time}] Exception: {file}, line {line} ", a line feed, "{type} {message} ", a line
// feed and the stack. `file` stays owned by the caller; pass nullptr to stop.
void set_exception_trace_file(std::FILE* file, std::string source_root);

// Whether a source file named in debug information is one of ours under `source_root`. Debug
// information may name the file through another build directory of the same tree (a compiler
// cache hands out objects built elsewhere), so a path that does not start with the root still
// counts when its part from a "src" folder on exists under the root.
bool is_own_source_file(const std::string& file, const std::string& source_root);

}  // namespace common
