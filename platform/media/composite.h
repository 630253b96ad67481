#pragma once

#include <memory>
#include <optional>

#include "platform/base/result.h"
#include "platform/media/image.h"

// The 2D image recipes the export compositor and the preview draw with: an image is a small lazy
// tree of nodes with an extent (maybe infinite) that is evaluated only when rendered into a
// picture. Coordinates have their origin at the bottom-left corner and y pointing up; a picture
// w x h covers (0, 0)-(w, h) and pixel centres sit at half-integers.
//
// Colour values are premultiplied RGBA. Pixels are read where a picture is a leaf of the tree:
// each leaf is sampled at the point with the sampling of its nearest enclosing transform
// (nearest without one); generators, crops and masks are evaluated exactly at the point. Outside
// its picture a leaf is transparent, so a bilinear edge fades over half a pixel on either side
// (a bilinear transform's extent includes that half pixel).
namespace platform::media::composite {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    static Rect infinite();
    bool is_infinite() const;
    bool empty() const { return !(width > 0) || !(height > 0); }
    // The points (px, py) with x <= px < x + width and y <= py < y + height.
    bool contains(double px, double py) const;
    Rect intersected(Rect const& other) const;
    Rect united(Rect const& other) const;
};

// x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static Affine translate(double x, double y) { return {1, 0, 0, 1, x, y}; }
    // This map followed by `next`.
    Affine then(Affine const& next) const;
    // None when the map is singular or not finite.
    std::optional<Affine> inverse() const;
    // The bounding box of a rectangle's image (an infinite one stays infinite).
    Rect apply(Rect const& r) const;
};

// A colour with straight (not premultiplied) components in 0..1.
struct Color {
    float r = 0, g = 0, b = 0, a = 0;
};

enum class Sampling { Nearest, Bilinear };

class Node;

// An image recipe. Cheap to copy (a shared, immutable tree); a recipe holding borrowed pixels
// (`borrow`) must be rendered while those pixels live.
class Recipe {
public:
    // The empty image: transparent everywhere, empty extent.
    Recipe();
    static Recipe empty() { return Recipe(); }
    // An infinite image of one colour.
    static Recipe constant(Color color);
    // Colour c0 within radius r0 of (cx, cy), c1 beyond r1, premultiplied components linear in
    // the distance between; infinite. r1 <= r0 switches at r0.
    static Recipe radial_gradient(double cx, double cy, double r0, double r1, Color c0, Color c1);
    // A picture (premultiplied Rgba or Nv12 in its own matrix) with extent (0, 0, w, h).
    // Errors: "composite: ..." for another format or an empty picture.
    static Result<Recipe> image(std::shared_ptr<Image const> picture);
    static Result<Recipe> borrow(ImageView const& picture);

    Recipe transformed(Affine const& map, Sampling sampling = Sampling::Bilinear) const;
    Recipe cropped(Rect const& rect) const;
    // Premultiplied source-over of this image onto `background`.
    Recipe over(Recipe const& background) const;
    // image where the mask's alpha is 1, background where it is 0, mixed linearly between.
    static Recipe blend_with_mask(Recipe const& image, Recipe const& background, Recipe const& mask);

    Rect extent() const;
    std::shared_ptr<Node const> const& node() const { return m_node; }

private:
    explicit Recipe(std::shared_ptr<Node const> node) : m_node(std::move(node)) {}
    std::shared_ptr<Node const> m_node;
};

// Renders the rectangle (origin_x, origin_y, out.width, out.height) of the recipe into `out`,
// row 0 of the picture being the top. Rgba receives premultiplied bytes; Nv12 (BT.709 video
// range, even sides) receives the colour over black. Rows are split in bands over the row pool
// (inline from a pool task). Errors: "composite: ..." for an unsupported output.
// The plain picture of an Nv12 output is sampled by AVX2 kernels where the processor has them,
// giving exactly the bytes of their scalar twins.
Result<void> render(Recipe const& recipe, ImageView const& out, double origin_x = 0, double origin_y = 0);
// The same drawing with the scalar kernels only, for tests.
Result<void> render_scalar(Recipe const& recipe, ImageView const& out, double origin_x = 0, double origin_y = 0);

}  // namespace platform::media::composite
