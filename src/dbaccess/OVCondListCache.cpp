// Condition lists: the run cache of what is known about each record number.
#include "dbaccess/OVCondList.hpp"

#include <algorithm>
#include <new>

namespace ostrolen {

// ---------------------------------------------------------------------------------------------
// Membership cache

void TOVCondList::ClearCache() {
    FCache.clear();
    // The storage is kept for the next round unless it grew very large.
    if (FCache.capacity() > (1u << 20)) FCache.shrink_to_fit();
}

bool TOVCondList::IsInCache(int aRecNO, int& aCachePos) const {
    // The first run that ends after the record.
    const auto it =
        std::upper_bound(FCache.begin(), FCache.end(), aRecNO, [](int r, const TCondListCacheRec& e) {
            return static_cast<std::int64_t>(r) < static_cast<std::int64_t>(e.RecNO) + (e.Count & bltMask);
        });
    aCachePos = static_cast<int>(it - FCache.begin());
    return it != FCache.end() && it->RecNO <= aRecNO;
}

namespace {
std::int64_t EndOf(const TCondListCacheRec& r) {
    return static_cast<std::int64_t>(r.RecNO) + (r.Count & bltMask);
}
TCondListCacheRec MakeRun(std::int64_t aFrom, std::int64_t aTo, bool aSelected) {
    TCondListCacheRec r;
    r.RecNO = static_cast<std::int32_t>(aFrom);
    r.Count = static_cast<std::uint32_t>(aTo - aFrom) | (aSelected ? bltFlag : 0u);
    return r;
}
bool FlagOf(const TCondListCacheRec& r) {
    return (r.Count & bltFlag) != 0;
}
// Runs of the other flag lose their records aFrom … aTo - 1: what was learned last holds.
void CutOther(std::vector<TCondListCacheRec>& c, std::int64_t aFrom, std::int64_t aTo, bool aSelected) {
    const auto lo = std::upper_bound(c.begin(), c.end(), aFrom,
                                     [](std::int64_t v, const TCondListCacheRec& r) { return v < EndOf(r); });
    auto hi = lo;
    std::vector<TCondListCacheRec> keep;
    bool cut = false;
    for (; hi != c.end() && hi->RecNO < aTo; ++hi) {
        if (FlagOf(*hi) == aSelected) {
            keep.push_back(*hi);
            continue;
        }
        cut = true;
        if (hi->RecNO < aFrom) keep.push_back(MakeRun(hi->RecNO, aFrom, !aSelected));
        if (EndOf(*hi) > aTo) keep.push_back(MakeRun(aTo, EndOf(*hi), !aSelected));
    }
    if (!cut) return;
    const auto at = c.erase(lo, hi);
    c.insert(at, keep.begin(), keep.end());
}
} // namespace

void TOVCondList::AddToCache(int aIndex, int aRecNO, int aCount, bool aSelected) {
    if (aCount <= 0) return;
    (void)aIndex; // the run's own records decide where it goes
    try {
        const std::int64_t s = aRecNO, e = s + aCount;
        CutOther(FCache, s, e, aSelected);
        int i = 0;
        IsInCache(aRecNO, i);
        const int n = CacheSize();
        // Appended to the run before it.
        if (i > 0 && EndOf(FCache[static_cast<std::size_t>(i - 1)]) == s && CacheFlag(i - 1) == aSelected) {
            ModiCache(i - 1, CacheRecNO(i - 1), CacheCount(i - 1) + aCount, aSelected);
            return;
        }
        if (i < n && CacheFlag(i) == aSelected) {
            const std::int64_t rs = CacheRecNO(i), re = EndOf(FCache[static_cast<std::size_t>(i)]);
            // Prepended to run i.
            if (rs <= e && e <= re) {
                ModiCache(i, aRecNO, aCount, aSelected);
                CheckPrevCache(i, aSelected);
                return;
            }
            // Run i extended.
            if (rs <= s && s <= re) {
                ModiCache(i, CacheRecNO(i), static_cast<int>(e - rs), aSelected);
                CheckNextCache(i, aSelected);
                return;
            }
        }
        // A run of its own; it may still cover runs of its flag after it.
        FCache.insert(FCache.begin() + i, MakeRun(s, e, aSelected));
        ModiCache(i, aRecNO, aCount, aSelected);
        CheckPrevCache(i, aSelected);
    } catch (const std::bad_alloc&) {
        // Without memory the cache just learns nothing.
    }
}

void TOVCondList::ModiCache(int aIndex, int aRecNO, int aCount, bool aSelected) {
    if (aIndex < 0 || aIndex >= CacheSize() || aCount < 0) return;
    const auto at = static_cast<std::size_t>(aIndex);
    std::int64_t from = std::min<std::int64_t>(FCache[at].RecNO, aRecNO);
    std::int64_t to = std::max<std::int64_t>(EndOf(FCache[at]), static_cast<std::int64_t>(aRecNO) + aCount);
    // Following runs it reaches: those of its flag are absorbed, the others cut back.
    std::size_t j = at + 1;
    while (j < FCache.size() && FCache[j].RecNO <= to) {
        if (FlagOf(FCache[j]) == aSelected) {
            to = std::max(to, EndOf(FCache[j]));
        } else if (EndOf(FCache[j]) > to) {
            if (FCache[j].RecNO < to) FCache[j] = MakeRun(to, EndOf(FCache[j]), !aSelected);
            break;
        }
        ++j;
    }
    FCache.erase(FCache.begin() + static_cast<std::ptrdiff_t>(at + 1),
                 FCache.begin() + static_cast<std::ptrdiff_t>(j));
    // Runs before it that a lower start reaches, the same way.
    std::size_t k = at;
    while (k > 0 && EndOf(FCache[k - 1]) >= from) {
        const TCondListCacheRec& p = FCache[k - 1];
        if (FlagOf(p) == aSelected) {
            from = std::min<std::int64_t>(from, p.RecNO);
        } else if (p.RecNO < from) {
            if (EndOf(p) > from) FCache[k - 1] = MakeRun(p.RecNO, from, !aSelected);
            break;
        }
        --k;
    }
    FCache[at] = MakeRun(from, to, aSelected);
    FCache.erase(FCache.begin() + static_cast<std::ptrdiff_t>(k),
                 FCache.begin() + static_cast<std::ptrdiff_t>(at));
}

void TOVCondList::CheckPrevCache(int aIndex, bool aSelected) {
    if (aIndex < 1 || aIndex >= CacheSize()) return;
    const auto at = static_cast<std::size_t>(aIndex);
    const TCondListCacheRec &p = FCache[at - 1], &c = FCache[at];
    if (EndOf(p) < c.RecNO || FlagOf(p) != aSelected || FlagOf(c) != aSelected) return;
    FCache[at - 1] = MakeRun(std::min(p.RecNO, c.RecNO), std::max(EndOf(p), EndOf(c)), aSelected);
    FCache.erase(FCache.begin() + static_cast<std::ptrdiff_t>(at));
}

void TOVCondList::CheckNextCache(int aIndex, bool aSelected) {
    if (aIndex < 0 || aIndex >= CacheSize() - 1) return;
    const auto at = static_cast<std::size_t>(aIndex);
    const TCondListCacheRec &c = FCache[at], &nx = FCache[at + 1];
    if (EndOf(c) < nx.RecNO || FlagOf(c) != aSelected || FlagOf(nx) != aSelected) return;
    FCache[at] = MakeRun(std::min(c.RecNO, nx.RecNO), std::max(EndOf(c), EndOf(nx)), aSelected);
    FCache.erase(FCache.begin() + static_cast<std::ptrdiff_t>(at + 1));
}

std::string TOVCondList::GetCacheDescr() const {
    std::string out;
    for (int i = 0; i < CacheSize(); ++i)
        out += std::to_string(i) + ":\t" + std::to_string(CacheRecNO(i)) + "\t" +
               std::to_string(CacheCount(i)) + "\t" + (CacheFlag(i) ? "Sel" : "Unsel") + "\r\n";
    return out;
}
} // namespace ostrolen
