/*
 * Draws numbered test frames into packed RGB memory and compresses such buffers to JPEG.
 * RenderTestPattern paints the bars, then a square, then the frame number, the last two through
 * FillRect. EncodeJPEG reads width * height * 3 bytes, so it needs the same size the picture was
 * rendered with. A libjpeg failure leaves through the longjmp in OnJpegError and comes back as a
 * kiv::Error. Nothing is kept between calls.
 */
#include "camera/picture.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace kivlab::camera {

namespace {

// 3x5 glyphs for 0-9, one row per 3-bit group, top row first.
constexpr uint16_t kDigits[10] = {
    0b111'101'101'101'111, 0b010'110'010'010'111, 0b111'001'111'100'111, 0b111'001'111'001'111, 0b101'101'111'001'001,
    0b111'100'111'001'111, 0b111'100'111'101'111, 0b111'001'010'010'010, 0b111'101'111'101'111, 0b111'101'111'001'111,
};

// Clips to the picture, so a rectangle may start at negative coordinates or run past an edge; one
// wholly outside draws nothing.
void FillRect(std::vector<uint8_t>& rgb, int width, int height, int x0, int y0, int w, int h, uint8_t r, uint8_t g,
              uint8_t b) {
  for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

void DrawNumber(std::vector<uint8_t>& rgb, int width, int height, uint64_t n, int x0, int y0, int scale) {
  std::string digits = std::to_string(n);
  // Three glyph columns and one blank. With n = 42, scale 2 and x0 = 4, the digits start at 4 and
  // 12 and the white box spans 2 to 20, one scale unit of margin on each side.
  const int cell = 4 * scale;
  FillRect(rgb, width, height, x0 - scale, y0 - scale, static_cast<int>(digits.size()) * cell + scale, 7 * scale, 255,
           255, 255);
  for (size_t i = 0; i < digits.size(); ++i) {
    uint16_t glyph = kDigits[digits[i] - '0'];
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        // Bit 14 is the top left dot and bit 0 the bottom right (row 4, col 2).
        if (glyph & (1u << (14 - row * 3 - col))) {
          FillRect(rgb, width, height, x0 + static_cast<int>(i) * cell + col * scale, y0 + row * scale, scale, scale, 0,
                   0, 0);
        }
      }
    }
  }
}

// base must stay the first member: OnJpegError casts the pointer libjpeg holds back to the whole
// struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnJpegError(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->message);
  // libjpeg requires that error_exit not return, so control goes back to the setjmp in EncodeJPEG,
  // whose frame is still live.
  std::longjmp(mgr->jump, 1);
}

}  // namespace

std::vector<uint8_t> RenderTestPattern(int width, int height, uint64_t index) {
  static constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                          {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  const int bar_width = std::max(1, width / 8);
  // The bars move 4 pixels left a frame. At width 640 a bar is 80 wide, so frame 20 starts with
  // the second colour and frame 160 looks like frame 0 again.
  const int shift = static_cast<int>((index * 4) % static_cast<uint64_t>(std::max(1, width)));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto& c = kBars[((x + shift) / bar_width) % 8];
      // A vertical gradient keeps the encoder from producing trivial blocks.
      const int fade = (y * 48) / std::max(1, height);
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(std::max(0, c[0] - fade));
      p[1] = static_cast<uint8_t>(std::max(0, c[1] - fade));
      p[2] = static_cast<uint8_t>(std::max(0, c[2] - fade));
    }
  }
  const int box = std::max(4, height / 6);
  // The square moves 7 pixels right a frame and starts over at the left; if it is wider than the
  // picture, the modulus is 1 and it stays at 0.
  const int bx = static_cast<int>((index * 7) % static_cast<uint64_t>(std::max(1, width - box)));
  const int by = height / 2 - box / 2;
  FillRect(rgb, width, height, bx, by, box, box, 255, 128, 0);
  const int scale = std::max(1, height / 40);
  DrawNumber(rgb, width, height, index, 2 * scale, 2 * scale, scale);
  return rgb;
}

kiv::Result<std::string> EncodeJPEG(const std::vector<uint8_t>& rgb, int width, int height, int quality) {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.base);
  // Set after jpeg_std_error, which fills in the default handler that exits the process.
  err.base.error_exit = OnJpegError;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return kiv::Error::New(std::string("jpeg: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Picks defaults from in_color_space, so that is set before; it also resets the quality, so
  // jpeg_set_quality follows.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<size_t>(cinfo.next_scanline) * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Writes out the remaining data and sets out and out_size, so the copy below has to wait for it.
  jpeg_finish_compress(&cinfo);
  std::string jpeg(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return jpeg;
}

}  // namespace kivlab::camera
