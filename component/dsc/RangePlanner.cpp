#include "RangePlanner.h"

#include "component/store/WorkerPool.h"

#include <algorithm>
#include <numeric>

namespace dsc {
namespace {

// Each range is this share of the cost left per instance: small enough that the last
// ranges are short, large enough that the first pages of a range come in order.
constexpr double ShareOfLeft = 0.25;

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

} // namespace dsc
