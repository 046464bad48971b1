// Forwards every log line to Qt's message handler, as a debug message with no
// file, line 0, no function and the category "default".
#pragma once

namespace qtlog
{

// Installs the forwarding hook of the log. Safe to call more than once.
void install_forwarding();

// The message handler the programs install: it prints Qt's own messages to
// standard error and lets forwarded log lines through silently, since the
// log already wrote them to its debugger channel.
void install_program_message_handler();

} // namespace qtlog
