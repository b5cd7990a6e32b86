#pragma once
// The parsers report what they skip through the logger; the harnesses keep a
// logger whose console is /dev/null so reports cost little and say nothing.

#include <fcntl.h>

#include <memory>

#include "config/settings.h"
#include "log/log.h"

inline void quietLogger() {
  agent::config::settings().PlainOutput = true;
  agent::config::settings().Mode = "prod";
  agent::log::SetConsoleFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  agent::log::SetLogger(std::make_unique<agent::log::AppLogger>("prod", "fuzz", 0, 0, true));
  agent::log::InstallErrorHandlerState("fuzz", "prod");
}
