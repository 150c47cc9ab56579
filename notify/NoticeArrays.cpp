/*
 * Recycles one set of four SAFEARRAYs, so that a notice with the same element count need not
 * allocate. Take moves the kept set out or builds a new one, and Keep takes a set back after use
 * if its arrays are still as made. Both compare against the feature flags recorded when a set was
 * last built.
 */
#include "notify/NoticeArrays.h"

namespace talvorn {

namespace {

const VARTYPE kSlotTypes[NoticeArrays::kSlots] = {VT_I4, VT_VARIANT, VT_I4, VT_DATE};
const ULONG kSlotSizes[NoticeArrays::kSlots] = {sizeof(LONG), sizeof(VARIANT), sizeof(LONG), sizeof(DATE)};

// Rejects an array that was resized, rebased or left locked; null data passes only for count 0.
bool AsMade(const SAFEARRAY* psa, LONG count, USHORT features, ULONG elementSize) {
    return psa && psa->cDims == 1 && psa->cLocks == 0 && psa->fFeatures == features &&
           psa->cbElements == elementSize && psa->rgsabound[0].lLbound == 0 &&
           psa->rgsabound[0].cElements == static_cast<ULONG>(count) && (psa->pvData || count == 0);
}

}  // namespace

bool NoticeArrays::Take(LONG count, ScopedSafeArray* const (&arrays)[kSlots]) {
    bool kept = Holds() && m_count == count;
    for (int s = 0; s < kSlots && kept; ++s)
        kept = AsMade(m_arrays[s].get(), count, m_features[s], kSlotSizes[s]);
    if (kept) {
        // Reused arrays still hold their previous elements.
        for (int s = 0; s < kSlots; ++s) arrays[s]->reset(m_arrays[s].release());
        return true;
    }
    for (ScopedSafeArray& stale : m_arrays) stale.reset();
    for (int s = 0; s < kSlots; ++s) {
        arrays[s]->reset(SafeArrayCreateVector(kSlotTypes[s], 0, static_cast<ULONG>(count)));
        if (!arrays[s]->get()) {
            for (ScopedSafeArray* made : arrays) made->reset();
            return false;
        }
        m_features[s] = arrays[s]->get()->fFeatures;
    }
    m_count = count;
    return true;
}

void NoticeArrays::Keep(ScopedSafeArray* const (&arrays)[kSlots]) {
    bool keep = !Holds();
    // If Take(5) is followed by Take(3), the set of 5 fails here and is freed.
    for (int s = 0; s < kSlots && keep; ++s) keep = AsMade(arrays[s]->get(), m_count, m_features[s], kSlotSizes[s]);
    for (int s = 0; s < kSlots; ++s) {
        if (keep)
            m_arrays[s].reset(arrays[s]->release());
        else
            arrays[s]->reset();
    }
}

}  // namespace talvorn
