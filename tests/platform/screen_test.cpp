// Display enumeration and capture against a real X server (Xvfb with XRandR monitors).
#include "infrastructure/screen/screen.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/gofmt.h"
#include "infrastructure/screen/png.h"
#include "platform/x11_helpers.h"

namespace cw {
namespace {

using testing::XConn;

int Xrandr(const std::string& args) {
  std::string cmd = "xrandr --display " + testing::TestDisplay() + " " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

struct Pixel {
  uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};
Pixel At(const screen::RGBAImage& img, int x, int y) {
  const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
Pixel FromRGB(uint32_t rgb) { return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255}; }

// Two 1920×1080 monitors on the 3840×1080 test screen: "LEFT" at the origin and the
// primary "MAIN" to its right. Each is filled with its own colour and carries a small
// marker square 40 px right and 30 px down from its corner.
class X11ScreenTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kLeft = 0x1E90C8, kMain = 0xD2641E, kMarker = 0x10F040;

  void SetUp() override {
    CW_REQUIRE_TEST_DISPLAY();
    x_ = std::make_unique<XConn>();
    ASSERT_TRUE(x_->get()) << "cannot open " << testing::TestDisplay();
    ASSERT_EQ(DisplayWidth(x_->get(), 0), 3840) << "the test display must be 3840x1080";
    ASSERT_EQ(Xrandr("--setmonitor '*MAIN' 1920/508x1080/286+1920+0 screen"), 0);
    ASSERT_EQ(Xrandr("--setmonitor LEFT 1920/508x1080/286+0+0 none"), 0);
    painted_ = {x_->Paint(0, 0, 1920, 1080, kLeft), x_->Paint(1920, 0, 1920, 1080, kMain),
                x_->Paint(40, 30, 8, 6, kMarker), x_->Paint(1920 + 40, 30, 8, 6, kMarker)};
  }
  void TearDown() override {
    if (!x_) return;
    for (auto w : painted_) XDestroyWindow(x_->get(), w);
    XSync(x_->get(), False);
    Xrandr("--delmonitor LEFT");
    Xrandr("--delmonitor MAIN");
    Xrandr("--delmonitor EDGE");
  }

  std::unique_ptr<XConn> x_;
  std::vector<::Window> painted_;
};

TEST_F(X11ScreenTest, ListsMonitorsWithPositionIdsNamesAndPrimary) {
  auto s = screen::NewX11Screen(testing::TestDisplay());
  auto displays = s->GetDisplays();
  ASSERT_TRUE(displays) << displays.error().Text();
  ASSERT_EQ(displays->size(), 2u);
  int mains = 0;
  for (size_t i = 0; i < displays->size(); ++i) {
    const auto& d = (*displays)[i];
    EXPECT_EQ(d.DisplayID, i + 1);
    EXPECT_EQ(d.Width, 1920);
    EXPECT_EQ(d.Height, 1080);
    // Ids follow the server's enumeration, whose order is the server's choice (it may list the
    // primary first), so either name may come first: each must be one of the two monitors the
    // fixture set up, and the primary flag must follow the name.
    EXPECT_TRUE(d.Name == "LEFT" || d.Name == "MAIN") << d.Name;
    EXPECT_EQ(d.IsMain, d.Name == "MAIN");
    mains += d.IsMain;
  }
  EXPECT_EQ(mains, 1);
}

TEST_F(X11ScreenTest, CapturesEachMonitorExactlyWithoutChannelSwap) {
  auto s = screen::NewX11Screen(testing::TestDisplay());
  auto displays = s->GetDisplays();
  ASSERT_TRUE(displays);
  for (const auto& d : *displays) {
    SCOPED_TRACE(d.Name);
    auto png = s->CaptureScreenshot(d.DisplayID);
    ASSERT_TRUE(png) << png.error().Text();
    auto img = screen::DecodePNG(*png);
    ASSERT_TRUE(img) << img.error().Text();
    ASSERT_EQ(img->width, 1920);
    ASSERT_EQ(img->height, 1080);
    Pixel fill = FromRGB(d.Name == "LEFT" ? kLeft : kMain), marker = FromRGB(kMarker);
    int wrong = 0, markers = 0;
    for (int y = 0; y < img->height; ++y)
      for (int x = 0; x < img->width; ++x) {
        bool inMarker = x >= 40 && x < 48 && y >= 30 && y < 36;
        Pixel p = At(*img, x, y);
        if (inMarker) markers += p == marker;
        else wrong += !(p == fill);
      }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(markers, 48);  // the marker sits where it was painted relative to this monitor
  }
}

TEST_F(X11ScreenTest, RejectsIdsOutsideTheEnumeration) {
  auto s = screen::NewX11Screen(testing::TestDisplay());
  for (uint32_t id : {0u, 3u, 4000000000u}) {
    auto png = s->CaptureScreenshot(id);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().Text(), Sprintf("invalid displayID %d (have 2 displays)", id));
  }
}

TEST_F(X11ScreenTest, MonitorReachingPastTheScreenIsCapturedWithBlackOutside) {
  // A monitor rectangle partly outside the root window must not make the server fail the
  // request (which would end the program through the toolkit's error handler).
  ASSERT_EQ(Xrandr("--setmonitor EDGE 200/53x100/26+3740+1000 none"), 0);
  auto s = screen::NewX11Screen(testing::TestDisplay());
  auto displays = s->GetDisplays();
  ASSERT_TRUE(displays);
  uint32_t edge = 0;
  for (auto& d : *displays)
    if (d.Name == "EDGE") edge = d.DisplayID;
  ASSERT_NE(edge, 0u);
  auto png = s->CaptureScreenshot(edge);
  ASSERT_TRUE(png) << png.error().Text();
  auto img = screen::DecodePNG(*png);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 200);
  ASSERT_EQ(img->height, 100);
  EXPECT_EQ(At(*img, 0, 0), FromRGB(kMain));
  EXPECT_EQ(At(*img, 99, 79), FromRGB(kMain));
  EXPECT_EQ(At(*img, 100, 0), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(At(*img, 0, 80), (Pixel{0, 0, 0, 255}));
}

TEST_F(X11ScreenTest, ConcurrentCallersEachGetWholePictures) {
  auto s = screen::NewX11Screen(testing::TestDisplay());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto png = s->CaptureScreenshot(1 + i % 2);
      auto img = png ? screen::DecodePNG(*png) : Fail(png.error());
      if (img && img->width == 1920 && img->height == 1080) good++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(X11Screen, UnreachableDisplayIsAnError) {
  auto s = screen::NewX11Screen(":987");
  auto d = s->GetDisplays();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "cannot open display \":987\"");
  EXPECT_FALSE(s->CaptureScreenshot(1));
}

}  // namespace
}  // namespace cw
