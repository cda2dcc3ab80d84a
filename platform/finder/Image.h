// Image: the image facility the badges use — named system symbols (drawn by our own
// simple drawings), symbol configurations (point size, weight, a single palette colour),
// and images drawn by a handler, as the platform's image type offers them.
//
// An Image is an immutable recipe: its size in points and a drawing in its own coordinate
// space (origin bottom left, unless made flipped). It is rendered by drawing it into a
// DrawingContext (a cairo surface for PNG files, a recorder in tests).
//
// Images are values and safe to share between threads once built.
//
//   auto cloud = Image::systemSymbol("cloud", "Available on demand");
//   auto badge = cloud->withSymbolConfiguration({18, FontWeight::semibold, {Color::systemGray()}});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/finder/Graphics.h"

namespace velmora {

enum class FontWeight { regular, semibold };

struct SymbolConfiguration {
  double pointSize = 0;  // 0 keeps the symbol's default size
  FontWeight weight = FontWeight::regular;
  std::vector<Color> palette;  // empty keeps the default colour

  // This configuration with the other's set values laid over it.
  SymbolConfiguration applying(const SymbolConfiguration& other) const;
};

class Image {
 public:
  // The handler draws into the context in the image's coordinate space (0..width,
  // 0..height); its result says whether the drawing succeeded.
  using DrawingHandler = std::function<bool(DrawingContext&, Rect)>;

  // A drawn image of the given size.
  Image(Size size, bool flipped, DrawingHandler handler);

  // The named system symbol, or nothing when the platform has no symbol of that name.
  static std::optional<Image> systemSymbol(const std::string& name,
                                           const std::string& accessibilityDescription);
  // The names systemSymbol knows.
  static const std::vector<std::string>& availableSymbolNames();

  // A copy configured with the symbol configuration; nothing for an image that is not a
  // symbol.
  std::optional<Image> withSymbolConfiguration(const SymbolConfiguration& configuration) const;

  Size size() const { return size_; }
  bool isFlipped() const { return flipped_; }
  bool isTemplate() const { return isTemplate_; }
  void setTemplate(bool value) { isTemplate_ = value; }
  const std::string& accessibilityDescription() const { return accessibilityDescription_; }
  // The symbol's name, empty for a drawn image.
  const std::string& symbolName() const { return symbolName_; }
  const SymbolConfiguration& symbolConfiguration() const { return configuration_; }

  // Runs the drawing in the image's own coordinate space; false when it reports failure.
  bool drawContents(DrawingContext& context) const;

 private:
  Image() = default;

  Size size_;
  bool flipped_ = false;
  bool isTemplate_ = false;
  std::string accessibilityDescription_;
  std::string symbolName_;
  SymbolConfiguration configuration_;
  DrawingHandler handler_;
};

}  // namespace velmora
