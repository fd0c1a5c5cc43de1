/*
 * Serialises a tool call as an object with the keys id, name and arguments, in that order.
 */
#include "llm/llm_types.hpp"

namespace quorvan::llm {

ordered_json ToolCall::to_dict() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["arguments"] = arguments;
  return out;
}

}  // namespace quorvan::llm
