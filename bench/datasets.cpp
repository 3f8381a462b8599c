#include "datasets.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace KvBench {

namespace {

// Advances the caller's x as well as returning a mixed value, so repeated calls on one variable
// give a sequence. The arithmetic relies on unsigned wraparound.
std::uint64_t splitMix(std::uint64_t &x)
{
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must lie between 1 and 63, as a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

double clampToExtent(double v)
{
    return std::min(std::max(v, 0.0), Extent);
}

// Drawings are drawn on a grid; integers also keep squared distances exact.
Box snappedBox(double x1, double y1, double x2, double y2)
{
    // The corners may come in any order. A span from 12.6 to -3.4 becomes 0 to 13: sorted,
    // clamped, then rounded. A box wholly outside the extent collapses onto its border.
    Box b;
    b.minX = std::round(clampToExtent(std::min(x1, x2)));
    b.maxX = std::round(clampToExtent(std::max(x1, x2)));
    b.minY = std::round(clampToExtent(std::min(y1, y2)));
    b.maxY = std::round(clampToExtent(std::max(y1, y2)));
    return b;
}

struct Cluster
{
    double x;
    double y;
    double radius;
};

Box drawingPart(Random &random, double x, double y, bool veryLarge)
{
    if (veryLarge) {
        // Sheet frames and title blocks.
        const double w = random.logUniform(10000.0, 60000.0);
        const double h = random.logUniform(10000.0, 60000.0);
        // The given x and y are ignored here. Drawing the corner from what the size leaves free
        // keeps the whole box inside the extent, so clamping does not shrink it.
        const double x0 = random.uniform(0.0, Extent - w);
        const double y0 = random.uniform(0.0, Extent - h);
        return snappedBox(x0, y0, x0 + w, y0 + h);
    }
    const double kind = random.uniform();
    if (kind < 0.92) {
        const double u = random.uniform();
        // Squaring u favours short pieces within the range 5 to 300: the middle draw, u = 0.5,
        // gives 78.75 rather than 152.5.
        const double length = 5.0 + 295.0 * u * u;
        const double orientation = random.uniform();
        // 35 % of these pieces are horizontal and 35 % vertical, giving boxes of zero height or
        // width. The rest run at any angle and are stored as the box around the slanted segment.
        if (orientation < 0.35)
            return snappedBox(x, y, x + length, y);
        if (orientation < 0.70)
            return snappedBox(x, y, x, y + length);
        const double angle = random.uniform(0.0, 2.0 * M_PI);
        return snappedBox(x, y, x + length * std::cos(angle), y + length * std::sin(angle));
    }
    // Symbols, arcs, text blocks.
    const double w = random.logUniform(50.0, 800.0);
    const double h = random.logUniform(50.0, 800.0);
    return snappedBox(x - w / 2, y - h / 2, x + w / 2, y + h / 2);
}

void addQueries(Dataset &data, Random &random);

} // namespace

Random::Random(std::uint64_t seed)
{
    // seed is a by-value copy that splitMix advances, so each state word gets a different value
    // even from a small seed.
    for (std::uint64_t &s : m_state)
        s = splitMix(seed);
}

// One step of xoshiro256**. The result and t are taken from the old m_state[1], so both must be
// computed before the XORs, whose order matters too because each uses words already changed.
std::uint64_t Random::next()
{
    const std::uint64_t result = rotl(m_state[1] * 5, 7) * 9;
    const std::uint64_t t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = rotl(m_state[3], 45);
    return result;
}

double Random::uniform()
{
    // The top 53 bits, as many as a double holds exactly, scaled to [0, 1): 1 itself is never
    // returned.
    return double(next() >> 11) * 0x1.0p-53;
}

double Random::logUniform(double low, double high)
{
    // Equal ratios are equally likely, so small values dominate: between 10000 and 60000 the
    // middle draw gives about 24495, not 35000. low must be above zero.
    return low * std::exp(uniform() * std::log(high / low));
}

Dataset makeDrawing(std::size_t count, std::uint64_t seed)
{
    Random random(seed);
    Dataset data;
    data.layout = "drawing";
    data.entries.reserve(count);

    std::vector<Cluster> clusters(64);
    for (Cluster &c : clusters)
        c = {random.uniform(5000.0, 95000.0), random.uniform(5000.0, 95000.0),
             random.uniform(2000.0, 15000.0)};

    // A handful of frames whatever the size (5 to 10): "a few", not a fixed share.
    const std::size_t largeSpacing = std::max<std::size_t>(1, count / (5 + count / 200000));
    std::size_t nextLarge = 0;
    std::int32_t id = 1;
    while (data.entries.size() < count) {
        const bool large = data.entries.size() >= nextLarge;
        if (large)
            nextLarge += largeSpacing;
        double x;
        double y;
        if (random.uniform() < 0.75) {
            const Cluster &c = clusters[random.below(clusters.size())];
            // Triangular spread: denser towards the cluster's middle.
            x = c.x + c.radius * (random.uniform() - random.uniform());
            y = c.y + c.radius * (random.uniform() - random.uniform());
        } else {
            x = random.uniform(0.0, Extent);
            y = random.uniform(0.0, Extent);
        }
        const std::int32_t positions
                = random.uniform() < 0.1 ? std::int32_t(2 + random.below(7)) : 1;
        for (std::int32_t pos = 0; pos < positions && data.entries.size() < count; ++pos) {
            const Box b = drawingPart(random, x, y, large && pos == 0);
            data.entries.push_back({id, pos, b});
            // The next piece starts where this one ends.
            x = b.maxX;
            y = random.uniform() < 0.5 ? b.minY : b.maxY;
        }
        ++id;
    }
    addQueries(data, random);
    return data;
}

namespace {

// The drawing's keys: one id in ten with 2 to 8 positions.
template<typename MakeBox>
void addEntries(Dataset &data, Random &random, std::size_t count, MakeBox makeBox)
{
    data.entries.reserve(count);
    std::int32_t id = 1;
    while (data.entries.size() < count) {
        const std::int32_t positions
                = random.uniform() < 0.1 ? std::int32_t(2 + random.below(7)) : 1;
        for (std::int32_t pos = 0; pos < positions && data.entries.size() < count; ++pos)
            data.entries.push_back({id, pos, makeBox()});
        ++id;
    }
}

} // namespace

Dataset makeStrips(std::size_t count, std::uint64_t seed)
{
    Random random(seed);
    Dataset data;
    data.layout = "strips";
    addEntries(data, random, count, [&] {
        // Mostly local wires, with long rails and buses among them.
        const double length = random.logUniform(100.0, 60000.0);
        const double width = random.logUniform(5.0, 200.0);
        const double along = random.uniform(0.0, Extent - length);
        const double across = random.uniform(0.0, Extent - width);
        // Alternating layers: horizontal and vertical wires.
        return random.uniform() < 0.5 ? snappedBox(along, across, along + length, across + width)
                                      : snappedBox(across, along, across + width, along + length);
    });
    addQueries(data, random);
    return data;
}

Dataset makeIdentical(std::size_t count, std::uint64_t seed)
{
    Random random(seed);
    Dataset data;
    data.layout = "identical";
    // Every entry gets this one 200 by 150 box, so only the keys tell entries apart and no split
    // can separate them by position.
    const Box b = snappedBox(40000.0, 40000.0, 40200.0, 40150.0);
    addEntries(data, random, count, [&] { return b; });
    addQueries(data, random);
    return data;
}

Dataset makeLine(std::size_t count, std::uint64_t seed)
{
    Random random(seed);
    Dataset data;
    data.layout = "line";
    const double y = 50000.0;
    // All boxes have zero height and the same y, so only x distinguishes them. Those running over
    // the right edge are cut there by the clamp.
    addEntries(data, random, count, [&] {
        const double u = random.uniform();
        const double x = random.uniform(0.0, Extent);
        return snappedBox(x, y, x + 5.0 + 295.0 * u * u, y);
    });
    addQueries(data, random);
    return data;
}

Dataset makePoints(std::size_t count, std::uint64_t seed)
{
    Random random(seed);
    Dataset data;
    data.layout = "points";
    // Not snapped to whole units: on a grid, equal squared distances would tie often.
    addEntries(data, random, count, [&] {
        const double x = random.uniform(0.0, Extent);
        const double y = random.uniform(0.0, Extent);
        return Box{x, y, x, y};
    });
    addQueries(data, random);
    return data;
}

// Threads take the next index from a shared counter, so slow items do not hold up a fixed share.
// body runs concurrently and must write only to what belongs to its own index; the call returns
// after all indices are done. hardware_concurrency may report 0, hence the minimum of one thread.
void parallelFor(std::size_t n, const std::function<void(std::size_t)> &body)
{
    std::atomic<std::size_t> next{0};
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < n; i = next++)
                body(i);
        });
    }
    for (std::thread &thread : pool)
        thread.join();
}

