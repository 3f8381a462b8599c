#include <kvslottable.h>

#include <QtTest>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

// As far apart as the table's shard hash looks: each item may land in any shard.
struct alignas(16) Item
{
    int value = 0;
};

// 64 places a shard in three chunks (16, 32 and part of 64), each place taken at most 7 times.
using Small = KvSlotTable<Item, 12, 15>;
// The two layouts in use: the live indexes' (serials exact as script numbers) and the
// host registry's.
using Script = KvSlotTable<Item, 26, 53>;
using Host = KvSlotTable<Item, 28, 64>;

// Items grouped by the shard they land in.
template<class Table>
class Items
{
public:
    explicit Items(std::size_t perShard)
        : m_items(new Item[perShard * Table::shardCount * 8])
    {
        m_byShard.resize(Table::shardCount);
        for (std::size_t i = 0; i < perShard * Table::shardCount * 8; ++i) {
            std::vector<Item *> &shard = m_byShard[std::size_t(Table::shardOf(&m_items[i]))];
            if (shard.size() < perShard)
                shard.push_back(&m_items[i]);
        }
        for (const std::vector<Item *> &shard : m_byShard)
            Q_ASSERT(shard.size() == perShard);
    }
    Item *in(int shard, std::size_t i) const { return m_byShard[std::size_t(shard)][i]; }

private:
    std::unique_ptr<Item[]> m_items;
    std::vector<std::vector<Item *>> m_byShard;
};

// What a serial says: its place's use count, its shard, and its place in the shard.
template<class Table>
std::uint64_t serialOf(std::uint64_t uses, int shard, std::uint64_t place)
{
    return (uses << (Table::placeBits + Table::shardBits))
            | (std::uint64_t(shard) << Table::placeBits) | place;
}

using Serials = QVector<QPair<int, int>>; // per entry: use count, place

} // namespace

class tst_SlotTable : public QObject
{
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void fullShard();
    void retiredShard();
    void randomAgainstModel_data();
    void randomAgainstModel();
    void threads();
};

// Each operation enters (+n) or leaves (-n) item n of one shard; expected, per entry, the
// use count and the place of the serial it gets.
void tst_SlotTable::layout_data()
{
    QTest::addColumn<QVector<int>>("operations");
    QTest::addColumn<Serials>("serials");
    using S = Serials;

    QTest::newRow("places in order") << QVector<int>{1, 2, 3} << S{{1, 0}, {1, 1}, {1, 2}};
    QTest::newRow("last freed first") << QVector<int>{1, 2, 3, -1, -3, 4, 5, 6}
                                      << S{{1, 0}, {1, 1}, {1, 2}, {2, 2}, {2, 0}, {1, 3}};
    QTest::newRow("same address, fresh serial")
            << QVector<int>{1, -1, 1, -1, 1} << S{{1, 0}, {2, 0}, {3, 0}};
    QTest::newRow("address entered twice is the later one")
            << QVector<int>{1, 1, 2} << S{{1, 0}, {1, 1}, {2, 0}};
    QTest::newRow("leaving an absent address changes nothing")
            << QVector<int>{-1, 1, -2, 2} << S{{1, 0}, {1, 1}};
    QTest::newRow("retired after the last use")
            << QVector<int>{1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, 2}
            << S{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {1, 1}, {1, 2}};
    QVector<int> fifty;
    S firstFifty;
    for (int i = 1; i <= 50; ++i) {
        fifty.push_back(i);
        firstFifty.push_back({1, i - 1});
    }
    QTest::newRow("second and third chunks")
            << (QVector<int>(fifty) << -20 << -49 << 51 << 52 << 53)
            << (S(firstFifty) << QPair<int, int>{2, 48} << QPair<int, int>{2, 19}
                              << QPair<int, int>{1, 50});
}

