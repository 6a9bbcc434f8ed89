// Pictures of windows for the test host: a window drawn into a 32-bit DIB
// (PrintWindow, or a copy of what its device context shows), read back
// pixel by pixel, and written as BMP files into the screenshot folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/host/host_support.h"

namespace host {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB, top row first

  COLORREF at(int x, int y) const {
    uint32_t p = pixels[static_cast<size_t>(y) * width + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
  // Pixels of exactly `colour` inside the rectangle.
  int count(const RECT& r, COLORREF colour) const {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) n += at(x, y) == colour;
    return n;
  }
};

namespace detail {
template <typename Draw>
Image draw_into_dib(int width, int height, Draw draw) {
  Image image;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!dib) {
    DeleteDC(dc);
    return image;
  }
  HGDIOBJ old = SelectObject(dc, dib);
  draw(dc);
  GdiFlush();
  image.width = width;
  image.height = height;
  auto* p = static_cast<const uint32_t*>(bits);
  image.pixels.assign(p, p + static_cast<size_t>(width) * height);
  for (uint32_t& px : image.pixels) px &= 0xFFFFFF;
  SelectObject(dc, old);
  DeleteObject(dib);
  DeleteDC(dc);
  return image;
}
}  // namespace detail

// The window as it draws itself, children included.
inline Image print_window(HWND window) {
  RECT r;
  GetWindowRect(window, &r);
  return detail::draw_into_dib(r.right - r.left, r.bottom - r.top, [window](HDC dc) { PrintWindow(window, dc, 0); });
}

// What the window's client area shows now.
inline Image grab_client(HWND window) {
  RECT r;
  GetClientRect(window, &r);
  return detail::draw_into_dib(r.right, r.bottom, [window, r](HDC dc) {
    HDC source = GetDC(window);
    BitBlt(dc, 0, 0, r.right, r.bottom, source, 0, 0, SRCCOPY);
    ReleaseDC(window, source);
  });
}

// A bitmap resource as pixels.
inline Image bitmap_pixels(HBITMAP bitmap) {
  BITMAP b = {};
  GetObjectA(bitmap, sizeof b, &b);
  return detail::draw_into_dib(b.bmWidth, b.bmHeight, [bitmap, b](HDC dc) {
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(source, bitmap);
    BitBlt(dc, 0, 0, b.bmWidth, b.bmHeight, source, 0, 0, SRCCOPY);
    SelectObject(source, old);
    DeleteDC(source);
  });
}

// Writes the image as a 24-bit BMP into the screenshot folder.
inline bool write_screenshot(const Image& image, const std::string& name) {
  if (image.width <= 0 || image.height <= 0) return false;
  std::string path = screenshot_dir() + "\\" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const uint32_t row = (static_cast<uint32_t>(image.width) * 3 + 3) & ~3u;
  const uint32_t data = row * static_cast<uint32_t>(image.height);
  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
  file.bfSize = file.bfOffBits + data;
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = image.width;
  info.biHeight = image.height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biSizeImage = data;
  bool ok = std::fwrite(&file, sizeof file, 1, f) == 1 && std::fwrite(&info, sizeof info, 1, f) == 1;
  std::vector<uint8_t> line(row, 0);
  for (int y = image.height - 1; ok && y >= 0; --y) {
    for (int x = 0; x < image.width; ++x) {
      uint32_t p = image.pixels[static_cast<size_t>(y) * image.width + x];
      line[x * 3 + 0] = p & 0xFF;
      line[x * 3 + 1] = (p >> 8) & 0xFF;
      line[x * 3 + 2] = (p >> 16) & 0xFF;
    }
    ok = std::fwrite(line.data(), 1, row, f) == row;
  }
  return std::fclose(f) == 0 && ok;
}

}  // namespace host
