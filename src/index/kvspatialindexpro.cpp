#include "kvspatialindexpro.h"

#include "kvcallscratch_p.h"
#include "kvliveindexes_p.h"
#include "kvresultmap_p.h"

#include "spatial_tree.h"

#include <kvdebug.h>
#include <kvmath.h>

#include <QDebug>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

using namespace KvEngine;

namespace {

// Built on the heap, not from a literal: the host may keep the name (as a hash key, say)
// after this module is unloaded, and a literal's text would be gone with the module.
const QString &counterName()
{
    static const QString name = QString::fromLatin1("KvSpatialIndexPro");
    return name;
}

struct TreeDeleter
{
    void operator()(SpatialTree *tree) const { destroyTree(tree); }
};
using TreeHolder = std::unique_ptr<SpatialTree, TreeDeleter>;

// Corners in either order; an undecidable (NaN) comparison counts as x2 <= x1.
Rect rectFromCorners(double x1, double y1, double x2, double y2)
{
    const bool swapX = !(x2 > x1);
    const bool swapY = !(y2 > y1);
    Rect r;
    r.min[0] = swapX ? x2 : x1;
    r.max[0] = swapX ? x1 : x2;
    r.min[1] = swapY ? y2 : y1;
    r.max[1] = swapY ? y1 : y2;
    return r;
}

bool anyNaN(double x1, double y1, double z1, double x2, double y2, double z2)
{
    return KvMath::isNaN(x1) || KvMath::isNaN(y1) || KvMath::isNaN(z1) || KvMath::isNaN(x2)
            || KvMath::isNaN(y2) || KvMath::isNaN(z2);
}

void warnNaN(const char *text, double x1, double y1, double z1, double x2, double y2, double z2)
{
    // The text is made in full before it is output, not by a QDebug of the message log,
    // which outputs from its destructor: an allocation failing there would end the
    // process instead of reaching the caller. A QDebug on a string writes as it goes
    // and leaves only the separator after the last item to remove.
    QString message;
    QDebug(&message) << text << x1 << y1 << z1 << x2 << y2 << z2;
    if (message.endsWith(QLatin1Char(' ')))
        message.chop(1);
    qt_message_output(QtWarningMsg, QMessageLogContext(), message);
}

// A query's hit list and key buffer, kept between calls: a block of more than 1 KiB
// allocated per call makes glibc's malloc first merge every freed small block, the last
// result's map nodes among them, which cost as much again as the map.
struct CallScratch
{
    HitList hits;
    std::vector<std::uint64_t> keys;
};

// Above it a result's map costs far more than new buffers. With the slots, at most about
// 8 MiB for the whole process.
using KvCallScratch::KeptHits;

// A few buffers that calls take and give back, each slot on its own cache line. Not
// thread_local: a thread-local object with a destructor keeps the module from unloading
// until its thread ends, and a thread's buffers would stay held after its last call. A call that
// finds no buffer makes one; one given back to full slots is freed.
class ScratchPool
{
public:
    // A call starts its search at the slot of the processor it runs on, so that each
    // buffer stays in one core's caches and calls on different cores meet no shared line.
    // The processor comes from the kernel's restartable-sequence area that glibc keeps,
    // without a system call; no thread-local of this module is read, as each read from a
    // shared library would be a call into the dynamic linker.
    static std::size_t firstSlot()
    {
        const int cpu = sched_getcpu();
        return cpu < 0 ? 0 : std::size_t(cpu) % Slots;
    }

    // slot: where to start, then where the buffer came from, for its return.
    CallScratch *take(std::size_t &slot)
    {
        for (std::size_t i = 0; i < Slots; ++i) {
            const std::size_t at = (slot + i) % Slots;
            std::atomic<CallScratch *> &held = m_slots[at].held;
            if (held.load(std::memory_order_relaxed)) {
                if (CallScratch *scratch = held.exchange(nullptr, std::memory_order_acquire)) {
                    slot = at;
                    return scratch;
                }
            }
        }
        return new CallScratch;
    }

    // Back into the slot it came from, or the next free one after it.
    void give(CallScratch *scratch, std::size_t slot)
    {
        scratch->hits.clear();
        const bool kept
                = scratch->hits.capacity() <= KeptHits && scratch->keys.capacity() <= 2 * KeptHits;
        if (kept && !m_gone.load(std::memory_order_acquire)) {
            for (std::size_t i = 0; i < Slots; ++i) {
                const std::size_t at = (slot + i) % Slots;
                CallScratch *empty = nullptr;
                if (m_slots[at].held.compare_exchange_strong(
                            empty, scratch, std::memory_order_release, std::memory_order_relaxed))
                    return;
            }
        }
        delete scratch;
    }

    // At unload or exit; a call after it frees its buffer itself.
    void release()
    {
        m_gone.store(true, std::memory_order_release);
        for (Slot &slot : m_slots)
            delete slot.held.exchange(nullptr, std::memory_order_acquire);
    }

private:
    static constexpr std::size_t Slots = 8;

