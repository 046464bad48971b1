#include "bridge/config/generalparser.h"

#include "bridge/config/atomicfile.h"
#include "bridge/config/cfgsyntax.h"

#include <fstream>
#include <iostream>
#include <locale>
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

std::locale environment_ctype_locale()
{
    try {
        return std::locale(std::locale::classic(), std::locale(""), std::locale::ctype);
    } catch (const std::runtime_error &) {
        // The environment names a locale the system does not have.
        return std::locale::classic();
    }
}

void set_process_locale()
{
    static std::mutex m;
    static const std::locale wanted = environment_ctype_locale();
    std::lock_guard<std::mutex> guard(m);
    // Setting it again while other threads format text is not safe in the C
    // library, and changes nothing when it is already in place.
    if (std::locale() != wanted)
        std::locale::global(wanted);
}

// One line without its end; false at the end of the input. Files written on
// the station's original platform end their lines with a carriage return and a
// line feed; carriage returns at the end of a line are not part of it. Characters past
// cfgsyntax::kMaxLineLength are consumed and dropped, and *too_long is set.
bool read_line(std::streambuf *sb, std::string *line, bool *too_long)
{
    line->clear();
    *too_long = false;
    bool any = false;
    for (;;) {
        int c = sb->sbumpc();
        if (c == std::char_traits<char>::eof())
            break;
        any = true;
        if (c == '\n')
            break;
        if (line->size() < cfgsyntax::kMaxLineLength)
            line->push_back(static_cast<char>(c));
        else
            *too_long = true;
    }
    while (!line->empty() && line->back() == '\r')
        line->pop_back();
    return any;
}

void print_stream_error(const char *prefix, const std::string &text, const std::error_code &code)
{
    std::cout << prefix << text << std::endl
              << "Error Code: " << code.category().name() << ":" << code.value() << std::endl;
}

} // namespace

GeneralParser::GeneralParser()
{
    set_process_locale();
}

GeneralParser::~GeneralParser() = default;

void GeneralParser::Read_CfgStream(std::istream &in)
{
    m_nodes.clear();
    std::streambuf *sb = in.rdbuf();
    if (!sb)
        return;
    std::vector<std::string> pending;
    std::string line;
    bool too_long = false;
    while (read_line(sb, &line, &too_long)) {
        if (too_long) {
            pending.clear();
            continue;
        }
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
                m_nodes.push_back(std::move(node));
            }
            pending.clear();
            break;
        }
        }
    }
}

bool GeneralParser::Read_CfgFile(const std::string &path)
{
    std::lock_guard<std::mutex> guard(read_lock());
    m_nodes.clear();
    std::ifstream in(path, std::ios::in);
    if (!in.is_open()) {
        std::cout << "GeneralParser Error: "
                  << "Open cfg file failed." << std::endl;
        return false;
    }
    try {
        Read_CfgStream(in);
    } catch (const std::ios_base::failure &e) {
        m_nodes.clear();
        print_stream_error("GeneralParser Error: ", e.what(), e.code());
        return false;
    } catch (const std::exception &e) {
        m_nodes.clear();
        print_stream_error("GeneralParser Error: ", e.what(), std::make_error_code(std::errc::io_error));
        return false;
    }
    return true;
}

std::string GeneralParser::Cfg_Text() const
{
    return cfgsyntax::written_form(m_nodes);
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
    node->text = text;
    return true;
}

bool GeneralParser::Set_ParserNode(const std::string &key, std::int64_t number)
{
    ParserNode *node = find_node(key);
    if (!node || (node->type != kValueHex && node->type != kValueDecimal && node->type != kValueBool))
        return false;
    node->number = number;
    return true;
}
