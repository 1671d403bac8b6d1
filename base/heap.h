// The C library's allocator, as a long-running program with many short
// threads needs it. On glibc these call mallopt(3) and malloc_trim(3); with
// another C library they do nothing.
#pragma once

#include <cstddef>

namespace base::heap {

// LimitArenas: at most `n` allocation arenas. glibc gives a thread that
// allocates while others do an arena of its own (up to eight per core) and
// keeps what was freed in an arena for that arena, so memory that short
// threads allocated and dropped stays resident once per arena. Call it before
// the program starts threads.
void LimitArenas(int n);

// ReleaseFree: hands the whole free pages of every arena back to the system,
// after a burst of work has allocated and dropped much more than it keeps.
// It walks every free block: call it at the end of such a burst, not per
// frame.
void ReleaseFree();

// NoteDropped: `bytes` of transient data were let go (lines an output queue
// wrote or dropped, a batch of records handled). Counted for
// ReleaseAfterBurst. Any thread; one atomic add.
void NoteDropped(size_t bytes);

// ReleaseAfterBurst: ReleaseFree, once at least `threshold` bytes were
// noted dropped since the last release, or once at least a sixteenth of it
// was and nothing more since the previous call (the burst's tail); true when
// it released. Call it where the program is quiet (an idle tick once its
// queues have drained), so pages a burst took go back without a walk of the
// heap after every small write.
//
//   if (queuedBytes() < kQuiet) base::heap::ReleaseAfterBurst(16 << 20);
bool ReleaseAfterBurst(size_t threshold);

}  // namespace base::heap
