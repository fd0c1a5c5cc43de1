// Images a tool returned, as shown to a model that takes images: which files
// qualify, the message that carries them, how they count against the budget
// and how they are taken out again.
#include "context/tool_images.hpp"

#include <gtest/gtest.h>

#include "skill/media.hpp"
#include "support/temp_dir.hpp"
#include "util/token_counter.hpp"

namespace quorvan::context {
namespace {
namespace fs = std::filesystem;
using quorvan::testing::TempDir;
using quorvan::testing::write_file;

// Each constant opens with its format's signature bytes, followed by filler.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a tiny picture";
const std::string kJpeg = "\xFF\xD8\xFF\xE0 a photo";
const std::string kGif = "GIF89a an animation";
// The explicit length keeps the zero bytes, which would otherwise end the string early.
const std::string kWebp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);

// Pads kPng with 'x' to the given size, keeping its signature; a size below kPng's length would
// cut the signature.
std::string png_of_size(std::size_t size) {
  std::string bytes = kPng;
  bytes.resize(size, 'x');
  return bytes;
}

// Writes named files into a folder unique to each test and returns their paths as strings.
class ToolImagesTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    write_file(path, bytes);
    return path.string();
  }
  TempDir dir_;
};

// A file qualifies only if its extension, in any case, names a known image type, its bytes match
// that type's signature, and its size is at most the cap, the cap itself allowed. Unknown
// extensions, SVG, mismatched or empty content, a missing file and a folder all give no type.
TEST_F(ToolImagesTest, OnlyKnownImagesWithinTheCapQualify) {
  const struct {
    std::string name;
    std::string bytes;  // empty with `make` false: the file does not exist
    std::optional<std::string> type;
    bool make = true;
  } cases[] = {
      {"tiny.png", kPng, "image/png"},
      {"photo.jpg", kJpeg, "image/jpeg"},
      {"anim.gif", kGif, "image/gif"},
      {"pic.webp", kWebp, "image/webp"},
      {"upper.PNG", kPng, "image/png"},
      {"at-the-cap.png", png_of_size(MAX_ATTACHED_IMAGE_BYTES), "image/png"},
      {"over-the-cap.png", png_of_size(MAX_ATTACHED_IMAGE_BYTES + 1), std::nullopt},
      {"image-1.bin", kPng, std::nullopt},  // a type the server named that we do not know
      {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt},
      {"not-really.png", "plain text, not a picture", std::nullopt},
      {"jpeg-named-png.png", kJpeg, std::nullopt},
      {"empty.png", "", std::nullopt},
      {"missing.png", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make ? fs::path(file(c.name, c.bytes)) : dir_.path() / c.name;
    EXPECT_EQ(attachable_image_type(path), c.type);
  }
  fs::create_directories(dir_.path() / "folder.png");
  EXPECT_EQ(attachable_image_type(dir_.path() / "folder.png"), std::nullopt);
}

// Files that do not qualify are skipped and the rest keep their order, so the png and jpg give a
// heading plus a path label and an image part each: five parts.
TEST_F(ToolImagesTest, TheMessageNamesEachFileBeforeItsImage) {
  const std::string png = file("image-1.png", kPng);
  const std::string jpg = file("image-2.jpg", kJpeg);
  const std::string big = file("image-3.png", png_of_size(MAX_ATTACHED_IMAGE_BYTES + 1));
  const std::string odd = file("image-4.bin", kPng);

  const auto message =
      tool_image_message("everything/get-tiny-image", "call-7", {png, big, odd, jpg});
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["role"], "user");
  const ordered_json& parts = (*message)["content"];
  ASSERT_EQ(parts.size(), 5u) << parts.dump();
  const std::string heading = parts[0]["text"];
  EXPECT_TRUE(heading.starts_with(TOOL_IMAGES_PREFIX)) << heading;
  EXPECT_NE(heading.find("call-7"), std::string::npos);
  EXPECT_NE(heading.find("everything/get-tiny-image"), std::string::npos);
  EXPECT_EQ(parts[1], (ordered_json{{"type", "text"}, {"text", png + ":"}}));
  // The image is inlined as a data URL carrying the detected type and the base64 of the file's
  // bytes.
  EXPECT_EQ(parts[2],
            (ordered_json{
                {"type", "image_url"},
                {"image_url", {{"url", "data:image/png;base64," + skill::base64_encode(kPng)}}}}));
  EXPECT_EQ(parts[3]["text"], jpg + ":");
  EXPECT_EQ(parts[4]["image_url"]["url"], "data:image/jpeg;base64," + skill::base64_encode(kJpeg));
  EXPECT_TRUE(is_tool_image_message(*message));

  // Nothing that qualifies: no message. Many that do: the first few.
  EXPECT_FALSE(tool_image_message("s/t", "c", {big, odd, (dir_.path() / "missing.png").string()}));
  // Of six qualifying files only MAX_ATTACHED_IMAGES are attached, each still with its label, so
  // the content is one heading plus two parts per kept file.
  std::vector<std::string> many;
  for (int i = 0; i < 6; ++i) many.push_back(file("many-" + std::to_string(i) + ".png", kPng));
  const auto capped = tool_image_message("s/t", "c", many);
  ASSERT_TRUE(capped);
  EXPECT_EQ(count_image_parts(ordered_json::array({*capped})), MAX_ATTACHED_IMAGES);
  EXPECT_EQ((*capped)["content"].size(), 1 + 2 * MAX_ATTACHED_IMAGES);
}

