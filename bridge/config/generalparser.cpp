#include "bridge/config/generalparser.h"

#include "bridge/config/atomicfile.h"
#include "bridge/config/cfgsyntax.h"
#include "common/fileio.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace
{

std::mutex &read_lock()
{
    static std::mutex m;
    return m;
}

std::mutex &write_lock()
{
    static std::mutex m;
    return m;
}

constexpr char kByteOrderMark[] = "\xef\xbb\xbf";
constexpr std::size_t kByteOrderMarkLength = 3;

// One line as it stands in the file, with its line end; false at the end of
// the input.
bool read_raw_line(std::streambuf *sb, std::string *raw)
{
    raw->clear();
    for (;;) {
        int c = sb->sbumpc();
        if (c == std::char_traits<char>::eof())
            return !raw->empty();
        raw->push_back(static_cast<char>(c));
        if (c == '\n')
            return true;
    }
}

// Where the line end of a raw line starts. Files written on the station's
// original platform end their lines with a carriage return and a line feed;
// carriage returns at the end of a line are not part of it.
std::size_t content_end(const std::string &raw)
{
    std::size_t end = raw.size();
    if (end > 0 && raw[end - 1] == '\n')
        --end;
    while (end > 0 && raw[end - 1] == '\r')
        --end;
    return end;
}

void print_stream_error(const char *prefix, const std::string &text, const std::error_code &code)
{
    std::cout << prefix << text << std::endl
              << "Error Code: " << code.category().name() << ":" << code.value() << std::endl;
}

} // namespace

GeneralParser::GeneralParser() = default;

GeneralParser::~GeneralParser() = default;

void GeneralParser::Read_CfgStream(std::istream &in)
{
    clear();
    std::streambuf *sb = in.rdbuf();
    if (!sb)
        return;
    std::vector<std::string> pending;
    std::string raw;
    bool first = true;
    while (read_raw_line(sb, &raw)) {
        // A byte-order mark (editors on the station's original platform write
        // one) is not part of the first line; it is written back in front of it.
        std::size_t begin = 0;
        if (first && raw.compare(0, kByteOrderMarkLength, kByteOrderMark) == 0) {
            m_bom = true;
            begin = kByteOrderMarkLength;
        }
        first = false;
        const std::size_t end = std::max(begin, content_end(raw));

        std::size_t stored = kNoNode;
        if (end - begin > cfgsyntax::kMaxLineLength) {
            // Too long to be a line of ours: ignored like a key line without
            // a value, and kept in the file.
            pending.clear();
        } else {
            const std::string line = raw.substr(begin, end - begin);
            cfgsyntax::Line parts = cfgsyntax::split_line(line);
            switch (parts.kind) {
            case cfgsyntax::LineKind::Comment:
                pending.push_back(line);
                break;
            case cfgsyntax::LineKind::OnlyEquals:
                break;
            case cfgsyntax::LineKind::NoValue:
                pending.clear();
                break;
            case cfgsyntax::LineKind::KeyValue: {
                ParserNode node;
                if (cfgsyntax::parse_value(parts.value, &node)) {
                    node.key = std::move(parts.key);
                    node.comments = std::move(pending);
                    stored = m_nodes.size();
                    m_nodes.push_back(std::move(node));
                }
                pending.clear();
                break;
            }
            }
        }
        if (stored != kNoNode)
            m_layout.push_back(SourcePiece{raw, stored});
        else if (!m_layout.empty() && m_layout.back().node == kNoNode)
            m_layout.back().text += raw;
        else
            m_layout.push_back(SourcePiece{raw, kNoNode});
    }
}

void GeneralParser::clear()
{
    m_nodes.clear();
    m_layout.clear();
    m_bom = false;
}

