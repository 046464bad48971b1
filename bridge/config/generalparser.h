// Reader and writer of configuration files (".cfg"): an ordered list of keyed
// nodes whose value kinds are recognised from their form. It knows no key
// names; the parameter page gives them meaning.
//
// The file is written back as it was read: comment lines, lines it does not
// recognise, byte-order mark and line ends stay as they stand. Only the line
// of a node that was given a new value takes the written form "KEY = value".
//
// File access is serialised process-wide: one lock for every read, one for
// every write, shared by all parsers. The node list itself belongs to one
// thread at a time.
#pragma once

#include "bridge/config/parsernode.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class GeneralParser
{
public:
    GeneralParser();
    GeneralParser(const GeneralParser &) = default;
    GeneralParser &operator=(const GeneralParser &) = default;
    virtual ~GeneralParser();

    // Empties the node list and parses the file. False when the file cannot be
    // opened or a read error stops it (reported on standard output).
    bool Read_CfgFile(const std::string &path);

    // Value of the first node with the key. Text: only a quoted string. Bytes:
    // only a hex byte list. Number: any kind (0 for strings and byte lists).
    // False for an empty key, an absent key or a value of another kind.
    bool Extract_KeyValue(const std::string &key, std::string &text) const;
    bool Extract_KeyValue(const std::string &key, std::vector<std::uint8_t> &bytes) const;
    bool Extract_KeyValue(const std::string &key, std::int64_t *number) const;

    // Change the value of the first node with the key; never add a node. Text:
    // only a quoted string, and never a text with a line break (it would split
    // the line on writing). Number: a hex, decimal or boolean value. A value
    // equal to the stored one leaves the node's line as it was read.
    bool Set_ParserNode(const std::string &key, const std::string &text);
    bool Set_ParserNode(const std::string &key, std::int64_t number);

    // Writes the file read last, with the lines of changed nodes in the
    // written form, replacing the file's content as a whole: a failure in
    // between leaves the old file in place. 0 on success, -1 when the file
    // cannot be written.
    int Write_CfgFile(const std::string &path) const;

    // The parsing and the text to write without file access (Read_CfgFile and
    // Write_CfgFile use them; no lock is taken). Read_CfgStream lets a read
    // error of the stream escape as std::ios_base::failure.
    void Read_CfgStream(std::istream &in);
    std::string Cfg_Text() const;

    const std::vector<ParserNode> &nodes() const { return m_nodes; }

private:
    static constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

    // A stretch of the file as read, with its line ends: either the line of
    // the node with that index, or lines that are kept as they stand.
    struct SourcePiece {
        std::string text;
        std::size_t node = kNoNode;
    };

    void clear();
    const ParserNode *find_node(const std::string &key) const;
    ParserNode *find_node(const std::string &key);

    std::vector<ParserNode> m_nodes;
    std::vector<SourcePiece> m_layout; // the whole file, in order
    bool m_bom = false;                // the file began with a UTF-8 byte-order mark
};
