// The board paths the run's subsystems share, each named once. They are
// board paths: PLAT_Path maps them to the host path of the build.
#pragma once

// The package a run installs, as fetched or found.
inline constexpr char UPDATE_PACKAGE_PATH[] = "/tmp/Program.bin";
// The package's file name in a directory or on a server.
inline constexpr char UPDATE_PACKAGE_NAME[] = "Program.bin";
// The update tool a package carries, extracted for a hand-over or for the
// flash applets.
inline constexpr char UPDATE_TOOL_PATH[] = "/tmp/busybox";
// The progress file other programs read.
inline constexpr char UPDATE_RATE_PATH[] = "/tmp/update_rate.log";
// The download status record.
inline constexpr char UPDATE_STAT_PATH[] = "/tmp/download_stat.log";
// The output of the single-instance check's process count.
inline constexpr char UPDATE_PS_RESULT_PATH[] = "/tmp/psResult";
// The trace log.
inline constexpr char UPDATE_LOG_PATH[] = "/var/log/update.log";
