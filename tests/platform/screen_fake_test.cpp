// The fake screen used by the pipeline's tests, and PNG coding.
#include <gtest/gtest.h>

#include "infrastructure/screen/fake_screen.h"
#include "infrastructure/screen/png.h"

namespace cw {
namespace {

// Equality compares all four channels, so a swapped channel or a wrong alpha shows up as a
// mismatch.
struct Pixel {
  uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};
Pixel At(const screen::RGBAImage& img, int x, int y) {
  // Pixels are row-major RGBA at four bytes each: (1,1) in a 3-wide image starts at byte (1*3+1)*4
  // = 16.
  const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(FakeScreen, DeterministicPicturesAndTheSameErrors) {
  screen::FakeScreen fake({{1, 64, 32, "A", true}, {2, 16, 8, "B", false}});
  auto displays = fake.GetDisplays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 2u);
  for (uint32_t id : {1u, 2u}) {
    auto png = fake.CaptureScreenshot(id);
    ASSERT_TRUE(png);
    auto again = fake.CaptureScreenshot(id);
    // The same display must give byte-identical PNGs on every capture.
    EXPECT_EQ(*png, *again);
    auto img = screen::DecodePNG(*png);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, id == 1 ? 64 : 16);
    auto c = screen::FakeDisplayColor(id);
    EXPECT_EQ(At(*img, img->width - 1, img->height - 1), (Pixel{c.r, c.g, c.b, 255}));
  }
  // Two displays captured twice each make 4 counted captures.
  EXPECT_EQ(fake.Captures(), 4);
  EXPECT_EQ(fake.CaptureScreenshot(3).error().Text(), "invalid displayID 3 (have 2 displays)");
  // After SetError, both GetDisplays and CaptureScreenshot return that error.
  fake.SetError(NewError("display server gone"));
  EXPECT_EQ(fake.GetDisplays().error().Text(), "display server gone");
  EXPECT_EQ(fake.CaptureScreenshot(1).error().Text(), "display server gone");
}

TEST(PNG, EncodeRejectsBadPicturesAndRoundTrips) {
  // A 3×2 picture needs 24 bytes; the alpha values 128 and 0 must also survive the round trip.
  screen::RGBAImage img{
      3, 2, {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255}};
  auto png = screen::EncodePNG(img);
  ASSERT_TRUE(png);
  auto back = screen::DecodePNG(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, img.pixels);
  EXPECT_EQ(screen::EncodePNG({0, 0, {}}).error().Text(), "png encode: empty picture 0x0");
  // A 2×2 picture needs 16 bytes, so 3 bytes are rejected.
  EXPECT_TRUE(screen::EncodePNG({2, 2, {1, 2, 3}}).error().Text().starts_with("png encode: "));
  EXPECT_TRUE(screen::DecodePNG(std::vector<uint8_t>{1, 2, 3}).error().Text().starts_with("png decode: "));
}

}  // namespace
}  // namespace cw
