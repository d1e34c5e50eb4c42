// The range planner: every page handed out once, the remembered page first, and instances
// that finish together when pages cost what their bytes do not say.
#include "component/dsc/RangePlanner.h"
#include "component/store/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <queue>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using dsc::TPageRange;
using dsc::TRangePlanner;

std::vector<TPageRange> All(TRangePlanner& planner) {
    std::vector<TPageRange> ranges;
    while (const auto r = planner.Next())
        ranges.push_back(*r);
    return ranges;
}

// Each page in exactly one range, every range non-empty.
void ExpectEveryPageOnce(const std::vector<TPageRange>& ranges, int pages) {
    std::vector<int> seen(std::size_t(pages), 0);
    for (const auto& r : ranges) {
        ASSERT_GT(r.Count(), 0);
        ASSERT_GE(r.first, 0);
        ASSERT_LE(r.last, pages);
        for (int p = r.first; p < r.last; ++p)
            ++seen[std::size_t(p)];
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

struct TCoverCase {
    int pages;
    int instances;
    int firstPage;
};

class PlannerCovers : public testing::TestWithParam<TCoverCase> {};

TEST_P(PlannerCovers, EveryPageOnceRememberedPageFirst) {
    const auto [pages, instances, firstPage] = GetParam();
    std::vector<double> costs(static_cast<std::size_t>(pages));
    for (int p = 0; p < pages; ++p)
        costs[std::size_t(p)] = 1000 + (p * 7919) % 5000;
    TRangePlanner planner(costs, instances, firstPage);
    const auto ranges = All(planner);
    ExpectEveryPageOnce(ranges, pages);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().first, std::max(firstPage, 0));
    // The document's first page comes alone, after the remembered page's range if any.
    const auto start = std::find_if(ranges.begin(), ranges.end(),
                                    [](const TPageRange& r) { return r.first == 0; });
    ASSERT_NE(start, ranges.end());
    EXPECT_EQ(start->last, 1);
    EXPECT_EQ(start - ranges.begin(), firstPage > 0 ? 1 : 0);
    // The rest is handed out in document order within each side of the remembered range.
    for (std::size_t i = 2; i < ranges.size(); ++i)
        if (ranges[i].first != ranges.front().last) {
            EXPECT_EQ(ranges[i].first, ranges[i - 1].last);
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlannerCovers,
                         testing::Values(TCoverCase{1, 4, -1}, TCoverCase{1, 1, 0},
                                         TCoverCase{3, 8, 2}, TCoverCase{397, 4, -1},
                                         TCoverCase{397, 4, 200}, TCoverCase{3000, 8, 2999},
                                         TCoverCase{10, 2, 9}, TCoverCase{50, 3, 1}));

TEST(Planner, PagesWithoutCostStillGoOut) {
    TRangePlanner planner(std::vector<double>(12, 0.0), 3);
    ExpectEveryPageOnce(All(planner), 12);
}

TEST(Planner, RangesShrinkTowardsTheEnd) {
    TRangePlanner planner(std::vector<double>(400, 1.0), 4);
    const auto ranges = All(planner);
    ASSERT_GT(ranges.size(), 8u);
    EXPECT_EQ(ranges.front().Count(), 1);
    EXPECT_GE(ranges[1].Count(), 20);
    EXPECT_LE(ranges.back().Count(), 2);
}

// Instances taking ranges as they free up, pages costing `actual` time while the planner
// knows only `costs`; answers the time the last instance finishes.
double Simulate(std::vector<TPageRange> fixed, TRangePlanner* planner,
                const std::vector<double>& actual, int instances) {
    std::priority_queue<double, std::vector<double>, std::greater<>> free;
    for (int i = 0; i < instances; ++i)
        free.push(0.0);
    double end = 0;
    std::size_t nextFixed = 0;
    for (;;) {
        std::optional<TPageRange> r;
        if (planner)
            r = planner->Next();
        else if (nextFixed < fixed.size())
            r = fixed[nextFixed++];
        if (!r)
            break;
        double t = free.top();
        free.pop();
        for (int p = r->first; p < r->last; ++p)
            t += actual[std::size_t(p)];
        end = std::max(end, t);
        free.push(t);
    }
    return end;
}

// As on the valgrind manual: bytes are a poor guide, the first quarter of the pages takes
// far longer than its bytes say.
TEST(Planner, InstancesFinishTogetherWhereEqualBytesDoNot) {
    constexpr int Pages = 400;
    constexpr int Instances = 4;
    std::vector<double> bytes(Pages, 30000.0);
    std::vector<double> actual(Pages, 1.0);
    for (int p = 0; p < Pages / 4; ++p)
        actual[std::size_t(p)] = 4.0;
    const double ideal = std::accumulate(actual.begin(), actual.end(), 0.0) / Instances;

    TRangePlanner planner(bytes, Instances);
    const double shared = Simulate({}, &planner, actual, Instances);
    // Equal bytes cut into one range per instance.
    const double equal =
        Simulate({{0, 100}, {100, 200}, {200, 300}, {300, 400}}, nullptr, actual, Instances);
    EXPECT_LT(shared, ideal * 1.05);
    EXPECT_GT(equal, ideal * 1.5);
}

TEST(Planner, ThreadsTakingRangesShareEveryPageOnce) {
    TRangePlanner planner(std::vector<double>(2000, 1.0), 8);
    std::mutex mutex;
    std::vector<TPageRange> ranges;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (const auto r = planner.Next()) {
                std::lock_guard lock(mutex);
                ranges.push_back(*r);
            }
        });
    for (auto& t : threads)
        t.join();
    ExpectEveryPageOnce(ranges, 2000);
}

