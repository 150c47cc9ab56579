// Merging of two subscription updates ("OPCSTMFORMATDATATIME" streams with
// transaction 0) of one group into one stream that decodes to the same item
// cache as the two decoded one after the other: for each item the latest
// record (value, quality, timestamp), the items in the order they first
// changed. What waits for a client that does not dispatch, or for a delivery
// that has not returned, stays one stream per group instead of one per
// update.
//
// Each stream is read in the layout it decides, or in the connection's
// fallback (layouts, which learns from them as the decoder's does), and the
// result is written in the layout the newer one was read in. It is written
// afresh: the group header (hClientGroup and hrStatus
// of the newer stream, transaction 0), the item headers, then each value
// record in the layout the parser reads: a string with its length and
// terminator, a rebuildable array with a one-dimensional descriptor, and a
// value that cannot be rebuilt as its image (with an empty descriptor for an
// array), so that it parses as unrebuildable again.
//
// Ownership: *merged is a new PostedStream the caller frees.
// Threading: pure; any thread (the advise sink merges on COM's thread).
#pragma once
#include "notify/Notices.h"
#include "notify/StreamLayout.h"

namespace talvorn {

enum class MergeOutcome {
    Merged,       // *merged holds both
    KeepOlder,    // the newer stream does not parse: decoding it changes nothing
    KeepNewer,    // the older stream does not parse
    OutOfMemory,  // nothing was made
};

MergeOutcome MergeDataStreams(const PostedStream& older, const PostedStream& newer, StreamLayoutMemory* layouts,
                              PostedStream** merged);

}  // namespace talvorn
