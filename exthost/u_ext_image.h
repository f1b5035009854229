// Picture conversion for the avatar cache: a picture of another network
// (PNG, JPEG, GIF or BMP) becomes a small PNG the server can hand to its
// clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::exthost {

enum class TImageKind : uint8_t { kUnknown, kPng, kJpeg, kGif, kBmp };

// The kind by the first bytes; the data must be longer than the signature.
TImageKind DetectImageKind(std::string_view bytes);

struct TBitmap {
  int width = 0;
  int height = 0;
  int channels = 0;  // 3 (RGB) or 4 (RGBA)
  std::vector<uint8_t> pixels;
};

// Largest picture decoded at all. The header is checked before any pixel
// memory is taken, so a picture that merely claims to be huge costs nothing.
constexpr int kMaxImageSide = 4096;
constexpr uint64_t kMaxImagePixels = 2u * 1024 * 1024;  // 8 MiB as RGBA
constexpr size_t kMaxImageBytes = 8u * 1024 * 1024;     // the encoded file

// Decodes a picture of a known kind into RGB, or RGBA when it carries alpha.
// False for another kind, broken data or a picture above the limits.
bool DecodeImage(std::string_view bytes, TBitmap& out);
// The size a picture gets when its longer side must not exceed max_side:
// unchanged when it fits, else the longer side becomes max_side and the
// other is scaled by the same factor, rounded (at least 1).
void FitSize(int width, int height, int max_side, int& out_width, int& out_height);
// A smoothing downscale to the fitted size; alpha is kept. A bitmap that
// already fits is returned as it is.
bool ScaleToFit(const TBitmap& in, int max_side, TBitmap& out);
bool EncodePng(const TBitmap& bitmap, std::string& png);
// Width and height from a PNG's header; false when it is no PNG.
bool PngSize(std::string_view png, int& width, int& height);

// The whole conversion of an avatar: detect, decode, fit into 48 pixels,
// encode as PNG.
constexpr int kAvatarSide = 48;
bool ConvertAvatar(std::string_view bytes, std::string& png);

}  // namespace korvel::exthost
