// Model-written tool-call argument text through the strict and the
// repairing parser: either an object within the depth bound or an exception.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "llm/tool_args.hpp"
#include "util/json_bounds.hpp"

using namespace quorvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (auto parse : {&llm::parse_streamed_arguments, &llm::repair_tool_arguments}) {
    try {
      ordered_json value = parse(text);
      if (!value.is_object() || json_depth(value) > llm::MAX_TOOL_ARGUMENT_DEPTH) {
        __builtin_trap();
      }
    } catch (const std::runtime_error&) {
    }
  }
  ordered_json calls =
      ordered_json::array({{{"id", "c"}, {"function", {{"name", "n"}, {"arguments", text}}}}});
  (void)llm::parse_tool_calls(calls);
  return 0;
}
