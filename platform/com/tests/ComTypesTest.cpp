// BSTR, the boundary's text conversions, SAFEARRAY, VARIANT conversions and GUID texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestControlSupport.h"
#include "vort/com/TypeInfo.h"

namespace {

using vort::comtest::Bstr;
using vort::comtest::Var;

// The same BSTR goes through allocation, both forms of reallocation and the free, so each check
// depends on what the step before it left in s.
TEST(BstrTest, LengthPrefixNullAsEmptyAndReallocation) {
    BSTR s = SysAllocString(u"abc");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    uint32_t prefix = 0;
    // A BSTR points at its first character, so the prefix is read from the four bytes just before
    // it. It counts bytes without the terminator: three characters of two bytes give 6.
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u) << "32-bit byte length before the text";
    EXPECT_EQ(s[3], 0) << "terminated";
    // The source s + 1 lies inside the string being replaced, so its characters must be taken over
    // before the old storage goes. Skipping one character of "abc" leaves "bc", and s is updated
    // through its address.
    ASSERT_TRUE(SysReAllocString(&s, s + 1)) << "the new text may come from the old one";
    EXPECT_EQ(std::u16string(s), u"bc");
    ASSERT_TRUE(SysReAllocStringLen(&s, u"xyz", 2));
    EXPECT_EQ(std::u16string(s, SysStringLen(s)), u"xy");
    SysFreeString(s);

    // A null BSTR stands for the empty text: both lengths are 0 and freeing it does nothing.
    // Allocating from a null pointer gives null again, not an empty string.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    // The literal has a NUL in the middle. A length found by scanning would be 1, so the 3 passed
    // in has to be what is stored.
    BSTR embedded = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(embedded), 3u) << "the length, not the terminator, ends a BSTR";
    SysFreeString(embedded);
    // An odd byte count is kept exactly as the byte length, while the character length rounds
    // down: 3 / 2 gives 1.
    BSTR bytes = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    EXPECT_EQ(SysStringLen(bytes), 1u);
    SysFreeString(bytes);
}

// A text allocated without data holds zeros and its terminator, small or as large as a file's
// Base64 (allocated from fresh pages), and after a freed text of other units.
TEST(BstrTest, TextsAllocatedWithoutDataAreZeros) {
    for (const UINT units : {1u, 7u, 4096u, 3u << 20}) {
        BSTR used = SysAllocStringLen(nullptr, units);
        ASSERT_NE(used, nullptr);
        // The block is filled with non-zero units and freed first, so if the allocator hands the
        // same memory out again, an allocation that skipped clearing would show the old text.
        for (UINT i = 0; i < units; ++i) used[i] = u'x';
        SysFreeString(used);
        BSTR s = SysAllocStringLen(nullptr, units);
        ASSERT_NE(s, nullptr) << units;
        EXPECT_EQ(SysStringLen(s), units);
        UINT nonZero = 0;
        // The loop runs to i == units inclusive, because s[units] is the terminator and must be
        // zero as well.
        for (UINT i = 0; i <= units; ++i) nonZero += s[i] != 0 ? 1 : 0;
        EXPECT_EQ(nonZero, 0u) << units << " units";
        SysFreeString(s);
        BSTR bytes = SysAllocStringByteLen(nullptr, units);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(SysStringByteLen(bytes), units);
        const char* b = reinterpret_cast<const char*>(bytes);
        nonZero = 0;
        // Two bytes past the data are checked too, since the terminator is one 16-bit unit even
        // after a byte-counted text. For 7 units this reads bytes 0 to 8.
        for (UINT i = 0; i < units + 2; ++i) nonZero += b[i] != 0 ? 1 : 0;
        EXPECT_EQ(nonZero, 0u) << units << " bytes";
        SysFreeString(bytes);
    }
}

