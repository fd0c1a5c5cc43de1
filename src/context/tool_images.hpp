// Images a tool returned, shown to a model that takes images. Chat
// providers accept images in user messages only (a tool message carries
// text), so the images of one tool call travel in a user message placed right
// after the tool results of that turn: a text part naming the call and each
// saved file, then one "image_url" part per image with the file's bytes as a
// base64 data URL. The tool result itself stays text (the images described,
// the files named), and only the file paths are ever stored: the data URLs
// live in the message list of the run and nowhere else.
//
// Only files the provider can surely take are attached: PNG, JPEG, GIF and
// WebP whose first bytes match their extension, of at most
// MAX_ATTACHED_IMAGE_BYTES, at most MAX_ATTACHED_IMAGES per call. Anything
// else stays described only.
//
// Budget: an image part counts as IMAGE_PART_TOKENS tokens, whatever its
// size (providers price an image by its pixels, which we do not decode; the
// figure is about what a picture of one megapixel costs). When the list grows
// past its compaction trigger, the images of earlier messages go first (each
// replaced by a note, the file names stay), before anything is summarised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::context {

inline constexpr std::uintmax_t MAX_ATTACHED_IMAGE_BYTES = 5 * 1024 * 1024;
inline constexpr std::size_t MAX_ATTACHED_IMAGES = 4;
inline constexpr std::int64_t IMAGE_PART_TOKENS = 1600;

// The start of the first text part of every tool image message.
inline constexpr const char* TOOL_IMAGES_PREFIX = "[Images returned by the tool call ";

// The MIME type of an image file a model may be shown ("image/png",
// "image/jpeg", "image/gif", "image/webp"): a regular file of at most
// MAX_ATTACHED_IMAGE_BYTES whose extension names one of these types and
// whose first bytes are that type's signature. nullopt for anything else.
// Blocking: reads the file's first bytes.
std::optional<std::string> attachable_image_type(const std::filesystem::path& file);

// The user message showing the attachable images among `files` (in order, at
// most MAX_ATTACHED_IMAGES), or nullopt when none is. `tool_name` and
// `call_id` name the call in the message's text. Blocking: reads the files.
std::optional<ordered_json> tool_image_message(const std::string& tool_name,
                                               const std::string& call_id,
                                               const std::vector<std::string>& files);

// Whether `message` is a message built by tool_image_message (with its
// images or after drop_tool_images).
bool is_tool_image_message(const ordered_json& message);

// The "image_url" parts in the contents of a message list.
std::size_t count_image_parts(const ordered_json& messages);

// count_tokens_messages plus IMAGE_PART_TOKENS per image part.
std::int64_t count_context_tokens(const ordered_json& messages);

// Replaces every image part of the tool image messages among
// messages[0, end) by a note that it is no longer attached; returns how many
// were replaced.
std::size_t drop_tool_images(ordered_json& messages, std::size_t end);

}  // namespace quorvan::context
