// Lock annotations in declarations, as documentation and, under clang's
// -Wthread-safety with annotated mutexes, as checks.
#pragma once

#if defined(__clang__)
#define SINK_GUARDED_BY(x) __attribute__((guarded_by(x)))
#else
#define SINK_GUARDED_BY(x)
#endif
