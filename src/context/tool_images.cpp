/*
 * Turns image files saved by a tool call into a user message of base64 data-URL parts, and keeps
 * those images within the context budget. attachable_image_type filters a file by its
 * extension-derived MIME type, its size and its leading signature. tool_image_message reads the
 * accepted files and prepends a heading that starts with TOOL_IMAGES_PREFIX, and
 * is_tool_image_message relies on that heading to recognise the message later.
 * count_context_tokens adds a flat IMAGE_PART_TOKENS per image part to the text count, and
 * drop_tool_images swaps the image parts of earlier tool image messages for a text note, so the
 * heading and file names survive.
 */
#include "context/tool_images.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "skill/media.hpp"
#include "util/logger.hpp"
#include "util/token_counter.hpp"

namespace quorvan::context {
namespace fs = std::filesystem;

namespace {

// Replaces each dropped image part; it points back to the file-name text part that comes just
// before the image.
constexpr const char* kDroppedNote =
    "[image no longer attached, to stay within the context budget; the file is named above]";

// Whether `head` (a file's first bytes) starts like an image of `mime`.
bool has_signature(std::string_view head, const std::string& mime) {
  if (mime == "image/png") return head.starts_with("\x89PNG\r\n\x1a\n");
  if (mime == "image/jpeg") return head.starts_with("\xFF\xD8\xFF");
  if (mime == "image/gif") return head.starts_with("GIF87a") || head.starts_with("GIF89a");
  if (mime == "image/webp") {
    // WebP needs 12 bytes: the container tag at the start and the format tag at offset 8, with the
    // four bytes between them left unchecked.
    return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP";
  }
  return false;
}

bool is_image_part(const ordered_json& part) {
  if (!part.is_object()) return false;
  auto type = part.find("type");
  return type != part.end() && type->is_string() && *type == "image_url";
}

template <class Visit>
void for_each_part(const ordered_json& messages, Visit visit) {
  // Only messages whose content is an array have parts; string content and malformed entries are
  // skipped.
  if (!messages.is_array()) return;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const auto& part : *content) visit(part);
  }
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() marks a read error, as distinct from the end of file that ends every successful read.
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> attachable_image_type(const fs::path& file) {
  static constexpr std::array<std::string_view, 4> kTypes = {"image/png", "image/jpeg", "image/gif",
                                                             "image/webp"};
  const auto mime = skill::guess_mime_type(file);
  // The checks run from cheapest to dearest: the extension-derived type first, then the file kind
  // and size, and only then a read of the file.
  if (!mime || std::find(kTypes.begin(), kTypes.end(), *mime) == kTypes.end()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  // A size error, an empty file or a file over the limit is rejected before any byte is read.
  if (ec || size == 0 || size > MAX_ATTACHED_IMAGE_BYTES) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::array<char, 12> head{};
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Uses the number of bytes actually read; if the file could not be opened this is 0 and the
  // signature check fails.
  const std::string_view read(head.data(), static_cast<std::size_t>(in.gcount()));
  if (!has_signature(read, *mime)) return std::nullopt;
  return mime;
}

std::optional<ordered_json> tool_image_message(const std::string& tool_name,
                                               const std::string& call_id,
                                               const std::vector<std::string>& files) {
  ordered_json parts = ordered_json::array();
  std::vector<std::string> shown;
  for (const auto& file : files) {
    // The cap counts attached images only, so files that fail the checks do not use up any of the
    // MAX_ATTACHED_IMAGES places.
    if (shown.size() >= MAX_ATTACHED_IMAGES) break;
    const auto mime = attachable_image_type(file);
    if (!mime) continue;
    const auto bytes = read_file(file);
    // The size is checked again on what was read: the file may have changed.
    if (!bytes || bytes->empty() || bytes->size() > MAX_ATTACHED_IMAGE_BYTES) continue;
    parts.push_back({{"type", "text"}, {"text", file + ":"}});
    parts.push_back(
        {{"type", "image_url"},
         {"image_url", {{"url", "data:" + *mime + ";base64," + skill::base64_encode(*bytes)}}}});
    shown.push_back(file);
  }
  if (shown.empty()) return std::nullopt;
  const std::string heading = std::string(TOOL_IMAGES_PREFIX) + call_id + " (" + tool_name +
                              "), saved in the files named below]";
  // The heading is added only once an image was shown; for call "c1" of tool "shot" it reads
  // "[Images returned by the tool call c1 (shot), saved in the files named below]".
  parts.insert(parts.begin(), ordered_json{{"type", "text"}, {"text", heading}});
  QLOG_INFO("Showing {} image(s) of tool call {} to the model", shown.size(), call_id);
  return ordered_json{{"role", "user"}, {"content", std::move(parts)}};
}

bool is_tool_image_message(const ordered_json& message) {
  if (!message.is_object()) return false;
  auto role = message.find("role");
  auto content = message.find("content");
  if (role == message.end() || *role != "user" || content == message.end() ||
      !content->is_array() || content->empty()) {
    return false;
  }
  const ordered_json& first = content->front();
  auto text = first.is_object() ? first.find("text") : first.end();
  // Only the first part is checked, and drop_tool_images leaves that heading in place, so the
  // message is still recognised after its images are gone.
  return text != first.end() && text->is_string() &&
         text->get_ref<const std::string&>().starts_with(TOOL_IMAGES_PREFIX);
}

std::size_t count_image_parts(const ordered_json& messages) {
  std::size_t count = 0;
  for_each_part(messages, [&](const ordered_json& part) { count += is_image_part(part) ? 1 : 0; });
  return count;
}

std::int64_t count_context_tokens(const ordered_json& messages) {
  // For example, 500 text tokens and two image parts give 500 + 2 × 1600 = 3700.
  return static_cast<std::int64_t>(count_tokens_messages(messages)) +
         static_cast<std::int64_t>(count_image_parts(messages)) * IMAGE_PART_TOKENS;
}

std::size_t drop_tool_images(ordered_json& messages, std::size_t end) {
  if (!messages.is_array()) return 0;
  std::size_t dropped = 0;
  // `end` is clamped to the list size, so passing the size or more covers the whole list.
  end = std::min(end, messages.size());
  for (std::size_t i = 0; i < end; ++i) {
    ordered_json& message = messages[i];
    // Images in other messages, such as ones the user attached, are left alone.
    if (!is_tool_image_message(message)) continue;
    for (auto& part : message["content"]) {
      if (!is_image_part(part)) continue;
      // Once replaced, the part is text, so a second call on the same range drops nothing and
      // returns 0.
      part = {{"type", "text"}, {"text", kDroppedNote}};
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace quorvan::context