Dataset makeDataset(const std::string &layout, std::size_t count)
{
    if (layout == "drawing")
        return makeDrawing(count);
    if (layout == "strips")
        return makeStrips(count);
    if (layout == "identical")
        return makeIdentical(count);
    if (layout == "line")
        return makeLine(count);
    if (layout == "largeboxes")
        return makeLargeBoxes(count);
    if (layout == "points")
        return makePoints(count);
    // An unknown name fails at once instead of silently measuring some default layout.
    throw std::invalid_argument("unknown layout " + layout);
}

namespace {

// A whole-numbered point within jitter of the centre of a random entry, so queries fall where the
// data is dense. Needs at least one entry.
Point nearData(const Dataset &data, Random &random, double jitter)
{
    const Box &b = data.entries[random.below(data.entries.size())].box;
    return {std::round(clampToExtent((b.minX + b.maxX) / 2 + random.uniform(-jitter, jitter))),
            std::round(clampToExtent((b.minY + b.maxY) / 2 + random.uniform(-jitter, jitter)))};
}

Box viewAround(const Point &c, double width, double height)
{
    // Not clamped: a view near the border may reach beyond the extent, which keeps all windows of
    // a kind the same size.
    return {c.x - width / 2, c.y - height / 2, c.x + width / 2, c.y + height / 2};
}

double meanHits(const Dataset &data, const std::vector<Point> &centres, double width,
                bool contained)
{
    // One counter per centre, so the threads share no counter and need no lock. The sum is taken
    // after they have finished.
    std::vector<std::size_t> hits(centres.size());
    parallelFor(centres.size(), [&](std::size_t i) {
        const Box q = viewAround(centres[i], width, width * 0.75);
        for (const Entry &e : data.entries)
            hits[i] += contained ? boxContains(q, e.box) : boxesIntersect(q, e.box);
    });
    std::size_t total = 0;
    for (std::size_t h : hits)
        total += h;
    return double(total) / double(centres.size());
}

// The window width (height three quarters of it) that meets about ten entries on a
// sample of the centres: bisection on the logarithm, as hits only grow with the width.
double widthForTenHits(const Dataset &data, const std::vector<Point> &centres, bool contained)
{
    // Fewer on the largest data: a scan of ten million boxes per step and centre.
    const std::size_t sampled = data.entries.size() > 1000000 ? 32 : 128;
    const std::vector<Point> sample(centres.begin(), centres.begin() + sampled);
    double low = 1.0;
    double high = Extent;
    // Each step replaces one bound by the geometric mean, halving the interval on the logarithmic
    // scale. If the hits jump past ten, as with identical boxes, the search closes in on the jump;
    // if ten are never reached, it climbs towards Extent.
    for (int step = 0; step < 14; ++step) {
        const double middle = std::sqrt(low * high);
        (meanHits(data, sample, middle, contained) < 10.0 ? low : high) = middle;
    }
    return std::round(std::sqrt(low * high));
}

void addQueries(Dataset &data, Random &random)
{
    const std::size_t queryCount = 1024;
    std::vector<Point> centres(queryCount);
    for (Point &c : centres)
        c = random.uniform() < 0.8
                ? nearData(data, random, 500.0)
                : Point{random.uniform(0.0, Extent), random.uniform(0.0, Extent)};

    const double width = widthForTenHits(data, centres, false);
    const double containWidth = widthForTenHits(data, centres, true);
    for (const Point &c : centres) {
        data.windows.push_back(viewAround(c, width, std::round(width * 0.75)));
        data.containWindows.push_back(viewAround(c, containWidth, std::round(containWidth * 0.75)));
        data.views.push_back(viewAround(c, 2000.0, 1500.0));
    }

    data.points.resize(queryCount);
    for (Point &p : data.points)
        p = random.uniform() < 0.8 ? nearData(data, random, 300.0)
                                   : Point{std::round(random.uniform(0.0, Extent)),
                                           std::round(random.uniform(0.0, Extent))};

    // A fixed shuffle; the first half is removed.
    std::vector<std::size_t> order(data.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    for (std::size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[random.below(i)]);
    order.resize(order.size() / 2);
    data.removals = std::move(order);
}

} // namespace

Dataset makeLargeBoxes(std::size_t count, std::uint64_t seed)
{
    Dataset data = makeDrawing(count, seed);
    data.layout = "largeboxes";
    // A different seed, so that these draws do not repeat the sequence that placed the drawing.
    Random random(seed + 1);
    // About 13 600 wide on average: 1 % of a million such boxes cover a point ~180 times.
    for (std::size_t i = 50; i < data.entries.size(); i += 100) {
        const double w = random.logUniform(6000.0, 26000.0);
        const double h = random.logUniform(6000.0, 26000.0);
        const double x0 = random.uniform(0.0, Extent - w);
        const double y0 = random.uniform(0.0, Extent - h);
        // Only the box is replaced; id and position stay, so keys remain unique. Indices 50, 150,
        // 250 and so on are hit, 10 of 1000 entries.
        data.entries[i].box = snappedBox(x0, y0, x0 + w, y0 + h);
    }
    // The queries again, sized on these boxes.
    data.windows.clear();
    data.containWindows.clear();
    data.views.clear();
    // The three window lists are cleared first because addQueries appends to them; it overwrites
    // the points and removals itself.
    addQueries(data, random);
    return data;
}

} // namespace KvBench
