/*
 * Converts between RGBA pixel buffers (4 bytes per pixel, rows packed) and PNG bytes, using
 * libpng's simplified in-memory API.
 */
#include "infrastructure/screen/png.h"

#include <png.h>

#include <cstring>

#include "base/gofmt.h"

namespace cw::screen {

// The simplified libpng API reports failures as values, so no longjmp crosses C++ frames.
Expected<std::vector<uint8_t>> EncodePNG(const RGBAImage& img) {
  // Sizes are checked before libpng sees the buffer. For a 2x3 picture, pixels must hold exactly
  // 24 bytes.
  if (img.width <= 0 || img.height <= 0)
    return Fail(Errorf("png encode: %w", Errorf("empty picture %dx%d", img.width, img.height)));
  if (img.pixels.size() != static_cast<size_t>(img.width) * img.height * 4)
    return Fail(Errorf("png encode: %w", NewError("pixel buffer does not match the picture size")));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.width);
  image.height = static_cast<png_uint_32>(img.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call, with no output buffer, only reports the encoded size in size. The second call
  // writes into a buffer of that size, and size then holds the number of bytes written.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.pixels.data(), 0, nullptr))
    return Fail(Errorf("png encode: %w", NewError(image.message)));
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return Fail(Errorf("png encode: %w", NewError(image.message)));
  }
  out.resize(size);
  return out;
}

Expected<RGBAImage> DecodePNG(const uint8_t* data, size_t size) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size))
    return Fail(Errorf("png decode: %w", NewError(image.message)));
  // Set after the header is read, this asks libpng to convert whatever the file holds to 8-bit
  // RGBA. PNG_IMAGE_SIZE then gives width times height times 4 bytes.
  image.format = PNG_FORMAT_RGBA;
  RGBAImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return Fail(Errorf("png decode: %w", NewError(image.message)));
  }
  return out;
}

}  // namespace cw::screen
