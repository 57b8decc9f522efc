#pragma once
// Pieces every folder database shares when it rescans: the hand-over of the
// marked entries after a rescan with change reports, and the bound on the
// per-entry log lines of one scan.

#include "core/FileEntry.h"
#include "core/LogDevice.h"

#include <atomic>

// Takes every marked entry out of the table's marks: returns them with the
// marks they had, drops the Deleted ones from the table and sets the others
// back to Unchanged.
template <typename Table> Table takeChanges(Table &table)
{
    Table changed;
    for (auto it = table.begin(); it != table.end();) {
        if (it->state == Unchanged) {
            ++it;
            continue;
        }
        changed.insert(it.key(), *it);
        if (it->state == Deleted) {
            it = table.erase(it);
        } else {
            it->state = Unchanged;
            ++it;
        }
    }
    return changed;
}

// The start of a rescan: every entry of the table (every Unchanged one, when
// onlyUnchanged) counts as deleted until the walk finds it again.
template <typename Table> void markDeleted(Table &table, bool onlyUnchanged)
{
    for (auto &e : table) {
        if (!onlyUnchanged || e.state == Unchanged)
            e.state = Deleted;
    }
}

// Per-entry log lines of one scan. A scan of a large tree that finds many
// changes (a first pass against an empty baseline, an exclusion that hides a
// whole build tree) would otherwise write one line per entry, every rescan,
// and spend more time logging than scanning; past the budget the lines are
// only counted, and one summary line follows when the budget goes out of scope.
// The threads of one scan share its budget.
class LogLineBudget
{
public:
    static constexpr int Lines = 1000;

    // what names the lines in the summary ("marked entry"), or nothing.
    explicit LogLineBudget(const char *what = nullptr) : what(what) {}
    LogLineBudget(const LogLineBudget &) = delete;
    LogLineBudget &operator=(const LogLineBudget &) = delete;
    ~LogLineBudget()
    {
        const int n = skipped.load();
        if (n == 0)
            return;
        if (what)
            LOG_DEBUG << n << "more" << what << "lines not logged";
        else
            LOG_DEBUG << n << "more lines not logged";
    }

    bool take()
    {
        if (left.fetch_sub(1, std::memory_order_relaxed) > 0)
            return true;
        skipped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

private:
    const char *what;
    std::atomic<int> left{Lines};
    std::atomic<int> skipped{0};
};