TEST(BstrTest, ChineseSurvivesTheCodePageAndUnmappableBecomesDefault) {
    // The expected bytes hold only while the ANSI code page is GBK, where each of these two
    // characters takes two bytes.
    Bstr chinese(u"中文");
    std::string gbk = vort::com::AnsiFromBstr(chinese.get());
    EXPECT_EQ(gbk, "\xD6\xD0\xCE\xC4");
    Bstr back;
    *back.out() = vort::com::BstrFromAnsi(gbk.c_str());
    EXPECT_EQ(back.text(), u"中文");

    Bstr mixed(u"a한b");  // Hangul is outside GBK
    EXPECT_EQ(vort::com::AnsiFromBstr(mixed.get()), "a?b");
    Bstr empty;
    *empty.out() = vort::com::BstrFromAnsi("");
    EXPECT_NE(empty.get(), nullptr) << "an empty text is a real, empty BSTR";
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
    // The two directions differ for nothing: a null BSTR becomes an empty string, while an empty
    // string becomes a BSTR that is not null.
    EXPECT_EQ(vort::com::AnsiFromBstr(nullptr), "");
    Bstr utf8;
    *utf8.out() = vort::com::BstrFromUtf8("\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(utf8.text(), u"中文");
}

// ASCII texts (every character but NUL, and long ones) cross unchanged either way, as the code
// page's own conversion gives them; one character beyond ASCII sends a text through the code page.
TEST(BstrTest, AsciiTextsCrossAsTheCodePageGivesThem) {
    std::string ascii;
    // The loop starts at 1 because the text is later passed as a C string, which a NUL would cut
    // short. It yields 127 characters.
    for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
    std::string longText(3 << 20, 'Q');
    // The only character beyond ASCII comes after 3 << 20 plain ones, so a conversion that judged
    // the text by its beginning would give the wrong result.
    std::string mixed = longText + "\xD6\xD0";  // ends in GBK "中"
    for (const std::string* text : {&ascii, &longText, &mixed}) {
        // The first call has no output buffer and only returns the number of units needed; the
        // second fills a string of that size. The source length is explicit, so no terminator is
        // counted. For mixed, the two GBK bytes become one unit.
        const int n = MultiByteToWideChar(CP_ACP, 0, text->data(), static_cast<int>(text->size()), nullptr, 0);
        std::u16string expected(static_cast<size_t>(n), u'\0');
        MultiByteToWideChar(CP_ACP, 0, text->data(), static_cast<int>(text->size()), expected.data(), n);
        Bstr b;
        *b.out() = vort::com::BstrFromAnsi(text->c_str());
        EXPECT_EQ(b.text(), expected) << text->size();
        EXPECT_EQ(vort::com::AnsiFromBstr(b.get()), *text) << text->size();
        // The GBK bytes at the end of mixed are not valid UTF-8, so the UTF-8 round trip uses
        // longText in its place.
        Bstr u;
        *u.out() = vort::com::BstrFromUtf8(*text == mixed ? longText : *text);
        EXPECT_EQ(vort::com::Utf8FromBstr(u.get()), *text == mixed ? longText : *text) << text->size();
    }
    Bstr chinese(u"abc\u4E2D");
    EXPECT_EQ(vort::com::AnsiFromBstr(chinese.get()), "abc\xD6\xD0");
}

TEST(SafeArrayTest, ByteArraysRoundTripThroughVariants) {
    // The sizes cover an empty array, a single element and a count too large for 16 bits.
    for (ULONG size : {0u, 1u, 70000u}) {
        SCOPED_TRACE(size);
        SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, size);
        ASSERT_NE(psa, nullptr);
        EXPECT_EQ(SafeArrayGetDim(psa), 1u);
        LONG lo = -1, hi = -1;
        ASSERT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
        ASSERT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
        EXPECT_EQ(lo, 0);
        // The upper bound is inclusive, so it is one less than the size: 69999 for 70000 elements
        // and -1 for an empty array.
        EXPECT_EQ(hi, static_cast<LONG>(size) - 1);
        BYTE* data = nullptr;
        ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
        // Multiplying by 7 and keeping the low byte gives a pattern that repeats only after 256
        // elements, so shifted or missing data shows up. Element 37, for example, holds 259 - 256
        // = 3.
        for (ULONG i = 0; i < size; ++i) data[i] = static_cast<BYTE>(i * 7);
        EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED) << "locked while its data is accessed";
        ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);

        // The variant carries the array pointer itself. VariantCopy must therefore build a second
        // array, with another address and the same bytes, or both variants would refer to one
        // array.
        Var v, copy;
        v.vt = VT_ARRAY | VT_UI1;
        v.parray = psa;
        ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
        ASSERT_NE(copy.parray, psa);
        ASSERT_EQ(SafeArrayAccessData(copy.parray, reinterpret_cast<void**>(&data)), S_OK);
        for (ULONG i = 0; i < size; ++i) ASSERT_EQ(data[i], static_cast<BYTE>(i * 7));
        // The lock on the copy is released before the variants go out of scope, because a locked
        // array refuses to be destroyed.
        SafeArrayUnaccessData(copy.parray);
    }
    EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, nullptr), E_INVALIDARG);
    // Dimensions are numbered from 1, so asking this one-dimensional array for dimension 2 is a
    // bad index. With lower bound 5 and two elements, the upper bound is 5 + 2 - 1 = 6.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 5, 2);
    LONG bound = 0;
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &bound), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &bound), S_OK);
    EXPECT_EQ(bound, 6);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr) << "only fixed-size elements";
}

