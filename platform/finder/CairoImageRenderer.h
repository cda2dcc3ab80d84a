// CairoImageRenderer: renders an Image to a PNG file through cairo, the Linux host's
// stand-in for the platform drawing badge images on screen.
//
// The image is drawn centred and aspect-fitted into a canvas of the given size in points,
// at the given scale (2 gives the 2x pixels of a high-resolution screen), on a
// transparent background.
//
// writeSVG writes the same drawing as a vector document, for icon themes' scalable
// folder.
//
// Each call is independent and may run on any thread.
//
//   CairoImageRenderer::writePNG(image, {24, 24}, 2, "/tmp/badges/local.png");  // 48 x 48
#pragma once

#include <string>

#include "platform/finder/Graphics.h"
#include "platform/finder/Image.h"

namespace velmora {

class CairoImageRenderer {
 public:
  // False when the drawing reports failure or the file cannot be written.
  static bool writePNG(const Image& image, Size canvas, double scale, const std::string& path);
  // The same drawing as a scalable SVG document of `canvas` points; false also when this
  // cairo has no SVG surface (canWriteSVG).
  static bool writeSVG(const Image& image, Size canvas, const std::string& path);
  static bool canWriteSVG();
};

}  // namespace velmora
