/*
 * Turns the compiler's type names from typeid into readable text, so that errors can be named by
 * their type.
 */
#include "util/demangle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quorvan {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so std::free releases it; a status other than
  // 0 falls back to the name as given.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string exception_type_name(const std::exception& error) {
  return demangle(typeid(error).name());
}

std::string exception_short_name(const std::exception& error) {
  std::string name = exception_type_name(error);
  // Only the part after the last "::" is kept. Example: "std::runtime_error" gives
  // "runtime_error"; a name without "::" is returned whole.
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

}  // namespace quorvan
