// The system log of the network worker: lines go to syslog (and to standard
// error, so that a supervising process sees them when no log daemon runs).
#pragma once

struct os_log_s;
using os_log_t = os_log_s*;
#define OS_LOG_DEFAULT static_cast<os_log_t>(nullptr)

extern "C" void orq_os_log_write(os_log_t log, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define os_log(log, ...) orq_os_log_write((log), __VA_ARGS__)
#define os_log_error(log, ...) orq_os_log_write((log), __VA_ARGS__)
