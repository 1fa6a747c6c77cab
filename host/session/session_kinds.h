// The two ways a session runs a driver; openDriverSession() picks one.
#pragma once

#include "session/driver_session.h"

namespace pddll::host {

std::unique_ptr<DriverSession> openLocalSession(const std::string &path, const SessionOptions &options);
std::unique_ptr<DriverSession> openProcessSession(const std::string &path, const SessionOptions &options);

}  // namespace pddll::host
