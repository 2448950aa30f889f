#pragma once
// Reading and painting an X test display (Xvfb): window properties, screenshots, and a
// check that a screenshot shows the rendered page.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/screen/png.h"

namespace cw::testing {

// The display the platform tests use; scripts/test-services.sh starts it.
inline std::string TestDisplay() {
  const char* d = std::getenv("CUEWISE_TEST_DISPLAY");
  return d ? d : "";
}

#define CW_REQUIRE_TEST_DISPLAY()                                                               \
  do {                                                                                          \
    if (::cw::testing::TestDisplay().empty())                                                   \
      GTEST_SKIP() << "CUEWISE_TEST_DISPLAY is not set: start Xvfb (scripts/test-services.sh) " \
                      "to run the desktop tests";                                               \
  } while (0)

// Polls cond until it holds or the bound passes: a bounded wait on the X server, the window
// manager and the web view, which change windows and pixels on their own time and tell this
// process nothing it could wait on for every condition checked here (mapping, properties set
// by the window manager, a painted page).
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

class XConn {
 public:
  explicit XConn(const std::string& name = TestDisplay()) : d_(XOpenDisplay(name.c_str())) {}
  ~XConn() {
    if (d_) XCloseDisplay(d_);
  }
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;
  Display* get() const { return d_; }
  ::Window root() const { return DefaultRootWindow(d_); }

  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

  // The 32-bit items of a property (atoms, cardinals, windows); empty when absent.
  std::vector<unsigned long> Property32(::Window w, const char* name) const {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, atom(name), 0, 1024, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      if (format == 32) {
        // Xlib hands 32-bit items over in longs, sign-extended: keep the low 32 bits.
        auto* v = reinterpret_cast<unsigned long*>(data);
        for (unsigned long i = 0; i < n; ++i) out.push_back(v[i] & 0xFFFFFFFFul);
      }
      XFree(data);
    }
    return out;
  }

  std::string Text(::Window w, const char* name) const {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, atom(name), 0, 1024, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  bool HasWindowManager() const { return !Property32(root(), "_NET_SUPPORTING_WM_CHECK").empty(); }

  // Managed top-level windows of process pid (from the window manager's client list).
  std::vector<::Window> ClientsOf(pid_t pid) const {
    std::vector<::Window> out;
    for (auto w : Property32(root(), "_NET_CLIENT_LIST")) {
      auto p = Property32(w, "_NET_WM_PID");
      if (!p.empty() && static_cast<pid_t>(p[0]) == pid) out.push_back(w);
    }
    return out;
  }

  // The top-level of pid titled title; 0 when there is none.
  // The window of pid titled title (or, with prefix, whose title starts with it).
  ::Window FindWindow(pid_t pid, const std::string& title, bool prefix = false) const {
    XSync(d_, False);
    for (auto w : ClientsOf(pid)) {
      std::string t = Text(w, "_NET_WM_NAME");
      if (prefix ? t.rfind(title, 0) == 0 : t == title) return w;
    }
    return 0;
  }

  std::vector<std::string> AtomNames(::Window w, const char* name) const {
    std::vector<std::string> out;
    for (auto a : Property32(w, name)) {
      char* s = XGetAtomName(d_, a);
      if (s) {
        out.emplace_back(s);
        XFree(s);
      }
    }
    return out;
  }

  bool HasState(::Window w, const char* state) const {
    XSync(d_, False);
    for (auto& s : AtomNames(w, "_NET_WM_STATE"))
      if (s == state) return true;
    return false;
  }

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The window's area in root coordinates.
  Rect RootRect(::Window w) const {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(d_, w, root(), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  bool Mapped(::Window w) const {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return a.map_state == IsViewable;
  }

  // Pixels of a root rectangle (24-bit TrueColor, as Xvfb runs it).
  screen::RGBAImage Grab(const Rect& r) const {
    screen::RGBAImage img;
    XImage* xi = XGetImage(d_, root(), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    if (!xi) return img;
    img.width = r.width;
    img.height = r.height;
    img.pixels.resize(static_cast<size_t>(r.width) * r.height * 4);
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) {
        unsigned long p = XGetPixel(xi, x, y);
        uint8_t* o = &img.pixels[(static_cast<size_t>(y) * r.width + x) * 4];
        o[0] = (p >> 16) & 255;
        o[1] = (p >> 8) & 255;
        o[2] = p & 255;
        o[3] = 255;
      }
    XDestroyImage(xi);
    return img;
  }

  // A borderless window outside the window manager's control, filled with rgb.
  ::Window Paint(int x, int y, int w, int h, uint32_t rgb) const {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;  // 24-bit TrueColor: 0xRRGGBB
    ::Window win = XCreateWindow(d_, root(), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d_, win);
    XSync(d_, False);
    return win;
  }

 private:
  Display* d_;
};

// Whether a screenshot of the window shows the page, in either theme: rows mostly of one page
// background colour (taken from the bottom-left corner, below the toolkit's menu bar) holding
// text pixels that stand out from it.
struct PageCheck {
  int pageRows = 0;
  int darkPixels = 0;  // text pixels: far from the background in brightness
  bool Rendered() const { return pageRows > 100 && darkPixels > 200; }
};
inline PageCheck CheckPage(const screen::RGBAImage& img) {
  PageCheck c;
  if (img.width < 8 || img.height < 8) return c;
  const uint8_t* corner = &img.pixels[(static_cast<size_t>(img.height - 4) * img.width + 4) * 4];
  const uint8_t bgR = corner[0], bgG = corner[1], bgB = corner[2];
  auto luma = [](const uint8_t* p) { return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000; };
  const int bgLuma = luma(corner);
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* row = &img.pixels[static_cast<size_t>(y) * img.width * 4];
    int bg = 0, text = 0;
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = row + x * 4;
      if (p[0] == bgR && p[1] == bgG && p[2] == bgB) bg++;
      else if (std::abs(luma(p) - bgLuma) > 0x60) text++;
    }
    if (bg * 2 > img.width) {
      c.pageRows++;
      c.darkPixels += text;
    }
  }
  return c;
}

inline bool WritePNG(const screen::RGBAImage& img, const std::string& path) {
  auto png = screen::EncodePNG(img);
  if (!png) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(png->data(), 1, png->size(), f) == png->size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace cw::testing
