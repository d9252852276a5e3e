#include "common/exception_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

namespace common {
namespace {

struct Recorded {
  const void* object;
  boost::stacktrace::stacktrace stack;
};

// The last few hundred throws, by the address of the thrown object. Exceptions travel between
// threads (worker results come back to the loop), so the table is process-wide.
struct Table {
  std::mutex mutex;
  std::deque<Recorded> entries;
  std::FILE* trace_file = nullptr;
  std::string source_root;
};

Table& table() {
  static Table* instance = new Table();  // never destroyed: throws may happen during exit
  return *instance;
}

thread_local bool inside_hook = false;
// Set while this thread holds the table's mutex: an exception made meanwhile must not wait
// for it.
thread_local bool holding_table = false;

struct TableLock {
  explicit TableLock(Table& t) : lock(t.mutex) { holding_table = true; }
  ~TableLock() { holding_table = false; }
  std::lock_guard<std::mutex> lock;
};

std::string format(const boost::stacktrace::stacktrace& stack, std::size_t skip) {
  std::ostringstream out;
  const auto& frames = stack.as_vector();
  for (std::size_t i = skip; i < frames.size(); ++i) {
    const auto& frame = frames[i];
    out << "  " << (i - skip) << "# " << frame.name();
    if (auto file = frame.source_file(); !file.empty()) out << " at " << file << ":" << frame.source_line();
    out << "\n";
  }
  return out.str();
}

// The thrown object as a std::exception, when it is one.
const std::exception* as_std_exception(void* object, void* type_info) {
  void* adjusted = object;
  const auto* thrown = static_cast<const std::type_info*>(type_info);
  if (typeid(std::exception).__do_catch(thrown, &adjusted, 1)) return static_cast<const std::exception*>(adjusted);
  return nullptr;
}

void write_trace_record(Table& t, void* object, void* type_info, const boost::stacktrace::stacktrace& stack) {
  const auto& frames = stack.as_vector();
  if (frames.size() < 2) return;
  const auto file = frames[1].source_file();
  if (!is_own_source_file(file, t.source_root)) return;
  const auto* type = static_cast<const std::type_info*>(type_info);
  const auto* error = as_std_exception(object, type_info);
  std::fprintf(t.trace_file, "[%lld] Exception: %s, line %zu \n%s %s \n%s", static_cast<long long>(std::time(nullptr)),
               file.c_str(), frames[1].source_line(), boost::core::demangle(type->name()).c_str(),
               error ? error->what() : "", format(stack, 1).c_str());
  std::fflush(t.trace_file);
}

void record_throw(void* object, void* type_info) {
  if (inside_hook) return;
  inside_hook = true;
  try {
    boost::stacktrace::stacktrace stack;
    auto& t = table();
    TableLock lock(t);
    if (t.trace_file) write_trace_record(t, object, type_info, stack);
    t.entries.push_back({object, std::move(stack)});
    if (t.entries.size() > 256) t.entries.pop_front();
  } catch (...) {
    // Recording is best effort; the original throw must go on.
  }
  inside_hook = false;
}

// Code of the libraries linked into the binary: their namespaces, or (without a name) their
// headers. Our own functions may show a system header as their file when one was inlined.
bool is_library_code(const std::string& function, const std::string& file) {
  static const char* const prefixes[] = {"std::", "__gnu_cxx::", "__cxx", "boost::", "fmt::", "spdlog::",
                                         "nlohmann::", "SQLite::", "testing::", "_Unwind", "__libc"};
  if (function.empty()) return file.empty() || file.rfind("/usr/", 0) == 0;
  for (const char* prefix : prefixes)
    if (function.rfind(prefix, 0) == 0) return true;
  return false;
}

// A new exception object may take the place of one recorded earlier; until it is thrown it
// has no stack of its own (std::make_exception_ptr never throws), so the old one is dropped.
void forget_object(const void* object) {
  if (inside_hook || holding_table || !object) return;
  auto& t = table();
  TableLock lock(t);
  std::erase_if(t.entries, [object](const Recorded& entry) { return entry.object == object; });
}

}  // namespace

std::string stack_trace_of(const std::exception& error) {
  auto& t = table();
  TableLock lock(t);
  for (auto it = t.entries.rbegin(); it != t.entries.rend(); ++it)
    if (it->object == &error) return format(it->stack, 1);
  return "";
}

std::vector<TracedFrame> stack_frames_of(std::exception_ptr error) {
  if (!error) return {};
  std::vector<const void*> addresses;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    auto& t = table();
    TableLock lock(t);
    for (auto it = t.entries.rbegin(); it != t.entries.rend(); ++it) {
      if (it->object != &e) continue;
      for (const auto& frame : it->stack.as_vector()) addresses.push_back(frame.address());
      break;
    }
  } catch (...) {
    return {};
  }
  // Names are resolved outside the table's lock: reading debug information is slow.
  Dl_info own{};
  const bool own_known = dladdr(reinterpret_cast<const void*>(&stack_frames_of), &own) != 0 && own.dli_fname;
  std::vector<TracedFrame> frames;
  for (std::size_t i = 1; i < addresses.size(); ++i) {  // the first is the throw hook
    // Each address is where a call returns to; after a call that never returns (the throw)
    // that is already the next function's code, so the call itself, one byte back, is looked up.
    const boost::stacktrace::frame frame(static_cast<const char*>(addresses[i]) - 1);
    TracedFrame traced;
    traced.address = reinterpret_cast<std::uintptr_t>(addresses[i]);
    traced.function = frame.name();
    traced.file = frame.source_file();
    traced.line = frame.source_line();
    Dl_info info{};
    if (dladdr(addresses[i], &info) != 0 && info.dli_fname) traced.module = info.dli_fname;
    traced.own_code = own_known && traced.module == own.dli_fname && !is_library_code(traced.function, traced.file);
    frames.push_back(std::move(traced));
  }
  return frames;
}

std::string stack_trace_of(std::exception_ptr error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return stack_trace_of(e);
  } catch (...) {
    return "";
  }
}

std::string current_stack_trace() { return format(boost::stacktrace::stacktrace(), 1); }

bool is_own_source_file(const std::string& file, const std::string& source_root) {
  if (source_root.empty() || file.empty()) return false;
  if (file.rfind(source_root, 0) == 0) return true;
  const auto path = std::filesystem::path(file).lexically_normal();
  std::filesystem::path suffix;
  // Walk back from the file name; each "src" folder met gives a candidate part to look up.
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    suffix = suffix.empty() ? *it : *it / suffix;
    std::error_code error;
    if (*it == "src" && std::filesystem::exists(std::filesystem::path(source_root) / suffix, error)) return true;
  }
  return false;
}

void set_exception_trace_file(std::FILE* file, std::string source_root) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.trace_file = file;
  t.source_root = std::move(source_root);
}

}  // namespace common

// Every throw in the process passes here first; the C++ runtime's own __cxa_throw follows.
// Sanitizer builds leave it out: AddressSanitizer intercepts __cxa_throw itself.
#ifndef CORVANE_NO_THROW_HOOK
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type_info, void (*destructor)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static Throw real_throw = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  common::record_throw(object, type_info);
  real_throw(object, type_info, destructor);
  __builtin_unreachable();
}

// Every exception object, thrown or only made, is allocated here first.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  using Allocate = void* (*)(std::size_t);
  static Allocate real_allocate = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  void* object = real_allocate(size);
  common::forget_object(object);
  return object;
}
#endif
