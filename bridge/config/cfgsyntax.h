// The line and value rules of configuration files, apart from any file access.
//
// A line is a comment (empty, or starting with ';'), a line made only of '='
// characters, a key line without a value, or a key line "KEY = value". A value
// is recognised by five searches tried in a fixed order (quoted text, hex byte
// list, hex number, decimal number, boolean); the first one that finds a match
// anywhere in the value decides its kind.
#pragma once

#include "bridge/config/parsernode.h"

#include <cstddef>
#include <string>
#include <vector>

namespace cfgsyntax
{

// Longest line the reader keeps, in characters without the line end. A longer
// line is consumed and treated as a key line without a value.
constexpr std::size_t kMaxLineLength = 1u << 20;

enum class LineKind {
    Comment,    // kept and attached to the next stored node
    OnlyEquals, // ignored; pending comment lines stay pending
    NoValue,    // ignored together with the pending comment lines
    KeyValue,   // key and value filled
};

struct Line {
    LineKind kind = LineKind::Comment;
    std::string key;   // blanks removed at both ends
    std::string value; // up to a carriage return, blanks removed at both ends
};

Line split_line(const std::string &line);

// The kind of a value text (kValueNone when no search matches).
int value_type(const std::string &value);

// Recognises the value and stores it into the node's type and value fields.
// False, with the node's type kValueNone, when the value is not recognised.
bool parse_value(const std::string &value, ParserNode *node);

// The value as the writer puts it after "KEY = " (no line end).
std::string written_value(const ParserNode &node);

// The written form of a node's line: "KEY = value", without a line end.
std::string written_line(const ParserNode &node);

// Blanks (0x20 only) removed at both ends.
std::string trim_blanks(const std::string &text);

} // namespace cfgsyntax