// Short documents at high resolutions pay for each instance with a page buffer: the
// instances beyond the first stay within a fiftieth of the pages' plain pictures, or within
// 64 MB where that is more. Small pages cost an instance little: the processors decide.
TEST(InstancesForMemory, GrowWithPagesAndStayWithinAShareOfThePictures) {
    const double a4At600 = 4961.0 * 7016;
    const double a4At300 = 2480.0 * 3508;
    const double a4At150 = 1240.0 * 1754;
    const double a4At75 = 620.0 * 877;
    const double letterAt300 = 2550.0 * 3300;
    struct {
        int pages;
        double pixels;
        int expected;
    } const cases[] = {{88, a4At600, 2},  {88, a4At300, 2},    {3, letterAt300, 2},
                       {397, a4At600, 8}, {3000, a4At600, 54}, {1, a4At600, 1},
                       {0, a4At600, 1},   {10, 0, 1}};
    for (const auto& c : cases) {
        const int n = dsc::InstancesForMemory(c.pages, c.pixels);
        EXPECT_EQ(n, c.expected) << c.pages << " pages of " << c.pixels << " pixels";
        const double budget = std::max(0.02 * c.pages * c.pixels * 4, 64.0 * 1024 * 1024);
        EXPECT_LE((n - 1) * (c.pixels * 4 + 16.0 * 1024 * 1024), budget + 1);
    }
    for (const double small : {a4At150, a4At75})
        for (const int pages : {1, 88, 3000})
            EXPECT_EQ(dsc::InstancesForMemory(pages, small), 8) << pages << " pages of " << small;
}

// The count from what the first pages cost: every processor where drawing dominates, half
// of them where coding takes as long, within the memory the machine can spare.
struct TCostCase {
    const char* name;
    int pages;
    double pageBytes;
    dsc::TPageCost cost;
    int processors;
    double spareBytes;
    int expected;
};

class InstancesForCost : public testing::TestWithParam<TCostCase> {};

TEST_P(InstancesForCost, Count) {
    const TCostCase& c = GetParam();
    EXPECT_EQ(dsc::InstancesForCost(c.pages, c.pageBytes, c.cost, c.processors, c.spareBytes),
              c.expected);
}

constexpr double MB = 1024.0 * 1024;
constexpr double A4At600 = 4961.0 * 7016 * 4;
constexpr double A4At150 = 1240.0 * 1754 * 4;
constexpr double Plenty = 16384 * MB;

