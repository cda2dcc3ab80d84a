// Graphics: the small vector-drawing vocabulary the Finder extension draws with: points,
// rectangles, colours, Bezier paths (ovals and arcs) and a drawing context.
//
// Coordinates are in points with the origin at the bottom left and y growing upwards, as
// in the platform's unflipped views. Arc angles are in degrees, 0 pointing right and 90
// pointing up; `clockwise` is as seen on screen.
//
// Value types are plain and freely copied. A DrawingContext is used by one thread at a time.
//
//   BezierPath ring = BezierPath::oval({2, 2, 20, 20});
//   ring.lineWidth = 2;
//   context.stroke(ring, Color::systemBlue().withAlpha(0.2));
#pragma once

#include <variant>
#include <vector>

namespace velmora {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  Color withAlpha(double a) const { return {red, green, blue, a}; }
  bool operator==(const Color&) const = default;

  static Color systemGray() { return {142 / 255.0, 142 / 255.0, 147 / 255.0, 1}; }
  static Color systemBlue() { return {0, 122 / 255.0, 1, 1}; }
  static Color systemGreen() { return {52 / 255.0, 199 / 255.0, 89 / 255.0, 1}; }
  static Color systemOrange() { return {1, 149 / 255.0, 0, 1}; }
  static Color white() { return {1, 1, 1, 1}; }
  static Color labelColor() { return {0, 0, 0, 0.85}; }
};

enum class LineCap { butt, round };

// A path made of sub-paths. Only the elements the extension's drawings need.
class BezierPath {
 public:
  struct MoveTo {
    Point to;
    bool operator==(const MoveTo&) const = default;
  };
  struct LineTo {
    Point to;
    bool operator==(const LineTo&) const = default;
  };
  struct Oval {  // inscribed in the rectangle
    Rect in;
    bool operator==(const Oval&) const = default;
  };
  struct Arc {
    Point center;
    double radius = 0;
    double startDegrees = 0;
    double endDegrees = 0;
    bool clockwise = false;
    bool operator==(const Arc&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  using Element = std::variant<MoveTo, LineTo, Oval, Arc, Close>;

  static BezierPath oval(Rect in) {
    BezierPath p;
    p.elements.push_back(Oval{in});
    return p;
  }

  void moveTo(Point p) { elements.push_back(MoveTo{p}); }
  void lineTo(Point p) { elements.push_back(LineTo{p}); }
  void close() { elements.push_back(Close{}); }
  void appendArc(Point center, double radius, double startDegrees, double endDegrees, bool clockwise) {
    elements.push_back(Arc{center, radius, startDegrees, endDegrees, clockwise});
  }

  std::vector<Element> elements;
  double lineWidth = 1;
  LineCap lineCap = LineCap::butt;
};

class Image;

// Where drawings go: a cairo surface in the Linux host, a recorder in tests.
class DrawingContext {
 public:
  virtual ~DrawingContext() = default;
  virtual void stroke(const BezierPath& path, const Color& color) = 0;
  virtual void fill(const BezierPath& path, const Color& color) = 0;
  // Coordinate changes, applied to what is drawn afterwards; save/restore nest.
  virtual void save() = 0;
  virtual void restore() = 0;
  virtual void translate(double dx, double dy) = 0;
  virtual void scale(double sx, double sy) = 0;
  // Draws an image scaled into the rectangle. The default maps the image's own
  // coordinate space onto the rectangle and runs its drawing.
  virtual void drawImage(const Image& image, Rect in);
};

}  // namespace velmora
