// What happens on a fault that nothing handles: a description and a stack trace on standard
// error, then exit status 2.
#pragma once

namespace runtime {

// Installs the handlers for uncaught exceptions (std::terminate) and for fatal signals.
void installFatalHandlers();

}  // namespace runtime