bool GeneralParser::Read_CfgFile(const std::string &path)
{
    std::lock_guard<std::mutex> guard(read_lock());
    clear();
    // Binary: the line ends are the parser's to read and to keep (CRLF on
    // Windows text mode would come back as LF, and 0x1A would end the file).
    std::ifstream in(fileio::path(path), std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        std::cout << "GeneralParser Error: "
                  << "Open cfg file failed." << std::endl;
        return false;
    }
    try {
        Read_CfgStream(in);
    } catch (const std::ios_base::failure &e) {
        clear();
        print_stream_error("GeneralParser Error: ", e.what(), e.code());
        return false;
    } catch (const std::exception &e) {
        clear();
        print_stream_error("GeneralParser Error: ", e.what(), std::make_error_code(std::errc::io_error));
        return false;
    }
    return true;
}

std::string GeneralParser::Cfg_Text() const
{
    std::string out;
    for (std::size_t i = 0; i < m_layout.size(); ++i) {
        const SourcePiece &piece = m_layout[i];
        if (piece.node == kNoNode || !m_nodes[piece.node].changed) {
            out += piece.text;
            continue;
        }
        // A node given a new value: its line in the written form, behind the
        // byte-order mark that began the file and before the line's own end.
        const std::string line = cfgsyntax::written_line(m_nodes[piece.node]);
        if (i == 0 && m_bom)
            out += kByteOrderMark;
        // A key that begins with the mark's bytes (behind blanks, in a file
        // without the mark) would be read back as the mark and lose them at
        // the start of the file: a blank in front keeps them in the key.
        else if (i == 0 && line.compare(0, kByteOrderMarkLength, kByteOrderMark) == 0)
            out += ' ';
        out += line;
        out.append(piece.text, content_end(piece.text), std::string::npos);
    }
    return out;
}

int GeneralParser::Write_CfgFile(const std::string &path) const
{
    std::lock_guard<std::mutex> guard(write_lock());
    try {
        std::error_code error;
        switch (replace_file_content(path, Cfg_Text(), &error)) {
        case ReplaceResult::Ok:
            return 0;
        case ReplaceResult::OpenFailed:
            return -1;
        case ReplaceResult::WriteFailed:
            print_stream_error("Error Message: ", error.message(), error);
            return -1;
        }
    } catch (const std::exception &e) {
        print_stream_error("Error Message: ", e.what(), std::make_error_code(std::errc::not_enough_memory));
    }
    return -1;
}

const ParserNode *GeneralParser::find_node(const std::string &key) const
{
    if (key.empty())
        return nullptr;
    for (const ParserNode &node : m_nodes) {
        if (node.key == key)
            return &node;
    }
    return nullptr;
}

ParserNode *GeneralParser::find_node(const std::string &key)
{
    return const_cast<ParserNode *>(static_cast<const GeneralParser *>(this)->find_node(key));
}

bool GeneralParser::Extract_KeyValue(const std::string &key, std::string &text) const
{
    text.clear();
    const ParserNode *node = find_node(key);
    if (!node || node->type != kValueString)
        return false;
    text = node->text;
    return true;
}

bool GeneralParser::Extract_KeyValue(const std::string &key, std::vector<std::uint8_t> &bytes) const
{
    bytes.clear();
    const ParserNode *node = find_node(key);
    if (!node || node->type != kValueBytes)
        return false;
    bytes = node->bytes;
    return true;
}

bool GeneralParser::Extract_KeyValue(const std::string &key, std::int64_t *number) const
{
    if (!number)
        return false;
    const ParserNode *node = find_node(key);
    if (!node)
        return false;
    *number = node->number;
    return true;
}

bool GeneralParser::Set_ParserNode(const std::string &key, const std::string &text)
{
    ParserNode *node = find_node(key);
    if (!node || node->type != kValueString)
        return false;
    if (text.find_first_of("\r\n") != std::string::npos)
        return false;
    if (node->text != text) {
        node->text = text;
        node->changed = true;
    }
    return true;
}

bool GeneralParser::Set_ParserNode(const std::string &key, std::int64_t number)
{
    ParserNode *node = find_node(key);
    if (!node || (node->type != kValueHex && node->type != kValueDecimal && node->type != kValueBool))
        return false;
    if (node->number != number) {
        node->number = number;
        node->changed = true;
    }
    return true;
}