void tst_SlotTable::layout()
{
    QFETCH(QVector<int>, operations);
    QFETCH(Serials, serials);

    const int shard = 37;
    Items<Small> items(60);
    Small table;
    std::map<const Item *, std::uint64_t> live;
    std::vector<std::uint64_t> given;
    for (const int op : operations) {
        Item *item = items.in(shard, std::size_t(std::abs(op)));
        if (op > 0) {
            const std::uint64_t serial = table.enter(item);
            live[item] = serial;
            given.push_back(serial);
        } else {
            table.leave(item);
            live.erase(item);
        }
        for (const std::uint64_t serial : given) {
            const Item *expected = nullptr;
            for (const auto &entry : live)
                expected = entry.second == serial ? entry.first : expected;
            QCOMPARE(table.object(serial), expected);
        }
        for (int i = 0; i < 60; ++i) {
            const auto it = live.find(items.in(shard, std::size_t(i)));
            QCOMPARE(table.serial(items.in(shard, std::size_t(i))),
                     it == live.end() ? std::uint64_t(0) : it->second);
        }
    }
    QCOMPARE(int(given.size()), serials.size());
    for (int i = 0; i < serials.size(); ++i)
        QCOMPARE(given[std::size_t(i)],
                 serialOf<Small>(std::uint64_t(serials[i].first), shard,
                                 std::uint64_t(serials[i].second)));
}

// A shard with every place taken refuses another entry and stays as it was.
void tst_SlotTable::fullShard()
{
    Items<Small> items(65);
    Small table;
    std::vector<std::uint64_t> serials;
    for (std::size_t i = 0; i < 64; ++i)
        serials.push_back(table.enter(items.in(5, i)));
    const std::uint64_t other = table.enter(items.in(6, 0));
    QVERIFY_EXCEPTION_THROWN(table.enter(items.in(5, 64)), std::bad_alloc);
    QCOMPARE(table.serial(items.in(5, 64)), std::uint64_t(0));
    for (std::size_t i = 0; i < 64; ++i) {
        QCOMPARE(table.serial(items.in(5, i)), serials[i]);
        QCOMPARE(table.object(serials[i]), items.in(5, i));
    }
    QCOMPARE(table.object(other), items.in(6, 0));
    table.leave(items.in(5, 9));
    QCOMPARE(table.enter(items.in(5, 64)), serialOf<Small>(2, 5, 9));
}

// Every place of a shard used up: no entry there any more, while other shards still take.
void tst_SlotTable::retiredShard()
{
    Items<Small> items(1);
    Small table;
    Item *item = items.in(11, 0);
    for (std::uint64_t place = 0; place < 64; ++place) {
        for (std::uint64_t use = 1; use <= Small::maxUses; ++use) {
            const std::uint64_t serial = table.enter(item);
            QCOMPARE(serial, serialOf<Small>(use, 11, place));
            table.leave(item);
            QCOMPARE(table.object(serial), static_cast<Item *>(nullptr));
        }
    }
    QVERIFY_EXCEPTION_THROWN(table.enter(item), std::bad_alloc);
    QCOMPARE(table.serial(item), std::uint64_t(0));
    QCOMPARE(table.enter(items.in(12, 0)), serialOf<Small>(1, 12, 0));
}

void tst_SlotTable::randomAgainstModel_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<quint32>("seed");
    QTest::newRow("small 1") << 0 << 1u;
    QTest::newRow("small 2") << 0 << 2u;
    QTest::newRow("live indexes") << 1 << 3u;
    QTest::newRow("host registry") << 2 << 4u;
}

