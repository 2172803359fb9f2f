/*
 * Formats printf-style messages into syslog at notice level, opening the log once, before the
 * first message is written.
 */
#include "oslog/os-log.h"

#include <cstdarg>
#include <mutex>
#include <syslog.h>

extern "C" void orq_os_log_write(os_log_t, const char* format, ...) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog(nullptr, LOG_PID | LOG_PERROR, LOG_DAEMON); });
  va_list args;
  va_start(args, format);
  vsyslog(LOG_NOTICE, format, args);
  va_end(args);
}
