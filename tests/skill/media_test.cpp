/*
 * Checks how a prompt and attached file paths become user content. Image files that exist are
 * read, base64 encoded and placed as data-URL blocks ahead of one text block; with no usable image
 * the bare prompt string comes back instead of an array. It also pins the encoder's padding and
 * the extension-to-MIME lookup.
 */
#include "skill/media.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvan::skill {
namespace {

using quorvan::testing::TempDir;
using quorvan::testing::write_file;

TEST(Media, ImagesBecomeDataUrlBlocksBeforeTheText) {
  TempDir tmp;
  // The upper-case extension still yields image/png, so the lookup ignores case; six bytes make
  // two whole 3-byte groups and encode to eight characters with no padding.
  write_file(tmp.path() / "pic.PNG", std::string("\x89PNG\r\n", 6));
  write_file(tmp.path() / "notes.txt", "text");
  const std::vector<std::string> media = {(tmp.path() / "pic.PNG").string(),
                                          (tmp.path() / "notes.txt").string(),
                                          (tmp.path() / "missing.jpg").string()};
  // The text file and the missing path add no block, so three paths give one image block plus the
  // text block.
  ordered_json content = format_user_content("describe this", media);
  ASSERT_TRUE(content.is_array());
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0].dump(),
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}})");
  EXPECT_EQ(content[1].dump(), R"({"type":"text","text":"describe this"})");
}

TEST(Media, TextStaysPlainWithoutImages) {
  TempDir tmp;
  write_file(tmp.path() / "notes.txt", "text");
  // Nullopt, an empty list, and a list holding only a text file and a directory all give no image,
  // and then the plain string is returned.
  EXPECT_EQ(format_user_content("hi", std::nullopt), "hi");
  EXPECT_EQ(format_user_content("hi", std::vector<std::string>{}), "hi");
  EXPECT_EQ(format_user_content("hi", std::vector<std::string>{(tmp.path() / "notes.txt").string(),
                                                               tmp.path().string()}),
            "hi");
}

TEST(Media, Base64AndMimeTable) {
  EXPECT_EQ(base64_encode(""), "");
  // One byte fills two output characters and needs two '=' pads.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(guess_mime_type("a.jpeg"), "image/jpeg");
  EXPECT_EQ(guess_mime_type("a.WebP"), "image/webp");
  EXPECT_EQ(guess_mime_type("a.unknownext"), std::nullopt);
}

}  // namespace
}  // namespace quorvan::skill