// is_tool_image_message wants a user role and the prefixed heading: a picture-first message, a
// plain question and an assistant copy of the same parts all fail. Each image part adds
// IMAGE_PART_TOKENS to the text count, three parts here.
TEST_F(ToolImagesTest, ImagesCountAFixedEstimateAndOnlyToolImagesAreDropped) {
  const std::string png = file("image-1.png", kPng);
  const std::string gif = file("image-2.gif", kGif);
  const ordered_json shown = *tool_image_message("s/t", "c1", {png, gif});
  // The user's own attached picture looks alike but is not a tool's.
  const ordered_json own = {
      {"role", "user"},
      {"content", ordered_json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}},
                                       {{"type", "text"}, {"text", "what is this?"}}})}};
  const ordered_json quoted = {
      {"role", "user"},
      {"content", ordered_json::array({{{"type", "text"}, {"text", "a question"}}})}};
  ordered_json messages =
      ordered_json::array({{{"role", "system"}, {"content", "sys"}},
                           own,
                           quoted,
                           shown,
                           {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "result"}}});
  EXPECT_FALSE(is_tool_image_message(own));
  EXPECT_FALSE(is_tool_image_message(quoted));
  EXPECT_FALSE(is_tool_image_message({{"role", "assistant"}, {"content", shown["content"]}}));

  EXPECT_EQ(count_image_parts(messages), 3u);
  EXPECT_EQ(count_context_tokens(messages),
            static_cast<std::int64_t>(count_tokens_messages(messages)) + 3 * IMAGE_PART_TOKENS);

  // Only messages before `end` are touched.
  EXPECT_EQ(drop_tool_images(messages, 3), 0u);
  EXPECT_EQ(drop_tool_images(messages, messages.size()), 2u);
  EXPECT_EQ(count_image_parts(messages), 1u);  // the user's own stays
  const ordered_json& dropped = messages[3];
  EXPECT_TRUE(is_tool_image_message(dropped));
  EXPECT_EQ(dropped["content"].size(), shown["content"].size());
  EXPECT_EQ(dropped["content"][1]["text"], png + ":");  // the file is still named
  EXPECT_EQ(dropped.dump().find("base64"), std::string::npos);
  EXPECT_EQ(drop_tool_images(messages, messages.size()), 0u);
}

}  // namespace
}  // namespace quorvan::context
