/*
 * Converts a server's tools/list entries and tools/call results between JSON and the ToolInfo,
 * ContentItem and ToolCallResult structures, then renders a result either as text for a model or
 * as a JSON summary. Parsing is lenient: a field of the wrong JSON type reads as an empty string,
 * and content entries that are not objects are skipped. Base64 payloads are not decoded for
 * display; their byte size is worked out from the text length and padding. decode_base64 decodes a
 * payload through OpenSSL when the bytes themselves are needed.
 */
#include "mcp/tool_result.hpp"

#include <openssl/evp.h>

#include "mcp/mcp_error.hpp"

namespace quorvan::mcp {
namespace {

// Missing keys and non-string values both come back as an empty string, so callers cannot tell
// absent from empty.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Decoded size of a base64 text.
std::size_t decoded_size(const std::string& base64) {
  // Every four base64 characters carry three bytes, and each trailing '=' removes one: "aGk="
  // gives 4 / 4 * 3 = 3, less one for the '=', so 2. A length that is not a multiple of four is
  // rounded down.
  std::size_t size = base64.size() / 4 * 3;
  if (!base64.empty() && base64.back() == '=') --size;
  if (base64.size() > 1 && base64[base64.size() - 2] == '=') --size;
  return size;
}

std::string byte_size(std::size_t bytes) {
  // Below 1024 the exact count is shown; above it one decimal in KB or MB, so 1536 gives "1.5 KB"
  // and 3145728 gives "3.0 MB".
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  char buffer[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  }
  return buffer;
}

}  // namespace

ToolInfo tool_from_json(const json& value) {
  // A name that is missing, empty or not a string is rejected alike, since text_of returns an
  // empty string for all three.
  if (!value.is_object() || text_of(value, "name").empty()) {
    throw McpError("a tool without a name in tools/list");
  }
  ToolInfo tool;
  tool.name = text_of(value, "name");
  tool.title = text_of(value, "title");
  tool.description = text_of(value, "description");
  if (auto it = value.find("inputSchema"); it != value.end() && it->is_object()) {
    tool.input_schema = *it;
  } else {
    // A tool without an object schema gets the minimal object schema, so every tool read here
    // carries an object inputSchema.
    tool.input_schema = {{"type", "object"}};
  }
  if (auto it = value.find("annotations"); it != value.end() && it->is_object()) {
    tool.annotations = *it;
  }
  return tool;
}

json to_json(const ToolInfo& tool) {
  // Annotations are not written back; an empty title is left out, while description is written
  // even when empty.
  json out = {{"name", tool.name}};
  if (!tool.title.empty()) out["title"] = tool.title;
  out["description"] = tool.description;
  out["inputSchema"] = tool.input_schema;
  return out;
}

ToolCallResult call_result_from_json(const json& value) {
  if (!value.is_object()) throw McpError("a tools/call result that is not an object");
  ToolCallResult result;
  if (auto it = value.find("content"); it != value.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      ContentItem c;
      c.type = text_of(item, "type");
      if (c.type == "text") {
        c.text = text_of(item, "text");
      } else if (c.type == "image" || c.type == "audio") {
        c.data = text_of(item, "data");
        c.mime_type = text_of(item, "mimeType");
      } else if (c.type == "resource") {
        // value() returns the default only when "resource" is absent; a present value of another
        // type comes back as it is, hence the object check.
        const json resource = item.value("resource", json::object());
        if (resource.is_object()) {
          c.uri = text_of(resource, "uri");
          c.mime_type = text_of(resource, "mimeType");
          c.text = text_of(resource, "text");
          // An embedded resource may carry text, a base64 blob or both; both are kept.
          c.data = text_of(resource, "blob");
        }
      } else if (c.type == "resource_link") {
        c.uri = text_of(item, "uri");
        c.name = text_of(item, "name");
        c.mime_type = text_of(item, "mimeType");
        // A link's description goes into text, which describe_result does not show for links.
        c.text = text_of(item, "description");
      }
      // Every object entry is kept, so an unknown type yields an item with only its type set.
      result.content.push_back(std::move(c));
    }
  }
  if (auto it = value.find("structuredContent"); it != value.end() && !it->is_null()) {
    result.structured = *it;
  }
  if (auto it = value.find("isError"); it != value.end() && it->is_boolean()) {
    result.is_error = it->get<bool>();
  }
  return result;
}

std::string describe_result(const ToolCallResult& result) {
  std::string out;
  bool any_text = false;
  // Pieces are joined by newlines; while out is still empty (an empty first text) no separator is
  // added.
  auto add = [&](const std::string& piece) {
    if (!out.empty()) out += "\n";
    out += piece;
  };
  for (const auto& c : result.content) {
    if (c.type == "text") {
      add(c.text);
      any_text = true;
    } else if (c.type == "image" || c.type == "audio") {
      add("[" + c.type + ": " + (c.mime_type.empty() ? std::string("unknown type") : c.mime_type) +
          ", " + byte_size(decoded_size(c.data)) + "]");
    } else if (c.type == "resource") {
      if (!c.text.empty()) {
        add("[resource " + c.uri + "]\n" + c.text);
        any_text = true;
      } else {
        // A resource without text is shown by URI, type and decoded size; a blob "AAAA" shows as
        // "3 bytes".
        add("[resource " + c.uri + (c.mime_type.empty() ? "" : ": " + c.mime_type) + ", " +
            byte_size(decoded_size(c.data)) + "]");
      }
    } else if (c.type == "resource_link") {
      add("[link " + (c.name.empty() ? c.uri : c.name + ": " + c.uri) + "]");
    } else {
      add("[" + (c.type.empty() ? std::string("unknown") : c.type) + " content]");
    }
  }
  // Structured content is added as JSON only when no text item or text resource was shown.
  if (!result.structured.is_null() && !any_text) add(result.structured.dump());
  return out;
}

json result_summary_json(const ToolCallResult& result) {
  json content = json::array();
  for (const auto& c : result.content) {
    json item = {{"type", c.type}};
    if (!c.text.empty()) item["text"] = c.text;
    if (!c.mime_type.empty()) item["mimeType"] = c.mime_type;
    if (!c.uri.empty()) item["uri"] = c.uri;
    if (!c.name.empty()) item["name"] = c.name;
    // The payload is replaced by its estimated decoded size, e.g. "aGk=" becomes 2.
    if (!c.data.empty()) item["bytes"] = decoded_size(c.data);
    content.push_back(std::move(item));
  }
  json out = {{"isError", result.is_error}, {"content", std::move(content)}};
  if (!result.structured.is_null()) out["structuredContent"] = result.structured;
  return out;
}

std::optional<std::string> decode_base64(const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  }
  // Line breaks and spaces are removed first; the rest must then be a multiple of four characters.
  // Empty input passes and decodes to an empty string.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  // EVP_DecodeBlock returns a negative value for characters outside the base64 alphabet.
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding positions as output bytes, so one byte is dropped per trailing
  // '=': "aGk=" decodes to 3 bytes and is cut to 2.
  if (!clean.empty() && clean.back() == '=') --size;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace quorvan::mcp
