/*
 * Writes small animations into memory or into a failing sink and checks what comes out. The main
 * test decodes the bytes again with giflib, so palette, loop block, delays and pixels are judged
 * as a reader would see them. The others cover refused sizes and the error text that a failing
 * sink leaves.
 */
#include "pkg/termrender/gif.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kivo::termrender {
namespace {

// The file read back with giflib's own decoder.
struct Decoded {
  GifFileType* g = nullptr;
  std::string bytes;
  // How far readMem has got in `bytes`; giflib reads on from here.
  size_t pos = 0;
  ~Decoded() {
    if (g) DGifCloseFile(g, nullptr);
  }
};

int readMem(GifFileType* g, GifByteType* buf, int n) {
  auto* d = static_cast<Decoded*>(g->UserData);
  // Hands out what is left at most, so a truncated file gives a short read instead of running past
  // the end.
  size_t take = std::min(static_cast<size_t>(n), d->bytes.size() - d->pos);
  std::memcpy(buf, d->bytes.data() + d->pos, take);
  d->pos += take;
  return static_cast<int>(take);
}

// Returns nothing because ASSERT macros need a void function. `d` is passed by reference, since
// giflib keeps its address for later reads.
void decode(Decoded& d, std::string bytes) {
  d.bytes = std::move(bytes);
  int err = 0;
  d.g = DGifOpen(&d, readMem, &err);
  ASSERT_NE(d.g, nullptr) << GifErrorString(err);
  ASSERT_EQ(DGifSlurp(d.g), GIF_OK) << GifErrorString(d.g->Error);
}

PalettedImage frame(int w, int h, std::uint8_t fill) {
  PalettedImage f;
  f.width = w, f.height = h;
  f.pix.assign(static_cast<size_t>(w * h), fill);
  return f;
}

TEST(GIFWriter, ScreenPaletteLoopDelaysAndPadding) {
  std::vector<RGBA> pal = {rgb(0x282c34), rgb(0xabb2bf), rgb(0xcc0000)};
  std::string bytes;
  auto w = GIFWriter::New(6, 4, pal, [&](std::string_view d) {
    bytes.append(d);
    return Ok();
  });
  ASSERT_TRUE(w.has_value()) << w.error().text();
  auto small = frame(3, 2, 2);  // padded with index 0 right and below
  // A single odd pixel in the top row shows that columns are not shifted or mirrored.
  small.pix[1] = 1;
  ASSERT_TRUE((*w)->AddFrame(small, 100));
  ASSERT_TRUE((*w)->AddFrame(frame(6, 4, 1), 2));
  ASSERT_TRUE((*w)->AddFrame(frame(9, 7, 2), 70000));  // cut to the screen; delay capped
  ASSERT_TRUE((*w)->Finish());
  EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
  // The semicolon is the GIF trailer byte, which shows that Finish completed the file.
  EXPECT_EQ(bytes.back(), ';');

  Decoded d;
  decode(d, bytes);
  GifFileType* g = d.g;
  EXPECT_EQ(g->SWidth, 6);
  EXPECT_EQ(g->SHeight, 4);
  ASSERT_NE(g->SColorMap, nullptr);
  EXPECT_EQ(g->SColorMap->ColorCount, 4);  // rounded up to a power of two
  EXPECT_EQ(g->SColorMap->Colors[0].Red, 0x28);
  EXPECT_EQ(g->SColorMap->Colors[0].Green, 0x2c);
  EXPECT_EQ(g->SColorMap->Colors[0].Blue, 0x34);
  EXPECT_EQ(g->SColorMap->Colors[2].Red, 0xcc);
  ASSERT_EQ(g->ImageCount, 3);

  // The loop block travels with the first image: NETSCAPE2.0 then sub-block 1, count 0.
  const SavedImage& first = g->SavedImages[0];
  bool loop = false;
  // Stops one short of the end because the loop data is read from block i + 1.
  for (int i = 0; i + 1 < first.ExtensionBlockCount; ++i) {
    const ExtensionBlock& b = first.ExtensionBlocks[i];
    if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
        std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0) {
      const ExtensionBlock& sub = first.ExtensionBlocks[i + 1];
      ASSERT_EQ(sub.ByteCount, 3);
      EXPECT_EQ(sub.Bytes[0], 1);
      EXPECT_EQ(sub.Bytes[1], 0);
      EXPECT_EQ(sub.Bytes[2], 0);
      loop = true;
    }
  }
  EXPECT_TRUE(loop);

  const int wantDelay[] = {100, 2, 65535};
  for (int i = 0; i < 3; ++i) {
    GraphicsControlBlock gcb{};
    ASSERT_EQ(DGifSavedExtensionToGCB(g, i, &gcb), GIF_OK);
    EXPECT_EQ(gcb.DelayTime, wantDelay[i]) << i;
    EXPECT_EQ(gcb.TransparentColor, NO_TRANSPARENT_COLOR);
    const GifImageDesc& desc = g->SavedImages[i].ImageDesc;
    EXPECT_EQ(desc.Left, 0);
    EXPECT_EQ(desc.Top, 0);
    EXPECT_EQ(desc.Width, 6);
    EXPECT_EQ(desc.Height, 4);
    // No local palette, so the indices refer to the global one.
    EXPECT_EQ(desc.ColorMap, nullptr);
  }
  const GifByteType* p = g->SavedImages[0].RasterBits;
  // The 3×2 frame sits top left; the remaining columns and rows are index 0.
  const std::uint8_t want0[4][6] = {{2, 1, 2, 0, 0, 0}, {2, 2, 2, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(p[y * 6 + x], want0[y][x]) << x << "," << y;
  // 24 is the 6×4 screen: the 9×7 frame was cut to it and holds index 2 throughout.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(g->SavedImages[2].RasterBits[i], 2);
}

TEST(GIFWriter, RefusesImpossibleScreens) {
  std::vector<RGBA> pal = {rgb(0)};
  auto sink = [](std::string_view) { return Ok(); };
  EXPECT_FALSE(GIFWriter::New(0, 4, pal, sink).has_value());
  // One past the 16-bit limit, as 257 below is one past the largest palette.
  EXPECT_FALSE(GIFWriter::New(4, 65536, pal, sink).has_value());
  EXPECT_FALSE(GIFWriter::New(4, 4, {}, sink).has_value());
  EXPECT_FALSE(GIFWriter::New(4, 4, std::vector<RGBA>(257), sink).has_value());
}

TEST(GIFWriter, SinkFailureIsTheError) {
  size_t taken = 0;
  auto w = GIFWriter::New(64, 64, {rgb(0), rgb(0xffffff)}, [&](std::string_view d) -> Status {
    // The limit leaves room for the header, so New succeeds and the failure falls in the later
    // calls.
    if (taken + d.size() > 900) return Fail("write out.gif: No space left on device");
    taken += d.size();
    return Ok();
  });
  ASSERT_TRUE(w.has_value());
  PalettedImage noise = frame(64, 64, 0);
  // Gives 0s and 1s in a pattern that repeats every 13 pixels, since 7919 % 13 is 2; both values
  // are valid in the two-colour palette.
  for (size_t i = 0; i < noise.pix.size(); ++i) noise.pix[i] = (i * 7919 % 13) & 1;
  Status st = Ok();
  for (int i = 0; i < 4 && st; ++i) st = (*w)->AddFrame(noise, 10);
  // Finish is tried only if all four frames went through, so `st` keeps the first failure.
  if (st) st = (*w)->Finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write out.gif: No space left on device");
}

}  // namespace
}  // namespace kivo::termrender
