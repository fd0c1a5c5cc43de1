// What tools/list and tools/call carry: a server's tool descriptions and the
// result of one call (text, image, audio, embedded resources, links,
// structured content and the tool's own error flag).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::mcp {

struct ToolInfo {
  std::string name;
  std::string title;
  std::string description;
  json input_schema = json::object();
  json annotations;  // null when absent
};

// One item of a result's "content".
struct ContentItem {
  std::string type;       // "text", "image", "audio", "resource", "resource_link"
  std::string text;       // text, or an embedded text resource
  std::string mime_type;  // image, audio and resources
  std::string data;       // base64 of an image, audio or embedded binary resource
  std::string uri;        // resources and links
  std::string name;       // links
};

struct ToolCallResult {
  std::vector<ContentItem> content;
  json structured;  // structuredContent, null when absent
  bool is_error = false;
};

// Reads one tool description; throws McpError when it has no name.
ToolInfo tool_from_json(const json& value);
json to_json(const ToolInfo& tool);

// Reads a tools/call result; throws McpError when it is not an object.
// Unknown content types are kept with their type and no payload.
ToolCallResult call_result_from_json(const json& value);

// The result as text for a model that reads text: texts as they are, images
// and audio described ("[image: image/png, 1.2 KB]"), embedded text
// resources with their URI, links as their URI, and the structured content
// as JSON when no text carries it.
std::string describe_result(const ToolCallResult& result);

// The result as JSON for records and `quorvan mcp call --json`: content items
// with base64 payloads replaced by their size.
json result_summary_json(const ToolCallResult& result);

// The bytes of a base64 payload (line breaks allowed), or nullopt when it is
// not base64.
std::optional<std::string> decode_base64(const std::string& text);

}  // namespace quorvan::mcp
