// X11 backend: monitors from XRandR, pixels with XGetImage on the root window. Every call
// opens its own connection, so calls from several threads share no connection state. The
// extension libraries keep process-wide bookkeeping (created on first use, a list of
// displays changed on first use and on close) that they guard only after XInitThreads, so
// RandR queries and closing a connection are serialised here.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <bit>
#include <memory>
#include <mutex>

#include "base/gofmt.h"
#include "infrastructure/screen/png.h"
#include "infrastructure/screen/screen.h"

namespace cw::screen {
namespace {

std::mutex& ExtensionMu() {
  static std::mutex mu;
  return mu;
}

struct DisplayCloser {
  void operator()(Display* d) const {
    std::lock_guard lk(ExtensionMu());
    XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;
struct ImageDestroyer {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;
struct MonitorsFree {
  void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};
struct XFreeDeleter {
  void operator()(char* p) const { XFree(p); }
};

// A monitor rectangle in root-window coordinates.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  std::string name;
};

// One channel of a TrueColor pixel, scaled to 8 bits.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 0;
  explicit Channel(unsigned long m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  uint8_t Get(unsigned long pixel) const {
    unsigned long v = (pixel & mask) >> shift;
    return max == 255 ? static_cast<uint8_t>(v) : static_cast<uint8_t>(v * 255 / max);
  }
};

class X11Screen : public Screen {
 public:
  explicit X11Screen(std::string display) : display_(std::move(display)) {}

  Expected<std::vector<DisplayInfo>> GetDisplays() override {
    auto d = Open();
    if (!d) return Fail(d.error());
    auto mons = EnumMonitors(d->get());
    if (!mons) return Fail(mons.error());
    std::vector<DisplayInfo> out;
    uint32_t id = 1;
    for (auto& m : *mons) out.push_back({id++, m.width, m.height, m.name, m.primary});
    return out;
  }

  Expected<PNGBytes> CaptureScreenshot(uint32_t displayID) override {
    auto d = Open();
    if (!d) return Fail(d.error());
    auto mons = EnumMonitors(d->get());
    if (!mons) return Fail(mons.error());
    if (displayID == 0 || displayID > mons->size()) return Fail(InvalidDisplayError(displayID, mons->size()));
    const Monitor& m = (*mons)[displayID - 1];
    auto img = CaptureRect(d->get(), m.x, m.y, m.width, m.height);
    if (!img) return Fail(img.error());
    return EncodePNG(*img);
  }

 private:
  Expected<DisplayPtr> Open() const {
    DisplayPtr d(XOpenDisplay(display_.empty() ? nullptr : display_.c_str()));
    if (!d) {
      std::string name = display_;
      if (name.empty()) {
        const char* env = std::getenv("DISPLAY");
        name = env ? env : "";
      }
      return Fail(Errorf("cannot open display %q", name));
    }
    return d;
  }

  static Monitor WholeScreen(Display* d) {
    int s = DefaultScreen(d);
    return Monitor{0, 0, DisplayWidth(d, s), DisplayHeight(d, s), true, Sprintf("screen%d", s)};
  }

  static Expected<std::vector<Monitor>> EnumMonitors(Display* d) {
    std::lock_guard lk(ExtensionMu());
    int evBase = 0, errBase = 0, major = 0, minor = 0;
    // A server without RandR 1.5 has no monitor list: its one screen is the display.
    if (!XRRQueryExtension(d, &evBase, &errBase) || !XRRQueryVersion(d, &major, &minor) || major * 100 + minor < 105)
      return std::vector<Monitor>{WholeScreen(d)};
    int n = 0;
    std::unique_ptr<XRRMonitorInfo, MonitorsFree> info(XRRGetMonitors(d, DefaultRootWindow(d), True, &n));
    if (!info && n != 0) return Fail(NewError("XRRGetMonitors failed"));
    std::vector<Monitor> out;
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = info.get()[i];
      Monitor mon{m.x, m.y, m.width, m.height, m.primary != 0, ""};
      if (m.name != None) {
        std::unique_ptr<char, XFreeDeleter> name(XGetAtomName(d, m.name));
        if (name) mon.name = name.get();
      }
      out.push_back(std::move(mon));
    }
    if (out.empty()) out.push_back(WholeScreen(d));
    return out;
  }

  // The rectangle as RGBA; parts outside the root window (a monitor larger than the screen)
  // stay black, since asking the server for them would be a protocol error.
  static Expected<RGBAImage> CaptureRect(Display* d, int left, int top, int width, int height) {
    if (width <= 0 || height <= 0) return Fail(Errorf("invalid capture rect %dx%d", width, height));
    RGBAImage img;
    img.width = width;
    img.height = height;
    img.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;

    int s = DefaultScreen(d);
    int x0 = std::max(left, 0), y0 = std::max(top, 0);
    int x1 = std::min(left + width, DisplayWidth(d, s)), y1 = std::min(top + height, DisplayHeight(d, s));
    if (x1 <= x0 || y1 <= y0) return img;
    ImagePtr xi(XGetImage(d, DefaultRootWindow(d), x0, y0, static_cast<unsigned>(x1 - x0),
                          static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap));
    if (!xi) return Fail(NewError("XGetImage failed"));
    Visual* v = DefaultVisual(d, s);
    Channel r(xi->red_mask ? xi->red_mask : v->red_mask), g(xi->green_mask ? xi->green_mask : v->green_mask),
        b(xi->blue_mask ? xi->blue_mask : v->blue_mask);
    if (!r.mask || !g.mask || !b.mask) return Fail(NewError("unsupported visual: no colour masks"));

    const bool fast = xi->bits_per_pixel == 32;
    const bool lsb = xi->byte_order == LSBFirst;
    for (int y = 0; y < y1 - y0; ++y) {
      const auto* row = reinterpret_cast<const uint8_t*>(xi->data) + static_cast<size_t>(y) * xi->bytes_per_line;
      uint8_t* out = img.pixels.data() + (static_cast<size_t>(y + y0 - top) * width + (x0 - left)) * 4;
      for (int x = 0; x < x1 - x0; ++x, out += 4) {
        unsigned long px;
        if (fast) {
          const uint8_t* p = row + x * 4;
          px = lsb ? (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 |
                         (unsigned long)p[3] << 24
                   : (unsigned long)p[3] | (unsigned long)p[2] << 8 | (unsigned long)p[1] << 16 |
                         (unsigned long)p[0] << 24;
        } else {
          px = XGetPixel(xi.get(), x, y);
        }
        out[0] = r.Get(px);
        out[1] = g.Get(px);
        out[2] = b.Get(px);
      }
    }
    return img;
  }

  const std::string display_;
};

}  // namespace

std::unique_ptr<Screen> NewX11Screen(std::string display) { return std::make_unique<X11Screen>(std::move(display)); }

}  // namespace cw::screen
