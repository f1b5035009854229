// Picture conversion for the avatar cache, and the guard on names that
// become file paths.
#include <gtest/gtest.h>

#include <string>

#include "exthost/u_ext_avatar_cache.h"
#include "exthost/u_ext_image.h"

namespace korvel::exthost {
namespace {

// Every byte is 200, giving a flat picture whose values a resize filter cannot change.
std::string Encoded(int w, int h, int channels) {
  TBitmap b;
  b.width = w;
  b.height = h;
  b.channels = channels;
  b.pixels.assign(static_cast<size_t>(w * h * channels), 200);
  std::string png;
  EXPECT_TRUE(EncodePng(b, png));
  return png;
}

// CRC-32 of PNG chunks, so a forged header passes a checking decoder too.
uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes v big-endian at the given offset, as PNG header fields are stored.
void PutU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The PNG signature alone is not enough, and two bytes of "BM" are too few. WEBP is not among the
// detected kinds.
TEST(TransportImage, KindsByFirstBytes) {
  const struct {
    std::string bytes;
    TImageKind kind;
  } cases[] = {
      {Encoded(1, 1, 3), TImageKind::kPng},
      {std::string("\x89PNG\r\n\x1A\n", 8), TImageKind::kUnknown},  // nothing after the signature
      {"\xFF\xD8\xFF\xE0", TImageKind::kJpeg},
      {"GIF89a....", TImageKind::kGif},
      {"BM......", TImageKind::kBmp},
      {"BM", TImageKind::kUnknown},
      {"RIFF....WEBP", TImageKind::kUnknown},
      {"", TImageKind::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 4));
    EXPECT_EQ(DetectImageKind(c.bytes), c.kind);
  }
}

// The longer side is cut to kAvatarSide and the other scaled to match. 49x10 gives 9.8 and ends as
// 10, while 1000x7 gives 0.336 but ends as 1, never 0. Pictures already within the side keep their
// size.
TEST(TransportImage, FittedSizes) {
  const struct {
    int w, h, fw, fh;
  } cases[] = {
      {100, 50, 48, 24}, {50, 100, 24, 48}, {30, 30, 30, 30}, {48, 48, 48, 48},
      {200, 200, 48, 48}, {1000, 7, 48, 1}, {1000, 1, 48, 1}, {49, 10, 48, 10},
  };
  for (const auto& c : cases) {
    int w = 0, h = 0;
    FitSize(c.w, c.h, kAvatarSide, w, h);
    EXPECT_EQ(w, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.fh) << c.w << "x" << c.h;
  }
}

// The channel count survives conversion, and 64x64 fits to 48x48.
TEST(TransportImage, ConversionKeepsAlphaAndShrinks) {
  const struct {
    int w, h, channels, out_w, out_h;
  } cases[] = {{100, 50, 4, 48, 24}, {100, 50, 3, 48, 24}, {30, 30, 4, 30, 30}, {64, 64, 3, 48, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "/" + std::to_string(c.channels));
    std::string png;
    ASSERT_TRUE(ConvertAvatar(Encoded(c.w, c.h, c.channels), png));
    TBitmap back;
    ASSERT_TRUE(DecodeImage(png, back));
    EXPECT_EQ(back.width, c.out_w);
    EXPECT_EQ(back.height, c.out_h);
    EXPECT_EQ(back.channels, c.channels);
    // A flat picture stays flat through the filter.
    EXPECT_EQ(back.pixels[back.pixels.size() / 2], 200);
  }
}

// The file size is 62 = 14 + 40 + 8, and pixels start at 54. A positive height means rows run
// bottom-up. Pixels are stored BGR (FF 00 00 is blue) and decoded as RGB.
TEST(TransportImage, BmpIsDecoded) {
  // 2x1, 24 bits, rows padded to 4 bytes: blue pixel, red pixel.
  std::string bmp = "BM";
  auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) bmp += static_cast<char>(v >> (8 * i)); };
  auto le16 = [&](uint16_t v) { bmp += static_cast<char>(v & 0xFF); bmp += static_cast<char>(v >> 8); };
  le32(62); le32(0); le32(54);
  le32(40); le32(2); le32(1); le16(1); le16(24); le32(0); le32(8); le32(2835); le32(2835); le32(0); le32(0);
  bmp += std::string("\xFF\x00\x00\x00\x00\xFF\x00\x00", 8);
  TBitmap b;
  ASSERT_TRUE(DecodeImage(bmp, b));
  EXPECT_EQ(b.width, 2);
  EXPECT_EQ(b.height, 1);
  EXPECT_EQ(b.pixels, (std::vector<uint8_t>{0, 0, 255, 255, 0, 0}));
}

TEST(TransportImage, BrokenAndHugePicturesAreRefused) {
  std::string truncated = Encoded(100, 50, 3);
  truncated.resize(truncated.size() / 2);

  std::string huge = Encoded(1, 1, 3);
  // Offsets 16 and 20 hold the IHDR width and height. The CRC at 29 covers the 17 bytes of chunk
  // type and data from offset 12, so PngSize accepts the forged 100000.
  PutU32(huge, 16, 100000);
  PutU32(huge, 20, 100000);
  PutU32(huge, 29, Crc32(std::string_view(huge).substr(12, 17)));
  int w = 0, h = 0;
  ASSERT_TRUE(PngSize(huge, w, h));
  ASSERT_EQ(w, 100000);

  // The tall picture exceeds kMaxImageSide in height only.
  std::string tall = Encoded(1, 1, 3);
  PutU32(tall, 16, 2);
  PutU32(tall, 20, kMaxImageSide + 1);
  PutU32(tall, 29, Crc32(std::string_view(tall).substr(12, 17)));

  for (const std::string& bytes : {truncated, huge, tall, std::string("GIF89a\x01")}) {
    TBitmap b;
    EXPECT_FALSE(DecodeImage(bytes, b));
    // A failed decode leaves no pixels behind.
    EXPECT_TRUE(b.pixels.empty());
    std::string png;
    EXPECT_FALSE(ConvertAvatar(bytes, png));
  }
}

// Any ".." inside a name is refused, even "a..b", while single dots pass. Both slash kinds and an
// embedded NUL are refused too.
TEST(TransportImage, OnlyPlainFileNamesAreKeys) {
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"ABC123", true},
      {"photo.png", true},
      {"a.b.c", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"x/..", false},
      {"a..b", false},
      {"/etc/passwd", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TExtAvatarCache::IsPlainFileName(c.name), c.plain) << "'" << c.name << "'";
  }
}

}  // namespace
}  // namespace korvel::exthost
