// Readable C++ type names, for messages and logs that name an error's kind.
#pragma once

#include <exception>
#include <string>

namespace quorvan {

// The demangled form of a type name from typeid(...).name(); the name as
// given when it cannot be demangled.
std::string demangle(const char* name);

// The full demangled type of `error`, e.g. "std::runtime_error".
std::string exception_type_name(const std::exception& error);

// The same without its namespaces, e.g. "runtime_error".
std::string exception_short_name(const std::exception& error);

}  // namespace quorvan
