// stdStringStream: a text buffer and a text stream open for reading and writing, whose exception
// mask raises on every stream state (bad, end of file, failure). Part of the control's utility set.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

class stdStringStream {
public:
    stdStringStream() { m_Stream.exceptions(std::ios::badbit | std::ios::eofbit | std::ios::failbit); }
    virtual ~stdStringStream() = default;

    std::int32_t m_nValue = 0;
    std::string m_strText;
    std::stringstream m_Stream{std::ios::in | std::ios::out};
};
