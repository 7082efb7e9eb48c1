// Values of the name constraints extension (2.5.29.30): one GeneralSubtree (C_QOR_NameSubTree)
// and the permitted and excluded lists of ready GeneralSubtree DER (C_QOR_NameConst).
#pragma once

#include "sealcodec/QOR_Types.h"

// GeneralSubtree ::= SEQUENCE { base GeneralName, minimum [0] DEFAULT 0, maximum [1] OPTIONAL }
struct generalsubtree_struct {
    buffer_struct* base;  // DER of a GeneralName
    long minimum;         // 0 by default
    long maximum;         // -1 when absent
};

class SEALCODEC_API C_QOR_NameSubTree {
public:
    C_QOR_NameSubTree();
    C_QOR_NameSubTree(const C_QOR_NameSubTree& other);
    C_QOR_NameSubTree& operator=(const C_QOR_NameSubTree& other);
    virtual ~C_QOR_NameSubTree();

    long SetNameSubTreeInfo(generalsubtree_struct* info);
    generalsubtree_struct* GetNameSubTreeInfo();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    generalsubtree_struct* subtree;
};

constexpr int QOR_NAMECONST_MAX = 16;

class SEALCODEC_API C_QOR_NameConst {
public:
    C_QOR_NameConst();
    C_QOR_NameConst(const C_QOR_NameConst& other);
    C_QOR_NameConst& operator=(const C_QOR_NameConst& other);
    virtual ~C_QOR_NameConst();

    long AddPermitSubTree(buffer_struct* subtree);  // the DER of one GeneralSubtree
    long AddExcludSubTree(buffer_struct* subtree);
    buffer_struct* GetPermitSubTree(long index);
    buffer_struct* GetExcludSubTree(long index);
    long GetPermitSubTreeCount();
    long GetExcludSubTreeCount();

    long Encode(unsigned char* out);
    long Decode(long len, unsigned char* der);

private:
    void Clear();
    void CopyFrom(const C_QOR_NameConst& other);

    int32_t permittedCount;
    int32_t excludedCount;
    buffer_struct* permitted[QOR_NAMECONST_MAX];
    buffer_struct* excluded[QOR_NAMECONST_MAX];
};

// Creation and release of a general subtree record (minimum 0, maximum -1).
SEALCODEC_API generalsubtree_struct* GeneralSubtreeNew();
SEALCODEC_API generalsubtree_struct* GeneralSubtreeFree(generalsubtree_struct* subtree);