INSTANTIATE_TEST_SUITE_P(
    Rule, InstancesForCost,
    testing::Values(
        // 16 pages of 10,000 paths at 600 dpi: drawing takes a second, coding a tenth.
        TCostCase{"CostlyPagesTakeEveryProcessor", 16, A4At600, {1.0, 0.1}, 4, Plenty, 4},
        TCostCase{"CostlyPagesOnTwo", 16, A4At600, {1.0, 0.1}, 2, Plenty, 2},
        // Coding as long as drawing: each instance keeps two processors busy.
        TCostCase{"CodingAsLongAsDrawingHalves", 3000, A4At150, {0.002, 0.002}, 4, Plenty, 2},
        TCostCase{"CodingAsLongAsDrawingOnTwo", 3000, A4At150, {0.002, 0.002}, 2, Plenty, 1},
        // A processor left over is shared rather than idle.
        TCostCase{"LeftOverRoundsUp", 3000, A4At150, {0.003, 0.002}, 4, Plenty, 3},
        TCostCase{"CodingDominates", 3000, A4At150, {0.001, 0.003}, 4, Plenty, 3},
        // Two page buffers and 16 MB an instance beyond the first.
        TCostCase{"MemoryForOneMore", 16, A4At600, {1.0, 0.1}, 4, 2 * A4At600 + 16 * MB, 2},
        TCostCase{"MemoryShortOfOneMore", 16, A4At600, {1.0, 0.1}, 4, 2 * A4At600, 1},
        TCostCase{"NoMemoryToSpare", 16, A4At600, {1.0, 0.1}, 4, 0, 1},
        TCostCase{"OneProcessor", 16, A4At600, {1.0, 0.1}, 1, Plenty, 1},
        TCostCase{"OnePage", 1, A4At150, {1.0, 0.1}, 4, Plenty, 1},
        TCostCase{"NoMoreThanPages", 3, A4At150, {1.0, 0.1}, 8, Plenty, 3},
        TCostCase{"AtMostEight", 3000, A4At150, {1.0, 0.1}, 32, Plenty, 8},
        TCostCase{"NothingMeasured", 3000, A4At150, {0, 0}, 4, Plenty, 1},
        TCostCase{"NegativeCostIsNoMeasure", 3000, A4At150, {-1, 0.1}, 4, Plenty, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// What the count is chosen from: the mean of the first pages, once there are four of them or
// they took a quarter of a second; an instance's first page, which also pays for the
// library's start, only where it cost that much by itself.
struct TSampleCase {
    const char* name;
    struct TAdd {
        double draw, code;
        bool first;
    };
    std::vector<TAdd> pages;
    std::optional<dsc::TPageCost> expected;
};

class CostSample : public testing::TestWithParam<TSampleCase> {};

TEST_P(CostSample, Mean) {
    const TSampleCase& c = GetParam();
    dsc::TCostSample sample;
    for (const auto& p : c.pages)
        sample.Add(p.draw, p.code, 1000, p.first);
    const auto mean = sample.Mean();
    ASSERT_EQ(mean.has_value(), c.expected.has_value());
    if (mean) {
        EXPECT_DOUBLE_EQ(mean->draw, c.expected->draw);
        EXPECT_DOUBLE_EQ(mean->code, c.expected->code);
    }
    EXPECT_EQ(sample.PageBytes(), c.pages.empty() ? 0 : 1000);
}

INSTANTIATE_TEST_SUITE_P(
    FirstPages, CostSample,
    testing::Values(
        TSampleCase{"Nothing", {}, std::nullopt},
        TSampleCase{"ThreeCheapPages",
                    {{0.002, 0.001, false}, {0.002, 0.001, false}, {0.002, 0.001, false}},
                    std::nullopt},
        TSampleCase{"FourCheapPages",
                    {{0.001, 0.001, false},
                     {0.003, 0.001, false},
                     {0.002, 0.002, false},
                     {0.002, 0.000, false}},
                    dsc::TPageCost{0.002, 0.001}},
        // Each instance's first page loads the fonts: left out, however many.
        TSampleCase{"FirstPagesLeftOut",
                    {{0.05, 0.001, true},
                     {0.05, 0.001, true},
                     {0.05, 0.001, true},
                     {0.05, 0.001, true},
                     {0.002, 0.001, false}},
                    std::nullopt},
        TSampleCase{"CostlyFirstPageCounts", {{1.0, 0.1, true}}, dsc::TPageCost{1.0, 0.1}},
        TSampleCase{"TwoPagesOfAQuarterSecond",
                    {{0.2, 0.05, false}, {0.1, 0.05, false}},
                    dsc::TPageCost{0.15, 0.05}},
        TSampleCase{"NegativeTimesCountAsNone", {{-0.1, 0.3, false}}, dsc::TPageCost{0, 0.3}}),
    [](const auto& info) { return std::string(info.param.name); });

// The processors the process may use, read from the affinity mask.
TEST(InstanceCount, FollowsAffinityCappedByPagesAndEight) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 2)
        GTEST_SKIP() << "needs two processors";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(TWorkerPool::UsableProcessors(), 2);
    EXPECT_EQ(dsc::InstanceCount(100), 2);
    EXPECT_EQ(dsc::InstanceCount(1), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);

    struct {
        int pages, requested, expected;
    } const cases[] = {{100, 1, 1}, {100, 3, 3}, {100, 20, 8}, {2, 6, 2}, {0, 4, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(dsc::InstanceCount(c.pages, c.requested), c.expected)
            << c.pages << " pages, " << c.requested << " asked";
}

} // namespace
