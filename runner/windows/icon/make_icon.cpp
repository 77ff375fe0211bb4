// Draws the program's icon (a lantern on a rounded square) and writes it as a
// Windows icon file with ten images: 16, 32 and 48 pixels at 4, 8 and 32 bits
// per pixel, and 256 pixels at 32 bits.
//
//   make_icon OUTPUT.ico
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

namespace {

// The default is fully transparent black, the blank that Sample starts from.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;  // straight (not premultiplied), 0..1
};

// Weights each colour by the share of it that stays visible, then divides by the combined alpha to
// get a straight colour again. A top alpha of 0.35 over an opaque bottom gives a = 1 and a mix of
// 0.35 top and 0.65 bottom.
Rgba Over(const Rgba& top, const Rgba& bottom) {
  const double a = top.a + bottom.a * (1 - top.a);
  // Both layers are fully transparent, and mix would divide by zero.
  if (a <= 0) return {};
  auto mix = [&](double t, double b) { return (t * top.a + b * bottom.a * (1 - top.a)) / a; };
  return {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b), a};
}

// Takes red in the high byte: 0xf4a640 gives 244, 166 and 64, each divided by 255.
Rgba Hex(uint32_t rgb, double alpha = 1) {
  return {((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0, alpha};
}

Rgba Lerp(const Rgba& a, const Rgba& b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// Clamping finds the nearest point of the rectangle shrunk by the radius; the point is inside if
// it lies within the radius of that. For the square in Sample, the corner (0.02, 0.02) clamps to
// (0.22, 0.22), and 0.04 + 0.04 exceeds 0.04, so it is cut off. The radius must not exceed half
// the shorter side, or the clamp bounds would cross.
bool InRoundedRect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const double cx = std::clamp(x, x0 + radius, x1 - radius);
  const double cy = std::clamp(y, y0 + radius, y1 - radius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// The drawing, in a unit square with y growing downwards.
Rgba Sample(double x, double y) {
  // The layers below are painted back to front, so changing their order changes which one covers
  // the other.
  Rgba color;
  if (InRoundedRect(x, y, 0.02, 0.02, 0.98, 0.98, 0.2)) {
    color = Lerp(Hex(0x2c3e63), Hex(0x141b2d), y);
  }
  const double dx = x - 0.5;
  // warm halo around the glass
  const double glow = std::hypot(dx, (y - 0.56) * 0.9);
  // The glow fades from 0.35 at its centre to 0 at a distance of 0.42. The alpha test keeps it out
  // of the transparent corners.
  if (color.a > 0 && glow < 0.42) color = Over(Hex(0xf4a640, 0.35 * (1 - glow / 0.42)), color);
  // hanging ring
  const double ring = std::hypot(dx, y - 0.17);
  if (ring > 0.055 && ring < 0.09 && y < 0.22) color = Over(Hex(0xd9dde6), color);
  // cap: a trapezoid over the glass
  if (y >= 0.22 && y <= 0.33 && std::fabs(dx) <= 0.1 + (y - 0.22) * 1.4) color = Over(Hex(0x3a4566), color);
  // glass with the flame's light
  if (InRoundedRect(x, y, 0.31, 0.33, 0.69, 0.76, 0.06)) {
    const double light = std::hypot(dx * 1.3, y - 0.58);
    color = Over(Lerp(Hex(0xfff1c2), Hex(0xe0702e), light / 0.28), color);
    // the frame's two bars
    if (std::fabs(std::fabs(dx) - 0.1) < 0.018) color = Over(Hex(0x3a4566), color);
  }
  // flame
  const double flame_y = (y - 0.6) / 0.1;
  // The range test comes first because it keeps the square root's argument positive; the flame
  // spans y from 0.5 to 0.7.
  if (flame_y > -1 && flame_y < 1 &&
      std::fabs(dx) < 0.045 * std::sqrt(1 - flame_y * flame_y) * (1.2 - flame_y * 0.4)) {
    color = Over(Hex(0xffffff, 0.9), color);
  }
  // base
  if (InRoundedRect(x, y, 0.27, 0.76, 0.73, 0.84, 0.025)) color = Over(Hex(0x3a4566), color);
  return color;
}

// Averages 16 samples per pixel for smooth edges. Colours are summed times their alpha, so
// transparent samples don't darken an edge: 8 opaque white samples of 16 give alpha 0.5 and r = 8
// / 8, still white.
std::vector<Rgba> Render(int size) {
  constexpr int kSamples = 4;
  std::vector<Rgba> pixels(static_cast<size_t>(size) * size);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of a 4 by 4 grid, at 0.125, 0.375, 0.625 and 0.875 of the
          // pixel.
          const Rgba s = Sample((px + (sx + 0.5) / kSamples) / size, (py + (sy + 0.5) / kSamples) / size);
          r += s.r * s.a;
          g += s.g * s.a;
          b += s.b * s.a;
          a += s.a;
        }
      }
      Rgba& out = pixels[static_cast<size_t>(py) * size + px];
      out.a = a / (kSamples * kSamples);
      if (a > 0) out = {r / a, g / a, b / a, out.a};
    }
  }
  return pixels;
}

using Palette = std::vector<std::array<uint8_t, 3>>;

