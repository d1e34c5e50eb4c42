#include "RangePlanner.h"

#include "component/store/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace dsc {
namespace {

// Each range is this share of the cost left per instance: small enough that the last
// ranges are short, large enough that the first pages of a range come in order.
constexpr double ShareOfLeft = 0.25;

// The cost of pages is measured until this many are, or until they took this long: enough
// that a page's own quirks average out, soon enough that the instances it adds still help.
constexpr int EnoughPages = 4;
constexpr double EnoughSeconds = 0.25;

} // namespace

int InstanceCount(int pages, int requested) {
    const int wanted = requested > 0 ? requested : int(TWorkerPool::UsableProcessors());
    return std::max(1, std::min({wanted, MaxInstances, pages}));
}

// Each instance beyond the first: a page buffer (at most 4 bytes a pixel) and about this
// much of the interpreter's own.
constexpr double InstanceBytes = 16.0 * 1024 * 1024;
// The share of the pages' plain pictures the instances beyond the first may take, and
// what they may take however few and small the pages are: at low resolutions instances
// cost little beside their interpreter, and every processor shortens the run.
constexpr double ShareOfPictures = 0.02;
constexpr double LeastBudget = 64.0 * 1024 * 1024;

int InstancesForMemory(int pages, double pagePixels) {
    if (pages <= 0 || pagePixels <= 0)
        return 1;
    // A page buffer no larger than an instance's own memory: the processors decide.
    if (pagePixels * 4 <= InstanceBytes)
        return MaxInstances;
    const double budget = std::max(ShareOfPictures * pages * pagePixels * 4, LeastBudget);
    return 1 + int(budget / (pagePixels * 4 + InstanceBytes));
}

int InstancesForCost(int pages, double pageBytes, TPageCost cost, int processors,
                     double spareBytes) {
    const double busiest = std::max(cost.draw, cost.code);
    if (pages <= 1 || processors <= 1 || !(busiest > 0) || cost.draw < 0 || cost.code < 0)
        return 1;
    // Processors over the processors one instance keeps busy, rounded up: a processor left
    // over is better shared than idle.
    const double perInstance = (cost.draw + cost.code) / busiest;
    const int byProcessors = int(std::ceil(processors / perInstance - 1e-9));
    const double bytesEach = 2 * std::max(pageBytes, 0.0) + InstanceBytes;
    const double byMemory = 1 + std::floor(std::max(spareBytes, 0.0) / bytesEach);
    const int most = std::min({byProcessors, MaxInstances, pages});
    return std::max(1, int(std::min(double(most), byMemory)));
}

void TCostSample::Add(double draw, double code, double pageBytes, bool first) {
    std::lock_guard lock(FMutex);
    FPageBytes = std::max(FPageBytes, pageBytes);
    if (first && draw < EnoughSeconds)
        return;
    ++FPages;
    FSum.draw += std::max(draw, 0.0);
    FSum.code += std::max(code, 0.0);
}

std::optional<TPageCost> TCostSample::Mean() const {
    std::lock_guard lock(FMutex);
    if (FPages == 0 || (FPages < EnoughPages && FSum.draw + FSum.code < EnoughSeconds))
        return std::nullopt;
    return TPageCost{FSum.draw / FPages, FSum.code / FPages};
}

double TCostSample::PageBytes() const {
    std::lock_guard lock(FMutex);
    return FPageBytes;
}

TRangePlanner::TRangePlanner(std::vector<double> costs, int instances, int firstPage)
    : FCosts(std::move(costs)), FInstances(std::max(1, instances)) {
    for (double& c : FCosts)
        c = std::max(c, 0.0);
    FLeft = std::accumulate(FCosts.begin(), FCosts.end(), 0.0);
    const int pages = int(FCosts.size());
    if (firstPage > 0 && firstPage < pages) {
        FSegments = {{firstPage, pages}, {0, firstPage}};
        FRememberedFirst = true;
        FStarts = {0};
    } else if (pages > 0) {
        FSegments = {{0, pages}};
        FStarts = {0};
    }
}

TPageRange TRangePlanner::Take(TPageRange& segment, double target) {
    TPageRange range{segment.first, segment.first};
    double cost = 0;
    // At least one page; then as long as the next page brings the range closer to target.
    do {
        cost += FCosts[std::size_t(range.last)];
        ++range.last;
    } while (range.last < segment.last && cost + FCosts[std::size_t(range.last)] / 2 <= target);
    segment.first = range.last;
    FLeft -= cost;
    return range;
}

std::optional<TPageRange> TRangePlanner::Next() {
    std::lock_guard lock(FMutex);
    if (FSegments.empty())
        return std::nullopt;
    // The first range from the document's start is one page, so that the first page is
    // there as soon as it can be; then shares of what is left.
    const bool fresh =
        std::find(FStarts.begin(), FStarts.end(), FSegments.front().first) != FStarts.end();
    const double target = fresh ? 0.0 : std::max(FLeft, 0.0) * ShareOfLeft / FInstances;
    std::erase(FStarts, FSegments.front().first);
    TPageRange range = Take(FSegments.front(), target);
    if (FSegments.front().Count() == 0)
        FSegments.erase(FSegments.begin());
    // After the remembered page's range, the document from its start.
    else if (FRememberedFirst)
        std::swap(FSegments.front(), FSegments.back());
    FRememberedFirst = false;
    return range;
}

void TRangePlanner::SetInstances(int instances) {
    std::lock_guard lock(FMutex);
    FInstances = std::max(1, instances);
}

bool TRangePlanner::PagesLeft() {
    std::lock_guard lock(FMutex);
    return !FSegments.empty();
}

} // namespace dsc
