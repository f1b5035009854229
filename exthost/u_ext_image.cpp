/*
 * Turns a transport's avatar picture into a small PNG in three stages, which ConvertAvatar chains
 * together. DecodeImage checks the kind, the file size and the header dimensions before decoding
 * to RGB or RGBA. ScaleToFit shrinks the bitmap to FitSize's proportions, and EncodePng writes the
 * PNG into a string through AppendTo. The stb codecs are built into this unit alone, limited to
 * four formats and memory input, with the decoder's size cap tied to kMaxImageSide. PngSize reads
 * the dimensions straight from a PNG header without decoding.
 */
#include "exthost/u_ext_image.h"

#include <climits>
#include <cmath>
#include <cstring>

// The picture codecs are compiled here, private to this unit, and only for
// the four kinds a transport may deliver.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// stb's own cap on either side; the static_assert below keeps it equal to kMaxImageSide.
#define STBI_MAX_DIMENSIONS 4096
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

static_assert(STBI_MAX_DIMENSIONS == korvel::exthost::kMaxImageSide);

namespace korvel::exthost {

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The data must be strictly longer than the signature, so a file made of exactly those bytes is
// kUnknown.
bool StartsWith(std::string_view bytes, const void* signature, size_t size) {
  return bytes.size() > size && std::memcmp(bytes.data(), signature, size) == 0;
}

// stb's write callback: each chunk of PNG output is appended to the std::string passed as context.
void AppendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

TImageKind DetectImageKind(std::string_view bytes) {
  if (StartsWith(bytes, kPngSignature, sizeof kPngSignature)) return TImageKind::kPng;
  if (StartsWith(bytes, "\xFF\xD8", 2)) return TImageKind::kJpeg;
  if (StartsWith(bytes, "GIF8", 4)) return TImageKind::kGif;
  if (StartsWith(bytes, "BM", 2)) return TImageKind::kBmp;
  return TImageKind::kUnknown;
}

bool DecodeImage(std::string_view bytes, TBitmap& out) {
  out = {};
  // The byte cap also keeps the length within int for the stb calls, since 8 MiB is far below
  // INT_MAX.
  if (DetectImageKind(bytes) == TImageKind::kUnknown || bytes.size() > kMaxImageBytes) return false;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  // Header first: the claimed size decides before any pixel memory is taken.
  if (stbi_info_from_memory(data, len, &w, &h, &comp) == 0) return false;
  // The pixel cap is tighter than the side cap: 2048 x 1024 (2,097,152 pixels) passes, while 4096
  // x 4096 is refused although both sides are allowed.
  if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide ||
      static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxImagePixels) {
    return false;
  }
  // Grey with alpha (2) and RGBA (4) load as RGBA, and grey (1) and RGB (3) load as RGB, so
  // channels is always 3 or 4.
  const int channels = (comp == 2 || comp == 4) ? 4 : 3;
  int dw = 0, dh = 0, dcomp = 0;
  stbi_uc* pixels = stbi_load_from_memory(data, len, &dw, &dh, &dcomp, channels);
  if (pixels == nullptr) return false;
  // A file may lie in its header; the decoder's own answer is what counts.
  if (dw != w || dh != h) {
    stbi_image_free(pixels);
    return false;
  }
  out.width = dw;
  out.height = dh;
  out.channels = channels;
  // stb's buffer holds dw * dh * channels bytes; it is copied and then freed, so the bitmap owns
  // ordinary memory.
  out.pixels.assign(pixels, pixels + static_cast<size_t>(dw) * static_cast<size_t>(dh) * static_cast<size_t>(channels));
  stbi_image_free(pixels);
  return true;
}

void FitSize(int width, int height, int max_side, int& out_width, int& out_height) {
  out_width = width;
  out_height = height;
  // There is no upscaling: a picture within max_side on both sides is kept as it is.
  if (width <= max_side && height <= max_side) return;
  if (width == height) {
    out_width = out_height = max_side;
    return;
  }
  const int longer = width > height ? width : height;
  const int shorter = width > height ? height : width;
  // With max_side 48, 200 x 100 gives 100 * 48 / 200 = 24, so 48 x 24. 1000 x 10 gives 0.48, which
  // rounds to 0 and is raised to 1, so 48 x 1.
  int scaled = static_cast<int>(std::lround(static_cast<double>(shorter) * max_side / longer));
  if (scaled < 1) scaled = 1;
  out_width = width > height ? max_side : scaled;
  out_height = width > height ? scaled : max_side;
}

bool ScaleToFit(const TBitmap& in, int max_side, TBitmap& out) {
  int w = 0, h = 0;
  FitSize(in.width, in.height, max_side, w, h);
  if (w == in.width && h == in.height) {
    out = in;
    return true;
  }
  TBitmap scaled;
  scaled.width = w;
  scaled.height = h;
  scaled.channels = in.channels;
  // The buffer is tightly packed to match the 0 strides below. With four channels, index 3 is
  // named as alpha so colour is weighted by it, and the sRGB setting makes the filter work in
  // linear light.
  scaled.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(in.channels));
  // Mitchell filter: smooth without the ringing of sharper kernels.
  const int ok = stbir_resize_uint8_generic(
      in.pixels.data(), in.width, in.height, 0, scaled.pixels.data(), w, h, 0, in.channels,
      in.channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_MITCHELL,
      STBIR_COLORSPACE_SRGB, nullptr);
  // out is replaced only on success.
  if (ok == 0) return false;
  out = std::move(scaled);
  return true;
}

bool EncodePng(const TBitmap& bitmap, std::string& png) {
  png.clear();
  // The pixel count must match width, height and channels exactly before stb is given the buffer.
  if (bitmap.width <= 0 || bitmap.height <= 0 || (bitmap.channels != 3 && bitmap.channels != 4) ||
      bitmap.pixels.size() != static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height) *
                                  static_cast<size_t>(bitmap.channels)) {
    return false;
  }
  const int ok = stbi_write_png_to_func(AppendTo, &png, bitmap.width, bitmap.height, bitmap.channels,
                                        bitmap.pixels.data(), bitmap.width * bitmap.channels);
  // Partial output from a failed write is discarded, so png is empty whenever false is returned.
  if (ok == 0) png.clear();
  return ok != 0 && !png.empty();
}

bool PngSize(std::string_view png, int& width, int& height) {
  // Signature, IHDR length and name, then width and height big-endian.
  if (DetectImageKind(png) != TImageKind::kPng || png.size() < 24 || png.substr(12, 4) != "IHDR") return false;
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  const uint32_t w = uint32_t{p[16]} << 24 | uint32_t{p[17]} << 16 | uint32_t{p[18]} << 8 | p[19];
  const uint32_t h = uint32_t{p[20]} << 24 | uint32_t{p[21]} << 16 | uint32_t{p[22]} << 8 | p[23];
  // Both values are read most significant byte first; those above INT_MAX are refused because the
  // outputs are int.
  if (w > INT_MAX || h > INT_MAX) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

bool ConvertAvatar(std::string_view bytes, std::string& png) {
  png.clear();
  TBitmap decoded, fitted;
  // Stops at the first stage that fails, and png stays empty then: it was cleared and only
  // EncodePng writes to it.
  return DecodeImage(bytes, decoded) && ScaleToFit(decoded, kAvatarSide, fitted) && EncodePng(fitted, png);
}

}  // namespace korvel::exthost
