// Draws the node rectangles of the engine's tree for a small drawing, coloured by level,
// over the entries in grey:  kvtreesvg <out.svg> [entries]
#include "datasets.h"

#include <spatial_tree_p.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char *const levelColours[]
        = {"#1f77b4", "#2ca02c", "#ff7f0e", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#17becf"};
// Side of the square the drawing fills, in SVG units; writePath scales KvBench::Extent to it.
constexpr double Pixels = 1000.0;

struct Shape
{
    KvEngine::Rect rect;
    int level; // -1 for an entry, otherwise the level of the node the rectangle covers
};

// Records slots, not nodes, so a rectangle carries the level of what lies under it: a slot of a
// level 2 node gets 1, a leaf's slot -1. The root has no slot above it and so no rectangle. The
// caller must start height and nodes at 0.
void collect(const KvEngine::TreeNode *node, std::vector<Shape> &shapes, int &height,
             std::size_t &nodes)
{
    ++nodes;
    height = std::max(height, node->level + 1);
    for (std::uint32_t i = 0; i < node->count; ++i) {
        shapes.push_back({node->rects[i], node->level == 0 ? -1 : node->level - 1});
        if (node->level > 0)
            collect(node->children[i], shapes, height, nodes);
    }
}

// A path rather than <rect>: zero-width boxes (segments) still get their stroke.
void writePath(std::FILE *out, const KvEngine::Rect &r)
{
    // SVG's y grows downward, so y is taken from Pixels: a box whose lower edge is at 0 is drawn
    // with that edge at 1000, the bottom of the frame.
    const double s = Pixels / KvBench::Extent;
    std::fprintf(out, "M%.1f %.1fH%.1fV%.1fH%.1fZ", r.min[0] * s, Pixels - r.min[1] * s,
                 r.max[0] * s, Pixels - r.max[1] * s, r.min[0] * s);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out.svg> [entries]\n", argv[0]);
        return 2;
    }
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1500;
    const KvBench::Dataset data = KvBench::makeDrawing(count);

    KvEngine::SpatialTree *tree = KvEngine::createTree();
    for (const KvBench::Entry &e : data.entries) {
        const KvEngine::Rect r{{e.box.minX, e.box.minY}, {e.box.maxX, e.box.maxY}};
        KvEngine::insertItem(tree, KvEngine::IndexItem{r, e.id, e.pos});
    }
    std::vector<Shape> shapes;
    int height = 0;
    std::size_t nodes = 0;
    collect(tree->root, shapes, height, nodes);

    std::FILE *out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    // Room for one text line of 22 units per level: the caption plus height - 1 lines for the
    // covers. At height 3 that is 22 * 3 + 10 = 76.
    const double legend = 22.0 * height + 10.0;
    std::fprintf(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-10 -10 %.0f %.0f\" "
                 "width=\"%.0f\" height=\"%.0f\" font-family=\"sans-serif\" font-size=\"14\">\n",
                 Pixels + 20, Pixels + 20 + legend, Pixels + 20, Pixels + 20 + legend);
    std::fprintf(out,
                 "<rect x=\"-10\" y=\"-10\" width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(out,
                 "<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" "
                 "stroke=\"#ccc\"/>\n",
                 Pixels, Pixels);
    // Covers from the leaves' up, so the upper levels lie on top; the entries last, thin.
    for (int step = 0; step < height; ++step) {
        // The top level is the root's, which has no cover, so its step goes to the entries: height
        // 3 draws levels 0 and 1, then -1.
        const int level = step + 1 < height ? step : -1;
        const bool entries = level < 0;
        const char *colour = entries ? "#000" : levelColours[level % 8];
        // One path element holds all rectangles of a level. The d attribute opens here, the loop
        // appends closed subpaths, and the quote is closed after it.
        std::fprintf(out,
                     "<path fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\" "
                     "stroke-opacity=\"%s\" d=\"",
                     colour, entries ? 0.5 : 0.8 + 0.5 * level, entries ? "0.7" : "0.9");
        for (const Shape &s : shapes) {
            if (s.level == level)
                writePath(out, s.rect);
        }
        std::fprintf(out, "\"/>\n");
    }
    std::fprintf(out,
                 "<text x=\"0\" y=\"%.0f\">%zu entries of the synthetic drawing, %zu nodes, "
                 "height %d. Black: the entries.</text>\n",
                 Pixels + 24, data.entries.size(), nodes, height);
    // The lines start below the caption, at 1046, then 1068 and so on, in the colours of the
    // paths. At height 2 the single line covers leaves that are also the root's children, and the
    // first test labels them as leaves.
    for (int level = 0; level < height - 1; ++level)
        std::fprintf(out,
                     "<text x=\"0\" y=\"%.0f\" fill=\"%s\">Covers of the nodes at "
                     "level %d%s</text>\n",
                     Pixels + 46 + 22.0 * level, levelColours[level % 8], level,
                     level == 0                    ? " (the leaves)"
                             : level + 2 == height ? " (the root's children)"
                                                   : "");
    std::fprintf(out, "</svg>\n");
    std::fclose(out);
    std::fprintf(stderr, "%s: %zu entries, %zu nodes, height %d\n", argv[1], data.entries.size(),
                 nodes, height);
    KvEngine::destroyTree(tree);
    return 0;
}