// One row of the conversion table. The source type decides whether number or text is used, and
// expect stays null in rows whose hr is a failure, since no result is compared there.
struct Change {
    VARTYPE from;
    LONG number;           // the source value for numbers and BOOL
    const char16_t* text;  // the source value for BSTR
    VARTYPE to;
    HRESULT hr;
    const char16_t* expect;  // the result as text
    const char* why;
};

// Each successful result is converted once more to a BSTR, so a single text column can check
// results of different types.
TEST(VariantTest, ChangeTypeBetweenTheTypesTheBoundaryUses) {
    const Change cases[] = {
        {VT_I4, 70000, nullptr, VT_I2, DISP_E_OVERFLOW, nullptr, "too large for I2"},
        {VT_I4, -1, nullptr, VT_UI2, DISP_E_OVERFLOW, nullptr, "negative to unsigned"},
        {VT_I4, 65535, nullptr, VT_UI2, S_OK, u"65535", "the largest UI2"},
        {VT_I2, -5, nullptr, VT_I4, S_OK, u"-5", "widening keeps the sign"},
        {VT_I4, -1, nullptr, VT_UINT, DISP_E_OVERFLOW, nullptr, "negative to UINT"},
        {VT_BSTR, 0, u" 42 ", VT_I2, S_OK, u"42", "text with spaces"},
        {VT_BSTR, 0, u"4x", VT_I4, DISP_E_TYPEMISMATCH, nullptr, "not a number"},
        {VT_BSTR, 0, u"中", VT_I4, DISP_E_TYPEMISMATCH, nullptr, "not a number either"},
        {VT_BSTR, 0, u"true", VT_BOOL, S_OK, u"True", "a BOOL from its name"},
        {VT_I4, 2, nullptr, VT_BOOL, S_OK, u"True", "non-zero is true"},
        {VT_BOOL, -1, nullptr, VT_I2, S_OK, u"-1", "true is -1"},
        {VT_EMPTY, 0, nullptr, VT_BSTR, S_OK, u"", "EMPTY is the empty text"},
        {VT_EMPTY, 0, nullptr, VT_I4, S_OK, u"0", "EMPTY is zero"},
        {VT_NULL, 0, nullptr, VT_I4, DISP_E_TYPEMISMATCH, nullptr, "NULL has no number"},
        {VT_NULL, 0, nullptr, VT_BSTR, DISP_E_TYPEMISMATCH, nullptr, "NULL has no text"},
        {VT_UI4, 0, nullptr, VT_BSTR, S_OK, u"0", "a number as text"},
        {VT_I4, 1, nullptr, VT_DISPATCH, DISP_E_TYPEMISMATCH, nullptr, "a number is no object"},
        {VT_I4, 1, nullptr, static_cast<VARTYPE>(VT_ARRAY | VT_UI1), DISP_E_TYPEMISMATCH, nullptr, "nor an array"},
    };
    for (const Change& c : cases) {
        Var src, dst;
        src.vt = c.from;
        // The member written has to fit the type tag: text needs its own BSTR, I2 and BOOL use the
        // 16-bit member, and the rest use the 32-bit one. For EMPTY and NULL the number has no
        // meaning.
        if (c.from == VT_BSTR) src.bstrVal = SysAllocString(c.text);
        else if (c.from == VT_I2 || c.from == VT_BOOL) src.iVal = static_cast<SHORT>(c.number);
        else src.lVal = c.number;
        HRESULT hr = VariantChangeType(&dst, &src, 0, c.to);
        EXPECT_EQ(hr, c.hr) << c.why;
        // A failed conversion must leave the destination EMPTY. There is no value to compare after
        // that, so the row ends here.
        if (FAILED(hr)) {
            EXPECT_EQ(dst.vt, VT_EMPTY) << c.why;
            continue;
        }
        EXPECT_EQ(dst.vt, c.to) << c.why;
        Var text;
        ASSERT_EQ(VariantChangeType(&text, &dst, 0, VT_BSTR), S_OK) << c.why;
        EXPECT_EQ(std::u16string(text.bstrVal, SysStringLen(text.bstrVal)), c.expect) << c.why;
    }
    // In place, and through a reference.
    Var v;
    // Source and destination are the same variant here, so the text has to be read before the
    // number takes its place.
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"12");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.lVal, 12);
    LONG target = 9;
    Var ref, out;
    // A BYREF variant holds the address of the value instead of the value. The conversion reads 9
    // through the pointer and gives a plain I2.
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &target;
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_I2), S_OK);
    EXPECT_EQ(out.iVal, 9);
    // The reference to the local target is dropped by hand once it has been used.
    ref.vt = VT_EMPTY;
}

