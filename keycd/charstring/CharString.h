// The text-making class of certbrowser: CharBuffer with hexadecimal and plain views, base
// conversions, error texts, lists, printf-style formatting and the keyless scrambling of short
// texts. Exported with every member public, like CharBuffer.
#pragma once

#include <cstdarg>

#include "keycd/charstring/CharBuffer.h"
#include "vort/win/Time.h"

class CHARBUFFER_API CharString : public CharBuffer {
public:
    int m_nEndFlag;  // the list end marker of ToLongString, 0

    CharString();
    CharString(const CharString& other);
    CharString(const char* text);
    CharString(const CharBuffer& other);
    ~CharString() override;
    CharString& operator=(const CharString& other);
    CharString& operator=(const char* text);

    // Hexadecimal view: each byte "%02X" (or "0x%02X"), separated by the separator and a space;
    // with a title: title + ": [" + bytes + "]"; always followed by ", <count>字节".
    char* ToHexString(const unsigned char* bytes, int len, bool prefix0x, char separator, const char* title = nullptr);

    // Plain views.
    char* ToString(long number);
    char* ToString(const char* title, const unsigned char* bytes, int len);  // the bytes as they are
    char* BoolToString(bool value);
    char* TimeToString(const SYSTEMTIME& time);
    char* GetFormat(int mode);  // each byte of the object: 0 "0x%02X ", 1 "%02X ", 2 "%02X"

    // Numbers.
    static double ToDouble(double value, int digits);
    char* DoubleToString(double value, int digits);
    static double StringToDouble(const char* text);
    static char HexToChar(int value);   // 0..15 -> '0'..'9', 'A'..'F'; 0 outside
    static int HexToChar2(char digit);  // '0'..'9', 'a'..'f', 'A'..'F' -> 0..15; -1 otherwise
    // A text in base 16, 8 or 2 to decimal text, and back. An empty text, a byte that is not a
    // digit of the base (a "0x" prefix is allowed in base 16) or a value past 64 bits gives null
    // and an empty object.
    char* HexToAlgorism(const char* text);
    char* EightToAlgorism(const char* text);
    char* BinaryToAlgorism(const char* text);
    char* AlgorismToHex(const char* text);
    char* AlgorismToEight(const char* text);
    char* AlgorismToBinary(const char* text);
    char* Digit2Text(unsigned char byte);                         // two hexadecimal characters
    char* BinaryToText(const unsigned char* bytes, int len);      // upper-case hexadecimal
    char* BinaryToText2(const unsigned char* bytes, int len);     // lower-case hexadecimal
    static void bigendian(const unsigned char* in, int len, unsigned char* out);  // reversed copy

    // "错误代码=[" + code + "]，错误信息=[" + text + "]"; the message part only with a text; a
    // second code follows the first after a comma.
    char* ToErrorString(long code, const char* text = nullptr);
    char* ToErrorString(long code, long code2, const char* text = nullptr);

    // Lists: numbers joined up to the end marker, texts joined up to a null, a character then
    // the line-end text count times.
    char* ToLongString(long first, ...);
    char* ToMoreString(const char* first, ...);
    char* AppendBuffer2(char c, int count);

    // printf-style: the text is measured first and must fit the given size (or the format
    // length) with its terminator: 0, or -6002 when it does not fit or the format is empty,
    // -6013 when an exception interrupts; on an error the object is left empty.
    int ToFormatString(int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int ToFormatString(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int ToFormatStringV(int size, const char* format, va_list args);
    // The formatted text in a message box: its button, or -6002 / -6013 as above.
    int MessageBoxPrintf(const char* caption, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int MessageBoxPrintf(HWND owner, UINT icon, const char* caption, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    // Keyless scrambling: byte i + (i + 5), and back.
    char* strEnc(const char* text);
    char* strDec(const char* text);

private:
    char* FromBase(const char* text, int base);
    char* ToBase(const char* text, int base);
    char* Hex(const unsigned char* bytes, int len, const char* digitFormat);
};
