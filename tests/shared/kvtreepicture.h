// The tree's picture for tests: every node as bytes, with or without node identity, and
// the stored entries as sorted keys of exact bits.
#pragma once

#include "spatial_tree_p.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace KvTreePicture {

using namespace KvEngine;

inline std::uint64_t bitsOf(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A byte image of every node, pre-order: identity, count, level and meaningful slot parts.
inline void appendImage(const TreeNode *node, QByteArray &image)
{
    image.append(reinterpret_cast<const char *>(&node), sizeof node);
    image.append(reinterpret_cast<const char *>(&node->count), sizeof node->count);
    image.append(reinterpret_cast<const char *>(&node->level), sizeof node->level);
    for (std::uint32_t i = 0; i < node->count; ++i) {
        image.append(reinterpret_cast<const char *>(&node->rects[i]), sizeof(Rect));
        if (node->level == 0) {
            image.append(reinterpret_cast<const char *>(&node->items[i]), sizeof(IndexItem));
        } else {
            image.append(reinterpret_cast<const char *>(&node->children[i]), sizeof(TreeNode *));
            appendImage(node->children[i], image);
        }
    }
}

inline QByteArray imageOf(const SpatialTree *tree)
{
    QByteArray image;
    appendImage(tree->root, image);
    return image;
}

inline void collectEntries(const TreeNode *node, HitList &entries)
{
    for (std::uint32_t i = 0; i < node->count; ++i) {
        if (node->level == 0)
            entries.push_back(node->items[i]);
        else
            collectEntries(node->children[i], entries);
    }
}

// An entry as comparable words: id, pos and the bit patterns of its bounds.
using EntryKey = std::array<std::uint64_t, 6>;

inline EntryKey keyOf(const IndexItem &item)
{
    return {std::uint64_t(std::uint32_t(item.id)),
            std::uint64_t(std::uint32_t(item.pos)),
            bitsOf(item.rect.min[0]),
            bitsOf(item.rect.min[1]),
            bitsOf(item.rect.max[0]),
            bitsOf(item.rect.max[1])};
}

inline std::vector<EntryKey> sortedKeys(const HitList &items)
{
    std::vector<EntryKey> keys;
    keys.reserve(items.size());
    for (const IndexItem &item : items)
        keys.push_back(keyOf(item));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Every node pre-order, without node addresses: two trees built apart compare equal
// exactly when they have the same shape, slot for slot, bit for bit.
inline void appendShape(const TreeNode *node, QByteArray &shape)
{
    shape.append(reinterpret_cast<const char *>(&node->count), sizeof node->count);
    shape.append(reinterpret_cast<const char *>(&node->level), sizeof node->level);
    for (std::uint32_t i = 0; i < node->count; ++i) {
        shape.append(reinterpret_cast<const char *>(&node->rects[i]), sizeof(Rect));
        if (node->level == 0)
            shape.append(reinterpret_cast<const char *>(&node->items[i]), sizeof(IndexItem));
        else
            appendShape(node->children[i], shape);
    }
}

inline QByteArray shapeOf(const SpatialTree *tree)
{
    QByteArray shape;
    appendShape(tree->root, shape);
    return shape;
}

// The stored entries as a sorted multiset of key and exact bounds.
inline std::vector<EntryKey> sortedEntries(const SpatialTree *tree)
{
    HitList entries;
    collectEntries(tree->root, entries);
    return sortedKeys(entries);
}

} // namespace KvTreePicture