namespace {

// Random entries and leaves over a few shards, against a map of the live serials and the set
// of every serial ever given: a serial is fresh, names its object's shard, fits its bits,
// and finds its object exactly while it lives.
template<class Table, int SerialBits>
void checkAgainstModel(quint32 seed)
{
    constexpr std::size_t perShard = 80;
    const int shards[] = {0, 1, 33, Table::shardCount - 1};
    Items<Table> items(perShard);
    Table table;
    std::map<const Item *, std::uint64_t> live;
    std::set<std::uint64_t> given;
    std::vector<std::uint64_t> all;
    std::mt19937 random(seed);
    for (int step = 0; step < 20000; ++step) {
        const int shard = shards[random() % 4];
        Item *item = items.in(shard, random() % perShard);
        const unsigned what = random() % 8;
        if (what < 4) {
            std::uint64_t serial = 0;
            try {
                serial = table.enter(item);
            } catch (const std::bad_alloc &) {
                // Only the small table runs out, and never with a free place.
                QVERIFY(Table::placeBits < 10);
                QCOMPARE(table.serial(item), live.count(item) ? live[item] : 0);
                continue;
            }
            QVERIFY(serial != 0);
            QVERIFY(SerialBits == 64 || serial >> (SerialBits % 64) == 0);
            QCOMPARE(int((serial >> Table::placeBits) & (Table::shardCount - 1)), shard);
            QVERIFY2(given.insert(serial).second, "a serial given twice");
            all.push_back(serial);
            live[item] = serial;
        } else if (what < 7) {
            table.leave(item);
            live.erase(item);
        } else {
            const auto it = live.find(item);
            QCOMPARE(table.serial(item), it == live.end() ? std::uint64_t(0) : it->second);
        }
        // A given serial, a number near one, or any number.
        std::uint64_t asked = all.empty() ? 0 : all[random() % all.size()];
        if (random() % 4 == 0)
            asked ^= std::uint64_t(1) << (random() % SerialBits);
        if (random() % 8 == 0)
            asked = (std::uint64_t(random()) << 32 | random()) >> (64 - SerialBits);
        const Item *expected = nullptr;
        if (given.count(asked)) {
            for (const auto &entry : live)
                expected = entry.second == asked ? entry.first : expected;
        }
        QCOMPARE(table.object(asked), expected);
    }
    for (const auto &entry : live) {
        QCOMPARE(table.serial(entry.first), entry.second);
        QCOMPARE(table.object(entry.second), entry.first);
    }
}

} // namespace

void tst_SlotTable::randomAgainstModel()
{
    QFETCH(int, layout);
    QFETCH(quint32, seed);
    if (layout == 0)
        checkAgainstModel<Small, 15>(seed);
    else if (layout == 1)
        checkAgainstModel<Script, 53>(seed);
    else
        checkAgainstModel<Host, 64>(seed);
}

// Threads enter and leave their own items while all of them look up the serials the others
// publish: a lookup finds the item published with the serial, or nothing once it has left,
// never another item that took the place since.
void tst_SlotTable::threads()
{
    constexpr int threadCount = 4;
    constexpr int itemsPerThread = 8;
    constexpr int rounds = 4000;
    Script table;
    std::vector<Item> items(threadCount * itemsPerThread);
    std::atomic<std::uint64_t> published[threadCount * itemsPerThread] = {};
    std::atomic<int> wrong{0};
    std::atomic<int> found{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < threadCount; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(quint32(100 + t));
            for (int round = 0; round < rounds; ++round) {
                const int mine = t * itemsPerThread + int(random() % itemsPerThread);
                Item *item = &items[std::size_t(mine)];
                if (published[mine].load(std::memory_order_acquire)) {
                    published[mine].store(0, std::memory_order_release);
                    table.leave(item);
                } else {
                    published[mine].store(table.enter(item), std::memory_order_release);
                }
                const int other = int(random() % (threadCount * itemsPerThread));
                const std::uint64_t serial = published[other].load(std::memory_order_acquire);
                const Item *seen = table.object(serial);
                if (seen && seen != &items[std::size_t(other)])
                    ++wrong;
                if (seen)
                    ++found;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    QCOMPARE(wrong.load(), 0);
    QVERIFY(found.load() > 0);
    for (int i = 0; i < threadCount * itemsPerThread; ++i) {
        const std::uint64_t serial = published[i].load();
        QCOMPARE(table.serial(&items[std::size_t(i)]), serial);
        QCOMPARE(table.object(serial), serial ? &items[std::size_t(i)] : nullptr);
    }
}

QTEST_APPLESS_MAIN(tst_SlotTable)
#include "tst_slottable.moc"