    struct alignas(64) Slot
    {
        std::atomic<CallScratch *> held{nullptr};
    };
    Slot m_slots[Slots];
    std::atomic<bool> m_gone{false};
};

// Constant-initialised and trivially destroyed, so that a call from another static's
// destructor still finds it; the reaper below frees its buffers.
ScratchPool scratchPool;

struct ScratchReaper
{
    ~ScratchReaper() { scratchPool.release(); }
} scratchReaper;

// Takes a buffer for one call and gives it back after the call, whatever happens.
class Scratch
{
public:
    Scratch()
        : m_slot(ScratchPool::firstSlot())
        , m_scratch(scratchPool.take(m_slot))
    { }
    ~Scratch() { scratchPool.give(m_scratch, m_slot); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    HitList &hits() { return m_scratch->hits; }
    QMap<int, QSet<int>> result() { return resultMap(m_scratch->hits, m_scratch->keys); }

private:
    std::size_t m_slot;
    CallScratch *m_scratch;
};

} // namespace

// The tree is made and the index entered among the live ones before the counter is
// raised: a constructor that fails runs no destructor, so the holders undo each step.
KvSpatialIndexPro::KvSpatialIndexPro()
{
    TreeHolder tree(createTree());
    KvLiveIndexes::Entry live(this);
    KvDebug::incCounter(counterName());
    m_tree = tree.release();
    live.keep();
}

KvSpatialIndexPro::KvSpatialIndexPro(const KvSpatialIndexPro &other)
    : KvSpatialIndex(other)
{
    TreeHolder tree(copyTree(other.m_tree));
    KvLiveIndexes::Entry live(this);
    KvDebug::incCounter(counterName());
    m_tree = tree.release();
    live.keep();
}

KvSpatialIndexPro &KvSpatialIndexPro::operator=(const KvSpatialIndexPro &other)
{
    // The copy is whole before this index changes; a failed copy leaves it as it was.
    if (this != &other) {
        TreeHolder copy(copyTree(other.m_tree));
        KvSpatialIndex::operator=(other);
        SpatialTree *old = m_tree;
        m_tree = copy.release();
        copy.reset(old);
    }
    return *this;
}

KvSpatialIndexPro::~KvSpatialIndexPro()
{
    KvLiveIndexes::leave(this);
    KvDebug::decCounter(counterName());
    if (m_tree)
        destroyTree(m_tree);
}

KvSpatialIndex *KvSpatialIndexPro::create()
{
    return new KvSpatialIndexPro();
}

void KvSpatialIndexPro::clear()
{
    KvEngine::clearTree(m_tree);
}

// The forwarding overrides only call the base class's implementation. They exist for the
// host's virtual table: its slots for these operations name this class's own exported
// symbols, so removing one changes the library's interface.
void KvSpatialIndexPro::addToIndex(int id, int pos, const KvBox &box)
{
    KvSpatialIndex::addToIndex(id, pos, box);
}

void KvSpatialIndexPro::addToIndex(int id, int pos, double x1, double y1, double z1, double x2,
                                   double y2, double z2)
{
    if (anyNaN(x1, y1, z1, x2, y2, z2)) {
        warnNaN("trying to add NaN values to spatial index", x1, y1, z1, x2, y2, z2);
        return;
    }
    insertItem(m_tree, IndexItem{rectFromCorners(x1, y1, x2, y2), id, pos});
}

// Forwards; kept for the host's virtual table.
bool KvSpatialIndexPro::removeFromIndex(int id, int pos, const KvBox &box)
{
    return KvSpatialIndex::removeFromIndex(id, pos, box);
}

bool KvSpatialIndexPro::removeFromIndex(int id, int pos, double x1, double y1, double z1, double x2,
                                        double y2, double z2)
{
    const Rect rect = rectFromCorners(x1, y1, x2, y2);
    if (anyNaN(x1, y1, z1, x2, y2, z2)) {
        warnNaN("trying to remove NaN values to spatial index", x1, y1, z1, x2, y2, z2);
        return false;
    }
    // True only when an entry was found and removed.
    return removeItem(m_tree, rect, IndexItem{rect, id, pos});
}

QMap<int, QSet<int>> KvSpatialIndexPro::queryIntersected(double x1, double y1, double, double x2,
                                                         double y2, double, KvSpatialIndexVisitor *)
{
    Scratch scratch;
    searchIntersected(m_tree, rectFromCorners(x1, y1, x2, y2), scratch.hits());
    return scratch.result();
}

QMap<int, QSet<int>> KvSpatialIndexPro::queryContained(double x1, double y1, double, double x2,
                                                       double y2, double, KvSpatialIndexVisitor *)
{
    Scratch scratch;
    searchContained(m_tree, rectFromCorners(x1, y1, x2, y2), scratch.hits());
    return scratch.result();
}

// Forwards; kept for the host's virtual table.
QPair<int, int> KvSpatialIndexPro::queryNearestNeighbor(double x, double y, double z)
{
    return KvSpatialIndex::queryNearestNeighbor(x, y, z);
}

QMap<int, QSet<int>> KvSpatialIndexPro::queryNearestNeighbor(unsigned int k, double x, double y,
                                                             double, KvSpatialIndexVisitor *)
{
    Scratch scratch;
    searchNearest(m_tree, x, y, k, scratch.hits());
    return scratch.result();
}