// Index 0 must stay black here and in CubePalette, because EncodeImage writes it for transparent
// pixels.
Palette VgaPalette() {
  return {{0, 0, 0},     {128, 0, 0},     {0, 128, 0},     {128, 128, 0},  {0, 0, 128}, {128, 0, 128},
          {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
          {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
}

// A 6x6x6 colour cube and 40 greys.
Palette CubePalette() {
  Palette palette;
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b)
        palette.push_back(
            {static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51), static_cast<uint8_t>(b * 51)});
  for (int i = 0; i < 40; ++i) {
    // The greys run from 8 to 242 in steps of 6; with the 216 cube colours they fill all 256
    // entries.
    const auto v = static_cast<uint8_t>(8 + i * 6);
    palette.push_back({v, v, v});
  }
  return palette;
}

uint8_t Channel(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

size_t Nearest(const Palette& palette, const Rgba& color) {
  size_t best = 0;
  long best_distance = -1;
  for (size_t i = 0; i < palette.size(); ++i) {
    const long dr = palette[i][0] - Channel(color.r), dg = palette[i][1] - Channel(color.g),
               db = palette[i][2] - Channel(color.b);
    // The weights make green differences count most and blue least: being off by 10 costs 400 in
    // green, 300 in red and 200 in blue.
    const long distance = dr * dr * 3 + dg * dg * 4 + db * db * 2;
    if (best_distance < 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

// Writes the low byte first, as icon files need, and drops anything above 16 bits.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v & 255);
  out.push_back((v >> 8) & 255);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// One icon image: a bitmap header of twice the height, the palette, the colour
// rows and the transparency mask, both bottom-up.
std::vector<uint8_t> EncodeImage(int size, int bits) {
  const std::vector<Rgba> pixels = Render(size);
  const Palette palette = bits == 4 ? VgaPalette() : bits == 8 ? CubePalette() : Palette();
  // Rows are padded to whole 4-byte units. At 48 pixels and 4 bits, 192 bits take 24 bytes, while
  // the 48-bit mask row takes 8 bytes instead of 6.
  const size_t color_stride = ((static_cast<size_t>(size) * bits + 31) / 32) * 4;
  const size_t mask_stride = ((static_cast<size_t>(size) + 31) / 32) * 4;
  std::vector<uint8_t> out;
  Put32(out, 40);
  Put32(out, size);
  Put32(out, size * 2);
  Put16(out, 1);
  Put16(out, bits);
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>((color_stride + mask_stride) * size));
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  if (!palette.empty()) {
    // The table always has 1 << bits entries, since readers find the pixel rows by that count.
    for (size_t i = 0; i < (1u << bits); ++i) {
      const std::array<uint8_t, 3> c = i < palette.size() ? palette[i] : std::array<uint8_t, 3>{0, 0, 0};
      out.insert(out.end(), {c[2], c[1], c[0], 0});
    }
  }
  for (int row = size - 1; row >= 0; --row) {
    std::vector<uint8_t> line(color_stride, 0);
    for (int x = 0; x < size; ++x) {
      const Rgba& p = pixels[static_cast<size_t>(row) * size + x];
      if (bits == 32) {
        line[x * 4 + 0] = Channel(p.b);
        line[x * 4 + 1] = Channel(p.g);
        line[x * 4 + 2] = Channel(p.r);
        line[x * 4 + 3] = Channel(p.a);
      } else {
        // The same 0.5 threshold sets the mask bit below. Black under a set mask bit leaves the
        // background unchanged, so another index here would tint it.
        const auto index = static_cast<uint8_t>(p.a < 0.5 ? 0 : Nearest(palette, p));
        if (bits == 8) {
          line[x] = index;
        } else {
          // The left pixel of a pair takes the high half: index 9 followed by 3 gives 0x93. This
          // relies on the line starting as zeros.
          line[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? index << 4 : index);
        }
      }
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  for (int row = size - 1; row >= 0; --row) {
    std::vector<uint8_t> line(mask_stride, 0);
    for (int x = 0; x < size; ++x) {
      // The leftmost pixel is the highest bit, so x = 10 sets 0x20 in byte 1.
      if (pixels[static_cast<size_t>(row) * size + x].a < 0.5)
        line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_icon OUTPUT.ico\n";
    return 2;
  }
  struct Entry {
    int size;
    int bits;
  };
  const std::vector<Entry> entries = {{16, 4}, {32, 4},  {48, 4},  {16, 8},  {32, 8},
                                      {48, 8}, {16, 32}, {32, 32}, {48, 32}, {256, 32}};
  std::vector<std::vector<uint8_t>> images;
  for (const Entry& entry : entries) images.push_back(EncodeImage(entry.size, entry.bits));

  std::vector<uint8_t> file;
  Put16(file, 0);
  Put16(file, 1);
  Put16(file, static_cast<uint32_t>(entries.size()));
  // Image data starts after the 6-byte header and ten 16-byte entries, at 166. The first image
  // takes 40 + 64 + 192 = 296 bytes, so the second starts at 462.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // A byte can't hold 256, so the format writes that size as 0.
    file.push_back(entries[i].size >= 256 ? 0 : static_cast<uint8_t>(entries[i].size));
    file.push_back(entries[i].size >= 256 ? 0 : static_cast<uint8_t>(entries[i].size));
    file.push_back(entries[i].bits == 4 ? 16 : 0);
    file.push_back(0);
    Put16(file, 1);
    Put16(file, entries[i].bits);
    Put32(file, static_cast<uint32_t>(images[i].size()));
    Put32(file, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const std::vector<uint8_t>& image : images) file.insert(file.end(), image.begin(), image.end());

  // Written under a temporary name and renamed, so a failed run leaves no
  // half-written icon behind.
  const std::string target = argv[1];
  const std::string temporary = target + ".tmp";
  {
    // The inner scope closes the stream before the rename. The flush brings out write errors while
    // they can still be reported.
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    stream.flush();
    if (!stream) {
      std::cerr << "make_icon: cannot write " << temporary << "\n";
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::cerr << "make_icon: cannot rename to " << target << "\n";
    return 1;
  }
  return 0;
}
