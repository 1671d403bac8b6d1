// The size caps of the project files read whole, in one table beside the
// file names (layout.h).
//
// A project may come from anyone, and a sparse file claims gigabytes while
// costing no disk. Each file below is read (or decoded whole while it
// streams) only up to its cap: one past it is refused by the size its
// descriptor reports, before a byte is read, with "too large: <file> (<size>
// bytes; limit <cap>)" where its reader reports that it cannot read the
// file, and with the same outcome. Each cap lies far above any real file of
// its kind (the benchmarks' largest project holds a story graph under 2 MiB
// and a signal log of about 65 MB).
//
// The line logs are read a bounded line at a time and never held whole, but
// a reader still goes through them to their end: a sparse log of terabytes
// would hold a command or a request for hours. So they have caps too, by the
// same rule and with the same message, far above what years of a busy
// project write. A log past its cap is not appended to either, nor is a
// record that would take a log past its cap (with the same message, naming
// the size the log would have reached): no reader could read that record
// back, nor any other of the log. A log that ends exactly at its cap is read.
#pragma once

#include <cstdint>

namespace vesk::project {

inline constexpr int64_t kMaxStoryGraphBytes = int64_t{64} << 20;  // story/story.json
// The graph cache is the graph written indented: a few times its size.
inline constexpr int64_t kMaxGraphCacheBytes = int64_t{256} << 20;
inline constexpr int64_t kMaxFeedbackIndexBytes = int64_t{512} << 20;  // indexes/feedback-state.json
inline constexpr int64_t kMaxRunRecordBytes = int64_t{16} << 20;       // one metadata/analysis/<id>.json
inline constexpr int64_t kMaxDaemonLockBytes = int64_t{64} << 10;      // one line: pid and start time
// The screenplay is read a line at a time and never held whole, but every
// analysis reads it to its end, twice over (its digest, then the rules); a
// feature film's text.fountain is a few hundred KiB.
inline constexpr int64_t kMaxScreenplayBytes = int64_t{64} << 20;  // text.fountain

inline constexpr int64_t kMaxSignalLogBytes = int64_t{4} << 30;      // metadata/signals.jsonl
inline constexpr int64_t kMaxStoryStateLogBytes = int64_t{4} << 30;  // metadata/story-state.jsonl
// The event log is written by the external tool and grows with every sync.
inline constexpr int64_t kMaxEventLogBytes = int64_t{16} << 30;  // metadata/events.jsonl

}  // namespace vesk::project
