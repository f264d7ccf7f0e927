#pragma once
// What the benchmark reads of a process it runs, from /proc, and the median it reports.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin::bench {

// CPU seconds the process's threads have run so far, from the scheduler's nanosecond account (the
// task clock): rusage counts ticks, too coarse for a few milliseconds of work.
double cpu_seconds(pid_t pid);
// Resident set size in bytes (VmRSS, or another field of /proc/PID/status such as "RssAnon"), 0 when
// unreadable.
double rss_bytes(pid_t pid, const std::string& field = "VmRSS");

double median(std::vector<double> values);

}  // namespace tavrin::bench
