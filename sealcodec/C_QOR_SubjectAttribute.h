// Value of the subject directory attributes extension (2.5.29.9): attributes of an identifier and
// a text in the system code page.
#pragma once

#include "sealcodec/QOR_Types.h"

// One attribute: the type as twelve arcs (-1 where there is no arc) and a NUL-terminated text.
struct attribOfsubject_struct {
    long type[12];
    char* value;
};

constexpr int QOR_SUBJECTATTR_MAX = 32;
constexpr int QOR_SUBJECTATTR_TEXT_MAX = 511;  // bytes of a decoded text

// SubjectDirectoryAttributes ::= SEQUENCE OF Attribute { type OID, values SET OF ANY }
class SEALCODEC_API C_QOR_SubjectAttribute {
public:
    C_QOR_SubjectAttribute();
    C_QOR_SubjectAttribute(const C_QOR_SubjectAttribute& other);
    C_QOR_SubjectAttribute& operator=(const C_QOR_SubjectAttribute& other);
    virtual ~C_QOR_SubjectAttribute();

    long AddAttrib(attribOfsubject_struct* attrib);
    attribOfsubject_struct* GetAttrib(long index);
    long GetAttribCount();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();

    int32_t count;
    attribOfsubject_struct* attribs[QOR_SUBJECTATTR_MAX];
};
