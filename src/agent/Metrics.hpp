#pragma once
// The run's figures for Prometheus: with OSTROLEN_METRICS_DIR set, every run writes
// ostrolen_task_<id>.prom there in the text format of the node exporter's textfile collector
// (the metric names and labels are listed in ostrolen-agent(1)). The file is written under a
// temporary name and renamed, so the collector never reads half of it. A directory that cannot
// be written is reported (standard error and an ERROR row of timetable.log); the run's result
// stays what it was.
#include <cstdint>
#include <string>

namespace ostrolen {

class TOstrolenA;

// OSTROLEN_METRICS_DIR; empty: no metrics.
std::string MetricsDirSetting();

// Writes the metrics of the run that is ending: the task of the run, its plan rows (read on
// the agent's main session while it is still connected), the result aECode, the backup at the
// target of each backup row. naz is the run's backup-definition name from the command line.
void WriteRunMetrics(TOstrolenA& agent, const std::string& naz, int32_t aECode);

} // namespace ostrolen