TEST(GuidTest, TextFormsRoundTripAndBadTextIsRefused) {
    // The text takes 32 hex digits, 4 hyphens and 2 braces, and with the terminator 39 units. The
    // returned count includes the terminator, and a buffer one unit shorter gives 0.
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(CLSID_Widget, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{5A1C0101-7E57-4C71-9011-000000000001}");
    EXPECT_EQ(StringFromGUID2(CLSID_Widget, text, 38), 0);
    CLSID back{};
    ASSERT_EQ(CLSIDFromString(u"{5a1c0101-7e57-4c71-9011-000000000001}", &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(back, CLSID_Widget));
    // In turn: one digit too few, one digit too many, a plus sign where a hyphen belongs, and no
    // braces.
    for (const char16_t* bad : {u"{5A1C0101-7E57-4C71-9011-00000000000}", u"{5A1C0101-7E57-4C71-9011-0000000000012}",
                                u"{5A1C0101+7E57-4C71-9011-000000000001}", u"5A1C0101-7E57-4C71-9011-000000000001"})
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING);
    // StringFromCLSID allocates the text itself, so the caller has to free it with CoTaskMemFree.
    LPOLESTR owned = nullptr;
    ASSERT_EQ(StringFromCLSID(IID_IDispatch, &owned), S_OK);
    EXPECT_EQ(std::u16string(owned), u"{00020400-0000-0000-C000-000000000046}");
    CoTaskMemFree(owned);
    GUID a{}, b{};
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_FALSE(IsEqualGUID(a, b));
    // The version is in the top four bits of Data3, which the shift by 12 isolates.
    EXPECT_EQ(a.Data3 >> 12, 4) << "a random (version 4) GUID";
}

}  // namespace
