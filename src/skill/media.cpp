/*
 * Prepares local files for a user message. guess_mime_type looks up a lowercased extension in a
 * fixed table, base64_encode calls OpenSSL, and format_user_content uses both to turn readable
 * image files into data-URL blocks followed by a text block. Without a usable image, the text
 * comes back as a plain string.
 */
#include "skill/media.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_map>

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

const std::unordered_map<std::string, std::string>& mime_table() {
  // Built once on first use; keys are lowercase and start with a dot, which is the form
  // guess_mime_type looks up.
  static const std::unordered_map<std::string, std::string> table = {
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".avif", "image/avif"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".csv", "text/csv"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".py", "text/x-python"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
      {".mp4", "video/mp4"},
  };
  return table;
}

}  // namespace

std::optional<std::string> guess_mime_type(const fs::path& path) {
  // The extension includes its dot and only the last one counts, so "a.tar.gz" gives ".gz"; a path
  // with none gives "", which is not in the table.
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = mime_table().find(ext);
  if (it == mime_table().end()) return std::nullopt;
  return it->second;
}

std::string base64_encode(std::string_view bytes) {
  // Sized for padded output, four characters per started group of three bytes: 5 bytes give 4 *
  // ((5 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Trimmed to the count EVP_EncodeBlock returns.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

ordered_json format_user_content(const std::string& text,
                                 const std::optional<std::vector<std::string>>& media) {
  // Without media the result is a JSON string, not an array of blocks.
  if (!media || media->empty()) return text;
  ordered_json blocks = ordered_json::array();
  for (const auto& item : *media) {
    const fs::path path(item);
    std::error_code ec;
    // Missing paths, files that are not images and unreadable files are skipped without an error.
    if (!fs::is_regular_file(path, ec)) continue;
    auto mime = guess_mime_type(path);
    if (!mime || !mime->starts_with("image/")) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    blocks.push_back(
        {{"type", "image_url"},
         {"image_url", {{"url", "data:" + *mime + ";base64," + base64_encode(bytes)}}}});
  }
  if (blocks.empty()) return text;
  // The text block always comes after the image blocks.
  blocks.push_back({{"type", "text"}, {"text", text}});
  return blocks;
}

}  // namespace quorvan::skill
